// ReportAssertion: the one assertion line on the UART, then the breakpoint, the endless loop or
// the return that the property mask selects. Relies on gModuleName, NarrowSPrint and dead_loop.
#include "common/debug/dead_loop.h"
#include "common/debug/debug.h"
#include "common/debug/debug_settings.h"
#include "common/lib/globals.h"
#include "common/print/print.h"

VOID ReportAssertion(const CHAR8 *File, UINTN Line, const CHAR8 *Description) {
  CHAR8 Buffer[DEBUG_MESSAGE_BUFFER_SIZE];
  UINTN Length = NarrowSPrint(Buffer, sizeof(Buffer), "ASSERT [%a] %a(%d): %a\n", gModuleName, File,
                              (INT32)Line, Description);
  UartSend(reinterpret_cast<const UINT8 *>(Buffer), Length);

  UINT32 Properties = DebugSettingsCurrent()->PropertyMask;
  if ((Properties & DEBUG_PROPERTY_ASSERT_BREAKPOINT) != 0) {
    DebugBreakpoint();
  } else if ((Properties & DEBUG_PROPERTY_ASSERT_DEAD_LOOP) != 0) {
    DebugDeadLoop();
  }
}
