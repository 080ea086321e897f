// The board's debug UART: set up once from the debug settings before the module's entry runs,
// then fed by the debug messages and assertion lines. Relies on the PL011 operations; a failed
// set-up is the image entry's status assertion.
#include "common/debug/debug.h"
#include "common/debug/debug_settings.h"

EFI_STATUS UartSetUp() {
  const DEBUG_SETTINGS *Settings = DebugSettingsCurrent();
  UINT64 BaudRate = Settings->UartBaudRate;
  UINT32 ReceiveFifoDepth = Settings->UartReceiveFifoDepth;
  UINT32 Parity = Settings->UartParity;
  UINT32 DataBits = Settings->UartDataBits;
  UINT32 StopBits = Settings->UartStopBits;
  EFI_STATUS Status = Pl011Configure((UINTN)Settings->UartBase, &BaudRate, &ReceiveFifoDepth,
                                     &Parity, &DataBits, &StopBits);
  return Status;  // the image entry asserts on it
}

UINTN UartSend(const UINT8 *Bytes, UINTN Count) {
  return Pl011Transmit((UINTN)DebugSettingsCurrent()->UartBase, Bytes, Count);
}
