// CPU primitives on the host: the whole-cache walks against a model CPU with given CLIDR and
// CCSIDR values (the exact sequence of barriers, level selections and set/way operands), the
// way-field position for several associativities, and the register and TLB dispatch by
// exception level, interrupt masking and the hand-off registers.
#include <gtest/gtest.h>

#include <vector>

#include "common/lib/cpu.h"
#include "recording_host.h"

namespace {

// CCSIDR_EL1 (32-bit layout): NumSets - 1 at 27:13, Associativity - 1 at 12:3, LineSize at 2:0
// as log2(line bytes) - 4.
constexpr UINT64 Ccsidr(UINT32 Sets, UINT32 Ways, UINT32 LineBytesLog2) {
  return ((UINT64)(Sets - 1) << 13) | ((UINT64)(Ways - 1) << 3) | (LineBytesLog2 - 4);
}

RECORDED_OP Op(CPU_MAINTENANCE Operation, UINT64 Address = 0) {
  return {Operation, Address, 0};
}

TEST(LibCpuTest, CleanWalksEveryDataLevelUpToCoherency) {
  RecordingHost Host;
  // L1 separate instruction and data caches (type 3), L2 unified (type 4), L3 unified but
  // beyond the level of coherency (2), so it is left alone.
  Host.Registers[CpuRegClidrEl1] = (2ull << 24) | (4ull << 6) | (4ull << 3) | 3ull;
  Host.CcsidrByLevel[0] = Ccsidr(2, 4, 6);  // 2 sets, 4 ways, 64-byte lines
  Host.CcsidrByLevel[1] = Ccsidr(3, 1, 7);  // 3 sets, direct mapped, 128-byte lines
  Host.CcsidrByLevel[2] = Ccsidr(8, 8, 6);

  CleanEntireDataCache();

  const std::vector<RECORDED_OP> Expect = {
      Op(CpuOpDsb),
      Op(CpuOpIsb),  // after selecting level 1 in CSSELR
      Op(CpuOpDcCleanSetWay, 0x00000000),
      Op(CpuOpDcCleanSetWay, 0x40000000),
      Op(CpuOpDcCleanSetWay, 0x80000000),
      Op(CpuOpDcCleanSetWay, 0xC0000000),
      Op(CpuOpDcCleanSetWay, 0x00000040),
      Op(CpuOpDcCleanSetWay, 0x40000040),
      Op(CpuOpDcCleanSetWay, 0x80000040),
      Op(CpuOpDcCleanSetWay, 0xC0000040),
      Op(CpuOpIsb),  // after selecting level 2
      Op(CpuOpDcCleanSetWay, 0x002),
      Op(CpuOpDcCleanSetWay, 0x082),
      Op(CpuOpDcCleanSetWay, 0x102),
      Op(CpuOpDsb),
      Op(CpuOpIsb),
  };
  EXPECT_EQ(Host.Log, Expect);
  const std::vector<std::pair<CPU_REGISTER, UINT64>> Selections = {{CpuRegCsselrEl1, 0},
                                                                   {CpuRegCsselrEl1, 2}};
  EXPECT_EQ(Host.Writes, Selections);
}

TEST(LibCpuTest, EachWalkUsesItsOwnOperation) {
  struct CASE {
    void (*Walk)();
    CPU_MAINTENANCE Operation;
  };
  const CASE Cases[] = {
      {CleanEntireDataCache, CpuOpDcCleanSetWay},
      {InvalidateEntireDataCache, CpuOpDcInvalidateSetWay},
      {CleanInvalidateEntireDataCache, CpuOpDcCleanInvalidateSetWay},
  };
  for (const CASE &Case : Cases) {
    RecordingHost Host;
    Host.Registers[CpuRegClidrEl1] = (1ull << 24) | 4ull;  // one unified level
    Host.CcsidrByLevel[0] = Ccsidr(1, 2, 4);
    Case.Walk();
    const std::vector<RECORDED_OP> Expect = {
        Op(CpuOpDsb), Op(CpuOpIsb), Op(Case.Operation, 0x0), Op(Case.Operation, 0x80000000),
        Op(CpuOpDsb), Op(CpuOpIsb)};
    EXPECT_EQ(Host.Log, Expect) << "operation " << Case.Operation;
  }
}

TEST(LibCpuTest, InstructionOnlyAndMissingLevelsAreSkipped) {
  RecordingHost Host;
  // L1 instruction only (1), L2 none (0), L3 data only (2); LoC 3.
  Host.Registers[CpuRegClidrEl1] = (3ull << 24) | (2ull << 6) | (0ull << 3) | 1ull;
  Host.CcsidrByLevel[0] = Ccsidr(4, 4, 6);
  Host.CcsidrByLevel[1] = Ccsidr(4, 4, 6);
  Host.CcsidrByLevel[2] = Ccsidr(1, 1, 4);
  CleanEntireDataCache();
  const std::vector<RECORDED_OP> Expect = {Op(CpuOpDsb), Op(CpuOpIsb), Op(CpuOpDcCleanSetWay, 0x4),
                                           Op(CpuOpDsb), Op(CpuOpIsb)};
  EXPECT_EQ(Host.Log, Expect);

  // No level below coherency: only the barriers.
  RecordingHost Empty;
  Empty.Registers[CpuRegClidrEl1] = 0x3;  // L1 exists but LoC is 0
  CleanEntireDataCache();
  EXPECT_EQ(Empty.Log, (std::vector<RECORDED_OP>{Op(CpuOpDsb), Op(CpuOpDsb), Op(CpuOpIsb)}));
}

TEST(LibCpuTest, WayFieldSitsInTheTopBits) {
  struct CASE {
    UINT32 Ways;
    UINT64 LastWayOperand;  // one set of 16-byte lines at level 1
  };
  const CASE Cases[] = {
      {1, 0x0},        {2, 0x80000000}, {3, 0x80000000},  {4, 0xC0000000},
      {5, 0x80000000}, {8, 0xE0000000}, {16, 0xF0000000}, {1024, 0xFFC00000},
  };
  for (const CASE &Case : Cases) {
    RecordingHost Host;
    Host.Registers[CpuRegClidrEl1] = (1ull << 24) | 2ull;
    Host.CcsidrByLevel[0] = Ccsidr(1, Case.Ways, 4);
    InvalidateEntireDataCache();
    ASSERT_EQ(Host.Log.size(), Case.Ways + 4u) << Case.Ways << " ways";
    EXPECT_EQ(Host.Log[Case.Ways + 1].Address, Case.LastWayOperand) << Case.Ways << " ways";
  }
}

// Processors with FEAT_CCIDX report CCSIDR_EL1 in its 64-bit layout (NumSets - 1 at 55:32,
// Associativity - 1 at 23:3); read as the 32-bit layout such a value claims a single set.
TEST(LibCpuTest, CacheGeometryFromEitherCcsidrLayout) {
  struct CASE {
    const char *Name;
    UINT64 Ccsidr;
    BOOLEAN Wide;
    CACHE_GEOMETRY Expect;  // LineShift, Ways, Sets
  };
  const CASE Cases[] = {
      {"32-bit: 256 sets, 4 ways, 64-byte lines", Ccsidr(256, 4, 6), FALSE, {6, 4, 256}},
      {"32-bit: every field at its widest", 0x0FFFFFFF, FALSE, {11, 1024, 32768}},
      {"32-bit: bits above 27 are not sets", 0xF0000000 | Ccsidr(2, 2, 4), FALSE, {4, 2, 2}},
      {"64-bit: 256 sets, 4 ways, 64-byte lines",
       (255ull << 32) | (3ull << 3) | 2,
       TRUE,
       {6, 4, 256}},
      {"64-bit: 2048 ways, 65536 sets",
       (0xFFFFull << 32) | (0x7FFull << 3) | 1,
       TRUE,
       {5, 2048, 65536}},
      {"64-bit: every field at its widest", 0x00FFFFFF00FFFFFFull, TRUE, {11, 1u << 21, 1u << 24}},
      {"64-bit: bits 31:24 and 63:56 are not counts",
       0xFF000000FF000000ull | (1ull << 32) | 8,
       TRUE,
       {4, 2, 2}},
  };
  for (const CASE &Case : Cases) {
    const CACHE_GEOMETRY Got = DecodeCcsidr(Case.Ccsidr, Case.Wide);
    EXPECT_EQ(Got.LineShift, Case.Expect.LineShift) << Case.Name;
    EXPECT_EQ(Got.Ways, Case.Expect.Ways) << Case.Name;
    EXPECT_EQ(Got.Sets, Case.Expect.Sets) << Case.Name;
  }
}

TEST(LibCpuTest, RegistersAndTlbFollowTheExceptionLevel) {
  struct CASE {
    UINT32 El;
    CPU_REGISTER Sctlr;
    CPU_MAINTENANCE Tlb;
  };
  const CASE Cases[] = {
      {1, CpuRegSctlrEl1, CpuOpTlbiVmalle1},
      {2, CpuRegSctlrEl2, CpuOpTlbiAlle2},
      {3, CpuRegSctlrEl3, CpuOpTlbiAlle3},
  };
  for (const CASE &Case : Cases) {
    RecordingHost Host;
    Host.Registers[CpuRegCurrentEl] = (UINT64)Case.El << 2;
    Host.Registers[Case.Sctlr] = 0x30C51835;
    EXPECT_EQ(CurrentExceptionLevel(), Case.El);
    EXPECT_EQ(ReadSctlr(Case.El), 0x30C51835u);
    WriteSctlr(Case.El, 0x30C50830);
    EXPECT_EQ(Host.Writes,
              (std::vector<std::pair<CPU_REGISTER, UINT64>>{{Case.Sctlr, 0x30C50830}}));
    InvalidateTlbForEl(Case.El);
    EXPECT_EQ(Host.Log, (std::vector<RECORDED_OP>{Op(Case.Tlb)}));
  }
}

TEST(LibCpuTest, InterruptMaskingSetsAndClearsOnlyIAndF) {
  RecordingHost Host;
  Host.Registers[CpuRegDaif] = 0x200;  // D set
  DisableInterrupts();
  EXPECT_EQ(ReadDaif(), 0x2C0u);
  EnableInterrupts();
  EXPECT_EQ(ReadDaif(), 0x200u);
}

TEST(LibCpuTest, RangeMaintenanceAndHandOff) {
  RecordingHost Host;
  CleanInvalidateDataCacheRange(0x80000000, 0x1234);
  InvalidateInstructionCache();
  EXPECT_EQ(Host.Log, (std::vector<RECORDED_OP>{{CpuOpDcCleanInvalidateRange, 0x80000000, 0x1234},
                                                Op(CpuOpDsb),
                                                Op(CpuOpIcInvalidateAllPou)}));
  HandOffToKernel(0x80080000, 0x88000000, 0, 0, 0);
  ASSERT_EQ(Host.HandOffs.size(), 1u);
  EXPECT_EQ(Host.HandOffs[0], (std::vector<UINT64>{0x80080000, 0x88000000, 0, 0, 0}));
}

}  // namespace
