// The timing report: walks the performance records, sums the phase durations in counter ticks
// and prints each phase and the total in milliseconds. Relies on the platform performance
// interface, NarrowSPrint (common/print) and UartSend (common/debug).
#include "bootkite/phase_times.h"

#include "bootkite/performance.h"
#include "common/debug/debug.h"
#include "common/lib/strings.h"
#include "common/print/print.h"

namespace {

constexpr const CHAR8 *kPhaseNames[] = {"PEI", "DXE", "BDS"};
constexpr UINTN kLineBufferSize = 100;

BOOLEAN IsPhaseName(const CHAR8 *Token) {
  if (Token == nullptr) {
    return FALSE;
  }
  for (const CHAR8 *Name : kPhaseNames) {
    if (AsciiStrCmp(Token, Name) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT64 TicksToMilliseconds(UINT64 Ticks, UINT64 Frequency) {
  ASSERT(Frequency != 0);
  if (Frequency == 0) {
    return 0;
  }
  return Ticks * 1000 / Frequency;
}

VOID SendLine(const CHAR8 *Format, ...) {
  CHAR8 Line[kLineBufferSize];
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = NarrowVSPrint(Line, sizeof(Line), Format, Marker);
  VA_END(Marker);
  UartSend(reinterpret_cast<const UINT8 *>(Line), Length);
}

}  // namespace

VOID ReportPhaseTimes() {
  UINT64 CounterStart = 0;
  UINT64 CounterEnd = 0;
  UINT64 Frequency = GetPerformanceCounterProperties(&CounterStart, &CounterEnd);
  BOOLEAN CountsUp = CounterStart < CounterEnd;

  UINT64 Total = 0;
  UINTN Key = 0;
  do {
    // The iterator fills nothing in when there is no record; a NULL token tells.
    const CHAR8 *Token = nullptr;
    UINT64 StartTick = 0;
    UINT64 EndTick = 0;
    Key = GetPerformanceMeasurement(Key, &Token, &StartTick, &EndTick);
    // A phase still open has no end mark; its "duration" would be the counter value itself.
    if (!IsPhaseName(Token) || EndTick == 0) {
      continue;
    }
    UINT64 Duration = CountsUp ? EndTick - StartTick : StartTick - EndTick;
    Total += Duration;
    SendLine("%6a %6ld ms\n", Token, TicksToMilliseconds(Duration, Frequency));
  } while (Key != 0);
  SendLine("Total Time = %ld ms\n\n", TicksToMilliseconds(Total, Frequency));
}
