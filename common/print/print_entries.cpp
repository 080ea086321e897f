// The SPrint entries and the length query: they check the caller's buffer and format and hand
// them to PrintCore with the matching mode and the size in characters.
#include "common/debug/debug.h"
#include "common/print/print.h"

namespace {

// The entries turn caller arguments into a single PrintCore call: the variadic forms only open an
// argument list and delegate to their VA_LIST counterparts, which choose mode and capacity. A
// misaligned wide pointer ends the call with 0 before PrintCore runs, leaving the buffer
// untouched, while null passes the evenness test and is left to PrintCore's own checks.
constexpr UINTN kMaxUintn = ~(UINTN)0;

BOOLEAN IsEven(const VOID *Address) {
  return ((UINTN)Address & 1) == 0;
}

}  // namespace

UINTN WideVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString,
                  VA_LIST Marker) {
  ASSERT(IsEven(StartOfBuffer));
  ASSERT(IsEven(FormatString));
  ASSERT(BufferSize == 0 || StartOfBuffer != nullptr);
  ASSERT(FormatString != nullptr);
  if (!IsEven(StartOfBuffer) || !IsEven(FormatString)) {
    return 0;
  }
  // The division rounds down, so 7 bytes hold two characters plus the terminator; 0 or 1 byte
  // becomes size 0, for which PrintCore returns 0 without storing a terminator.
  return PrintCore(StartOfBuffer, BufferSize / sizeof(CHAR16),
                   PRINT_MODE_FORMAT_WIDE | PRINT_MODE_OUTPUT_WIDE, FormatString, Marker);
}

UINTN WideSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = WideVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN NarrowVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                    VA_LIST Marker) {
  ASSERT(BufferSize == 0 || StartOfBuffer != nullptr);
  ASSERT(FormatString != nullptr);
  return PrintCore(StartOfBuffer, BufferSize, 0, FormatString, Marker);
}

UINTN NarrowSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = NarrowVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN WideVSPrintLength(const CHAR16 *FormatString, VA_LIST Marker) {
  ASSERT(FormatString != nullptr);
  ASSERT(IsEven(FormatString));
  if (!IsEven(FormatString)) {
    return 0;
  }
  // The maximal size keeps the count from being cut. PrintCore walks a copy of Marker, so the
  // caller can print with the same list afterwards.
  return PrintCore(nullptr, kMaxUintn,
                   PRINT_MODE_FORMAT_WIDE | PRINT_MODE_OUTPUT_WIDE | PRINT_MODE_COUNT_ONLY,
                   FormatString, Marker);
}
