// The debug build settings as one record: initialised from board_settings.h and read by the
// predicates, the message filter, the assertion path and the UART set-up. Unit tests replace
// the record to reach the behaviours the shipped board does not select.
#pragma once

#include "uefi/base.h"

struct DEBUG_SETTINGS {
  UINT32 PropertyMask;
  UINT32 CompiledLevelMask;
  UINT32 RuntimeLevelMask;
  UINT64 UartBase;
  UINT64 UartBaudRate;
  UINT32 UartReceiveFifoDepth;
  UINT32 UartParity;
  UINT32 UartDataBits;
  UINT32 UartStopBits;
  UINT32 UartFixedIntegerDivisor;
  UINT32 UartFixedFractionalDivisor;
  UINT32 UartClockHz;
  UINT64 UartDefaultBaudRate;
};

// The settings in force.
const DEBUG_SETTINGS *DebugSettingsCurrent();

// The board's settings, as the image starts with them.
const DEBUG_SETTINGS *DebugSettingsBoard();

// Test use only: replaces the settings in force (a copy is taken); NULL restores the board's.
VOID DebugSettingsSet(const DEBUG_SETTINGS *Settings);
