// Test fixture: a HOST_ACCESS_OPS that answers register reads from a table, records register
// writes, maintenance operations and the bytes written to the debug UART's data register, and
// whose assertion loop returns. Installed for the lifetime of the object.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/debug/debug.h"
#include "common/debug/debug_settings.h"
#include "common/lib/host/host_access.h"

struct RECORDED_OP {
  CPU_MAINTENANCE Operation;
  UINT64 Address;
  UINT64 Length;
  bool operator==(const RECORDED_OP &Other) const {
    return Operation == Other.Operation && Address == Other.Address && Length == Other.Length;
  }
};

class RecordingHost {
 public:
  RecordingHost() {
    Ops.Context = this;
    Ops.MmioRead32 = [](VOID *, UINT64) -> UINT32 { return 0; };  // UART never busy or full
    Ops.MmioWrite32 = [](VOID *Context, UINT64, UINT32) {
      static_cast<RecordingHost *>(Context)->MmioWrites++;
    };
    Ops.MmioWrite8 = [](VOID *Context, UINT64 Address, UINT8 Value) {
      RecordingHost *Self = static_cast<RecordingHost *>(Context);
      if (Address == DebugSettingsCurrent()->UartBase) {
        Self->Uart.push_back(static_cast<char>(Value));
      }
    };
    Ops.ReadRegister = [](VOID *Context, CPU_REGISTER Register) -> UINT64 {
      RecordingHost *Self = static_cast<RecordingHost *>(Context);
      if (Register == CpuRegCcsidrEl1) {
        // CCSIDR answers for the level CSSELR selects, as on the hardware.
        return Self->CcsidrByLevel[Self->Registers[CpuRegCsselrEl1] >> 1];
      }
      return Self->Registers[Register];
    };
    Ops.WriteRegister = [](VOID *Context, CPU_REGISTER Register, UINT64 Value) {
      RecordingHost *Self = static_cast<RecordingHost *>(Context);
      Self->Registers[Register] = Value;
      Self->Writes.push_back({Register, Value});
    };
    Ops.Maintenance = [](VOID *Context, CPU_MAINTENANCE Operation, UINT64 Address, UINT64 Length) {
      static_cast<RecordingHost *>(Context)->Log.push_back({Operation, Address, Length});
    };
    Ops.DeadLoop = [](VOID *Context) { static_cast<RecordingHost *>(Context)->DeadLoops++; };
    Ops.HandOff = [](VOID *Context, UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3) {
      static_cast<RecordingHost *>(Context)->HandOffs.push_back({Entry, X0, X1, X2, X3});
    };
    Previous = HostAccessInstall(&Ops);

    // Assertions on, and a failed one takes the (returning) dead loop.
    DEBUG_SETTINGS Settings = *DebugSettingsBoard();
    Settings.PropertyMask = DEBUG_PROPERTY_ASSERT_ENABLED | DEBUG_PROPERTY_ASSERT_DEAD_LOOP;
    DebugSettingsSet(&Settings);
  }
  ~RecordingHost() {
    DebugSettingsSet(nullptr);
    HostAccessInstall(Previous);
  }
  RecordingHost(const RecordingHost &) = delete;
  RecordingHost &operator=(const RecordingHost &) = delete;

  HOST_ACCESS_OPS Ops{};
  const HOST_ACCESS_OPS *Previous = nullptr;
  std::map<CPU_REGISTER, UINT64> Registers;
  std::map<UINT64, UINT64> CcsidrByLevel;
  std::vector<std::pair<CPU_REGISTER, UINT64>> Writes;
  std::vector<RECORDED_OP> Log;
  std::vector<std::vector<UINT64>> HandOffs;
  std::string Uart;
  int DeadLoops = 0;
  int MmioWrites = 0;
};
