// DebugMessage: formats one message into the 256-byte message buffer and sends it to the UART
// when its level is in the run-time mask. Relies on NarrowVSPrint and UartSend.
#include "common/debug/debug.h"
#include "common/debug/debug_settings.h"
#include "common/print/print.h"

VOID DebugMessage(UINTN Level, const CHAR8 *Format, ...) {
  ASSERT(Format != nullptr);
  if (Format == nullptr || (Level & DebugSettingsCurrent()->RuntimeLevelMask) == 0) {
    return;
  }
  CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_SIZE];
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = NarrowVSPrint(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  UartSend(reinterpret_cast<const UINT8 *>(Buffer), Length);
}
