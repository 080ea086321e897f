// The exception-level dispatch of SCTLR and TLB access and the whole-cache set/way walks.
// Built from the primitives of cpu.h, so the host's CPU model sees every single operation.
#include "common/lib/cpu.h"

namespace {

enum SET_WAY_OPERATION { SetWayClean, SetWayInvalidate, SetWayCleanInvalidate };

void ApplySetWay(SET_WAY_OPERATION Operation, UINT64 Operand) {
  switch (Operation) {
    case SetWayClean:
      CleanDataCacheBySetWay(Operand);
      break;
    case SetWayInvalidate:
      InvalidateDataCacheBySetWay(Operand);
      break;
    case SetWayCleanInvalidate:
      CleanInvalidateDataCacheBySetWay(Operand);
      break;
  }
}

void WalkDataCache(SET_WAY_OPERATION Operation) {
  DataSynchronizationBarrier();
  UINT64 Clidr = ReadClidr();
  BOOLEAN WideCcsidr = ((ReadIdAa64Mmfr2() >> ID_AA64MMFR2_CCIDX_SHIFT) & 0xF) != 0 ? TRUE : FALSE;
  UINT32 LevelOfCoherency = (UINT32)((Clidr >> CLIDR_LOC_SHIFT) & 7);
  for (UINT32 Level = 0; Level < LevelOfCoherency; Level++) {
    UINT32 CacheType = (UINT32)((Clidr >> (Level * CLIDR_CTYPE_BITS)) & 7);
    if (CacheType < CLIDR_CTYPE_DATA_ONLY) {
      // No cache, or an instruction cache only: nothing to clean at this level.
      continue;
    }
    WriteCsselr((UINT64)Level << 1);
    InstructionSynchronizationBarrier();
    CACHE_GEOMETRY Geometry = DecodeCcsidr(ReadCcsidr(), WideCcsidr);
    UINT32 LineShift = Geometry.LineShift;
    UINT32 Ways = Geometry.Ways;
    UINT32 Sets = Geometry.Sets;
    // The way number sits in the top bits of the operand: shift = 32 - log2(ways) rounded up,
    // which is the count of leading zeros of (ways - 1); a direct-mapped cache has no way bits.
    UINT32 WayShift = Ways > 1 ? (UINT32)__builtin_clz(Ways - 1) : 32;
    for (UINT32 Set = 0; Set < Sets; Set++) {
      for (UINT32 Way = 0; Way < Ways; Way++) {
        ApplySetWay(Operation, SetWayOperand(Level, Set, Way, LineShift, WayShift));
      }
    }
  }
  DataSynchronizationBarrier();
  InstructionSynchronizationBarrier();
}

}  // namespace

UINT64 ReadSctlr(UINT32 El) {
  switch (El) {
    case 2:
      return ReadSctlrEl2();
    case 3:
      return ReadSctlrEl3();
    default:
      return ReadSctlrEl1();
  }
}

VOID WriteSctlr(UINT32 El, UINT64 Value) {
  switch (El) {
    case 2:
      WriteSctlrEl2(Value);
      break;
    case 3:
      WriteSctlrEl3(Value);
      break;
    default:
      WriteSctlrEl1(Value);
      break;
  }
}

VOID InvalidateTlbForEl(UINT32 El) {
  switch (El) {
    case 2:
      InvalidateTlbAlle2();
      break;
    case 3:
      InvalidateTlbAlle3();
      break;
    default:
      InvalidateTlbVmalle1();
      break;
  }
}

VOID CleanEntireDataCache() {
  WalkDataCache(SetWayClean);
}

VOID InvalidateEntireDataCache() {
  WalkDataCache(SetWayInvalidate);
}

VOID CleanInvalidateEntireDataCache() {
  WalkDataCache(SetWayCleanInvalidate);
}
