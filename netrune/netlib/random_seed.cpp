// NetRandomSeed (random_seed.h): the seed of the driver's pseudo-random values. Relies on
// gRT->GetTime and gBS->GetNextMonotonicCount.
#include "netrune/netlib/random_seed.h"

#include "common/lib/globals.h"
#include "common/lib/memory.h"

UINT32 NetRandomSeed() {
  // GetTime's status is not examined: a clock that fails leaves the zeroed time, and the
  // monotonic count still varies the seed.
  EFI_TIME Time;
  ZeroMem(&Time, sizeof(Time));
  gRT->GetTime(&Time, nullptr);

  UINT32 Seed = ((UINT32)(UINT8)~Time.Hour << 24) | ((UINT32)Time.Day << 16) |
                ((UINT32)Time.Minute << 8) | (UINT32)Time.Second;
  Seed ^= Time.Nanosecond;
  Seed ^= (UINT32)Time.Year << 7;

  UINT64 Count = 0;
  gBS->GetNextMonotonicCount(&Count);
  Seed += (UINT32)Count;
  return Seed;
}
