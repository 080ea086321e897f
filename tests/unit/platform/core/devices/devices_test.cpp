// The device and CPU models through the HOST_ACCESS_OPS table, as module code reaches them: the
// PL011 registers and serial log, the GIC distributor's SGI register, accesses no device
// accepts, the CPU's registers and the cache/TLB bookkeeping behind the hand-off report, the
// real-time clock, and the assertion loop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board_settings.h"
#include "platform/core/devices.h"
#include "platform/core/runtime_services.h"

namespace {

// Each test gets a fresh DeviceModels, so logs, failures and register values start from their
// initial state. The helpers go through the function table with its Context, the way module code
// would, while the tests look at the outcome on the models directly.
class DevicesTest : public ::testing::Test {
 public:
  DeviceModels Devices;
  // This reference is bound from Devices while the fixture is constructed, so Devices must stay
  // declared before it.
  const HOST_ACCESS_OPS &Ops = Devices.Ops();

  UINT32 Read32(UINT64 A) { return Ops.MmioRead32(Ops.Context, A); }
  void Write32(UINT64 A, UINT32 V) { Ops.MmioWrite32(Ops.Context, A, V); }
  void Write8(UINT64 A, UINT8 V) { Ops.MmioWrite8(Ops.Context, A, V); }
  UINT64 Reg(CPU_REGISTER R) { return Ops.ReadRegister(Ops.Context, R); }
  void SetReg(CPU_REGISTER R, UINT64 V) { Ops.WriteRegister(Ops.Context, R, V); }
  void Op(CPU_MAINTENANCE O, UINT64 A = 0) { Ops.Maintenance(Ops.Context, O, A, 0); }
};

// ---- PL011 ----

TEST_F(DevicesTest, BytesWrittenToTheDataRegisterReachTheSerialLog) {
  const UINT64 Uart = BOARD_UART_BASE;
  // Looping over a std::string sends just the four characters; looping over the literal itself
  // would also send its terminating NUL.
  for (char C : std::string("hi\r\n")) {
    Write8(Uart, static_cast<UINT8>(C));
  }
  Write32(0x09000000, 'Q');  // QEMU virt's UART: a 32-bit write of DR sends its low byte
  // The common log collects bytes from both UARTs in the order they were written.
  EXPECT_EQ(Devices.SerialLog(), "hi\r\nQ");
  // When the board's UART is at this address, both names mean one model and its log holds all five
  // bytes, so the split can't be checked.
  if (BOARD_UART_BASE != 0x09000000) {  // two UARTs, each with its own log
    EXPECT_EQ(Devices.BoardUart().Log(), "hi\r\n");
    EXPECT_EQ(Devices.Uart(0x09000000).Log(), "Q");
  }
  EXPECT_TRUE(Devices.Failures().empty());
  Devices.ClearSerialLog();
  EXPECT_EQ(Devices.SerialLog(), "");
}

TEST_F(DevicesTest, Pl011RegistersReadAsTheReferenceManualGivesThem) {
  const UINT64 Uart = BOARD_UART_BASE;
  EXPECT_EQ(Read32(Uart + 0xFE8) >> 4, 3u) << "r1p5 by default";
  Devices.BoardUart().SetRevision(2);
  // The revision sits in bits 7:4 above a fixed low nibble of 4: revision 2 gives (2 << 4) | 4 =
  // 0x24.
  EXPECT_EQ(Read32(Uart + 0xFE8), 0x24u);
  EXPECT_EQ(Read32(Uart + 0xFE0), 0x11u);
  EXPECT_EQ(Read32(Uart + 0xFFC), 0xB1u);
  EXPECT_EQ(Read32(Uart + 0x030), 0x300u) << "UARTCR resets with TXE and RXE";
  // Both flags are taken from one read, so they describe the same moment.
  UINT32 Flags = Read32(Uart + 0x018);
  EXPECT_EQ(Flags & 0x20, 0u) << "TXFF clear";
  EXPECT_NE(Flags & 0x80, 0u) << "TXFE set";

  // Written registers keep their (width-limited) values.
  Write32(Uart + 0x024, 0x1000A);
  Write32(Uart + 0x028, 0xFF);
  Write32(Uart + 0x02C, 0x70);
  Write32(Uart + 0x030, 0x301);
  // The integer divisor is 16 bits wide, so 0x1000A loses bit 16 and leaves 0x000A; the fractional
  // divisor is 6 bits wide, so 0xFF leaves 0x3F.
  EXPECT_EQ(Devices.BoardUart().Register(0x024), 0x000Au);
  EXPECT_EQ(Devices.BoardUart().Register(0x028), 0x3Fu);
  EXPECT_EQ(Read32(Uart + 0x02C), 0x70u);
  EXPECT_EQ(Read32(Uart + 0x030), 0x301u);
  const auto &A = Devices.BoardUart().Accesses();
  ASSERT_GE(A.size(), 4u);
  // The newest access has to be the read of 0x030 just above. Another register read or write
  // through the table placed in between would break this check.
  EXPECT_TRUE(A[A.size() - 1].Offset == 0x030 && !A[A.size() - 1].Write);
  EXPECT_TRUE(Devices.Failures().empty());
}

TEST_F(DevicesTest, TransmitFifoFullForSomeReads) {
  const UINT64 Uart = BOARD_UART_BASE;
  // Each read of the flag register uses up one of the three "full" answers, so a driver that polls
  // sees the FIFO drain after a bounded number of reads.
  Devices.BoardUart().SetTransmitFullReads(3);
  std::vector<bool> Full;
  for (int I = 0; I < 5; ++I) {
    Full.push_back((Read32(Uart + 0x018) & 0x20) != 0);
  }
  EXPECT_EQ(Full, (std::vector<bool>{true, true, true, false, false}));

  // Writing into a full FIFO loses the byte on hardware: a fault of the driver.
  Devices.BoardUart().SetTransmitStuck(true);
  Write8(Uart, 'x');
  // The byte is dropped rather than logged, and the loss shows up as one failure instead.
  EXPECT_EQ(Devices.SerialLog(), "");
  ASSERT_EQ(Devices.Failures().size(), 1u);
  EXPECT_NE(Devices.Failures()[0].find("FIFO is full"), std::string::npos);
}

TEST_F(DevicesTest, AccessesNoDeviceTakesAreFailuresNotCrashes) {
  const UINT64 Uart = BOARD_UART_BASE;
  struct Case {
    const char *Name;
    // The access receives the fixture as a parameter, so a lambda needs to capture only the local
    // UART base.
    std::function<void(DevicesTest &)> Access;
    // A fragment of the failure message, enough to tell which check refused the access.
    const char *Says;
  };
  const Case Cases[] = {
      {"nothing mapped", [](DevicesTest &T) { EXPECT_EQ(T.Read32(0x12340000), 0u); }, "no device"},
      {"write where nothing is", [](DevicesTest &T) { T.Write32(0x12340000, 1); }, "no device"},
      {"unaligned read", [&](DevicesTest &T) { T.Read32(Uart + 2); }, "unaligned"},
      {"byte write to a register other than UARTDR",
       [&](DevicesTest &T) { T.Write8(Uart + 0x30, 1); }, "8-bit write"},
      {"reserved PL011 offset", [&](DevicesTest &T) { T.Read32(Uart + 0x100); }, "no register"},
      {"write of the flag register", [&](DevicesTest &T) { T.Write32(Uart + 0x018, 0); },
       "no writable register"},
      {"read of the write-only SGI register",
       [](DevicesTest &T) { T.Read32(BOARD_GIC_DISTRIBUTOR_BASE + 0xF00); }, "write-only"},
      {"reserved SGI bits",
       [](DevicesTest &T) { T.Write32(BOARD_GIC_DISTRIBUTOR_BASE + 0xF00, 0x10); },
       "reserved bits"},
  };
  // Failures pile up over the whole table, so each case is measured against the count before it:
  // exactly one more, and the newest entry is its own.
  size_t Seen = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    C.Access(*this);
    // This has to be an ASSERT: without a new failure, back() would look at an older case's
    // message or at an empty list.
    ASSERT_EQ(Devices.Failures().size(), Seen + 1);
    EXPECT_NE(Devices.Failures().back().find(C.Says), std::string::npos)
        << Devices.Failures().back();
    Seen = Devices.Failures().size();
  }
  EXPECT_EQ(Devices.SerialLog(), "");
}

// ---- GIC distributor ----

TEST_F(DevicesTest, SgiWritesAreRecordedAndDecoded) {
  // With one shared distributor both writes would land in the same record, and the counts of one
  // per distributor below would not hold.
  if (BOARD_GIC_DISTRIBUTOR_BASE == 0x08000000) {
    GTEST_SKIP() << "the board's distributor is QEMU virt's: there is only one";
  }
  // The target filter is in bits 25:24, the target list in bits 23:16 and the interrupt number in
  // bits 3:0. 0x010E0000 therefore gives filter 1, list 0x0E and SGI 0, and 0x02000005 gives
  // filter 2 and SGI 5.
  Write32(BOARD_GIC_DISTRIBUTOR_BASE + 0xF00, 0x010E0000);
  Write32(0x08000000 + 0xF00, 0x02000005);
  const auto &Board = Devices.BoardGic().SgiWrites();
  ASSERT_EQ(Board.size(), 1u);
  EXPECT_EQ(Board[0].TargetFilter, 1u);
  EXPECT_EQ(Board[0].TargetList, 0x0Eu);
  EXPECT_EQ(Board[0].Sgi, 0u);
  const auto &Virt = Devices.Gic(0x08000000).SgiWrites();
  ASSERT_EQ(Virt.size(), 1u);
  EXPECT_EQ(Virt[0].TargetFilter, 2u);
  EXPECT_EQ(Virt[0].Sgi, 5u);
  EXPECT_TRUE(Devices.Failures().empty());
}

// ---- CPU registers ----

TEST_F(DevicesTest, CpuRegistersFollowTheExceptionLevel) {
  struct Case {
    UINT32 El;
    std::vector<CPU_REGISTER> Readable;
    std::vector<CPU_REGISTER> Undefined;
  };
  const Case Cases[] = {
      {1, {CpuRegSctlrEl1}, {CpuRegSctlrEl2, CpuRegSctlrEl3}},
      {2, {CpuRegSctlrEl1, CpuRegSctlrEl2}, {CpuRegSctlrEl3}},
      {3, {CpuRegSctlrEl1, CpuRegSctlrEl2, CpuRegSctlrEl3}, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.El);
    // A separate set of models per level keeps the failure counts of one case out of the next.
    DeviceModels D;
    D.Cpu().SetExceptionLevel(C.El);
    const HOST_ACCESS_OPS &O = D.Ops();
    // CurrentEL holds the level in bits 3:2, so EL2 reads as 8.
    EXPECT_EQ(O.ReadRegister(O.Context, CpuRegCurrentEl), C.El << 2);
    for (CPU_REGISTER R : C.Readable) {
      EXPECT_NE(O.ReadRegister(O.Context, R) & CpuModel::kSctlrM, 0u) << "MMU on at start";
    }
    // Checked before the undefined reads, so that a failure from a permitted register can't be
    // mistaken for one of theirs.
    EXPECT_TRUE(D.Failures().empty());
    for (CPU_REGISTER R : C.Undefined) {
      O.ReadRegister(O.Context, R);
    }
    EXPECT_EQ(D.Failures().size(), C.Undefined.size());
  }
  // Read-only registers refuse writes.
  SetReg(CpuRegMpidrEl1, 1);
  SetReg(CpuRegCurrentEl, 8);
  SetReg(CpuRegCntfrqEl0, 1000);  // only EL3 may
  // One failure for each refused write; the reads that follow show that the old values survived.
  EXPECT_EQ(Devices.Failures().size(), 3u);
  EXPECT_EQ(Reg(CpuRegMpidrEl1), 0x80000000u);
  EXPECT_EQ(Reg(CpuRegCntfrqEl0), 62500000u);
}

TEST_F(DevicesTest, CacheGeometryReadsBackThroughClidrAndCcsidr) {
  // Each entry is line size in bytes, ways, sets. The third level has a single way, the smallest
  // value the ways field can express.
  Devices.Cpu().SetDataCaches({{64, 4, 128}, {64, 16, 1024}, {128, 1, 8}});
  UINT64 Clidr = Reg(CpuRegClidrEl1);
  // CLIDR gives each level a 3-bit type, starting at bit 0 for L1; the first level that doesn't
  // exist reads as 0.
  EXPECT_EQ(Clidr & 7, 3u) << "L1: separate instruction and data";
  EXPECT_EQ((Clidr >> 3) & 7, 4u) << "L2 unified";
  EXPECT_EQ((Clidr >> 6) & 7, 4u) << "L3 unified";
  EXPECT_EQ((Clidr >> 9) & 7, 0u);
  EXPECT_EQ((Clidr >> 24) & 7, 3u) << "Level of Coherency";
  struct Want {
    UINT32 Level;
    // A 64-byte line is 16 words, so log2 is 4 and the field is 2; a 128-byte line is 32 words and
    // gives 3.
    UINT32 LineField;  // log2(words per line) - 2
    UINT32 Ways;
    UINT32 Sets;
  };
  const Want Levels[] = {{0, 2, 4, 128}, {1, 2, 16, 1024}, {2, 3, 1, 8}};
  for (const Want &W : Levels) {
    // CSSELR chooses which level CCSIDR describes, so it must be written before each read. The
    // level starts at bit 1; bit 0 stays clear to select the data or unified cache.
    SetReg(CpuRegCsselrEl1, W.Level << 1);
    UINT64 Ccsidr = Reg(CpuRegCcsidrEl1);
    EXPECT_EQ(Ccsidr & 7, W.LineField);
    // Ways and sets are stored less one: 4 ways read as 3, and 1024 sets as 1023.
    EXPECT_EQ(((Ccsidr >> 3) & 0x3FF) + 1, W.Ways);
    EXPECT_EQ(((Ccsidr >> 13) & 0x7FFF) + 1, W.Sets);
  }
}

TEST(CpuCounterTest, CounterFollowsTheVirtualClock) {
  CpuModel Cpu;
  Cpu.SetCounterFrequency(1200000);
  EXPECT_EQ(Cpu.CounterAt(0), 0u);
  // Times are in nanoseconds: 2 s at 1.2 MHz is 2,400,000 ticks. A single nanosecond is 0.0012 of
  // a tick and rounds down to 0.
  EXPECT_EQ(Cpu.CounterAt(2000000000ull), 2400000u);
  EXPECT_EQ(Cpu.CounterAt(1), 0u);
  // No overflow for days of virtual time at a high frequency.
  Cpu.SetCounterFrequency(1000000000ull);
  // 400,000 s is over four and a half days. Multiplying the nanoseconds by the frequency before
  // dividing would need about 4e23, far beyond 64 bits, so the model can't use that plain product.
  EXPECT_EQ(Cpu.CounterAt(400000ull * 1000000000ull), 400000ull * 1000000000ull);
}

// ---- Cache and TLB work before a hand-off ----

// The walk a loader does, through the access table, with knobs for the faults it can have.
struct Walk {
  bool MaskInterrupts = true;
  UINT32 Levels = 0;  // 0: every level below the Level of Coherency
  // Added to the way's bit position; -1 puts the way number one bit too low.
  int WayShiftError = 0;
  bool UnmaskAfterClean = false;
  // Adds an invalidate walk while the data cache is still on, ahead of the normal sequence.
  bool InvalidateBeforeDisable = false;
  // Must suit the exception level: the EL1 operation leaves EL2's TLB alone, and the EL2 one is
  // undefined at EL1.
  CPU_MAINTENANCE Tlbi = CpuOpTlbiVmalle1;
};

// Applies one set/way operation to every line of the chosen levels. The geometry is read from
// CLIDR and CCSIDR rather than passed in, so the walk follows whatever caches the model was given.
void SetWayWalk(const HOST_ACCESS_OPS &O, CPU_MAINTENANCE Op, const Walk &W) {
  UINT64 Clidr = O.ReadRegister(O.Context, CpuRegClidrEl1);
  UINT32 Loc = (Clidr >> 24) & 7;
  // The limit can only shorten the walk; a value at or above the Level of Coherency changes
  // nothing.
  if (W.Levels != 0 && W.Levels < Loc) {
    Loc = W.Levels;
  }
  // The barrier makes earlier memory accesses complete before the maintenance starts.
  O.Maintenance(O.Context, CpuOpDsb, 0, 0);
  for (UINT32 L = 0; L < Loc; ++L) {
    // Types 0 and 1 mean no cache and instruction cache only, so there are no data lines to walk
    // at that level.
    if (((Clidr >> (3 * L)) & 7) < 2) {
      continue;
    }
    O.WriteRegister(O.Context, CpuRegCsselrEl1, L << 1);
    UINT64 Ccsidr = O.ReadRegister(O.Context, CpuRegCcsidrEl1);
    // The field is log2 of the line's bytes less 4, so a 64-byte line reads 2 and gives a shift of
    // 6.
    UINT32 LineShift = (Ccsidr & 7) + 4;
    UINT32 Ways = ((Ccsidr >> 3) & 0x3FF) + 1;
    UINT32 Sets = ((Ccsidr >> 13) & 0x7FFF) + 1;
    // The way number is aligned to the top of the 32-bit operand: 4 ways give clz(3) = 30, hence
    // bits 31:30, and 16 ways give clz(15) = 28. One way would ask for clz(0), which is undefined,
    // so 1 is substituted and the result replaced below.
    UINT32 WayShift = static_cast<UINT32>(__builtin_clz(Ways - 1 == 0 ? 1 : Ways - 1));
    if (Ways == 1) {
      WayShift = 32;
    }
    WayShift += W.WayShiftError;
    for (UINT32 Way = 0; Way < Ways; ++Way) {
      for (UINT32 Set = 0; Set < Sets; ++Set) {
        UINT64 Operand = (static_cast<UINT64>(Set) << LineShift) | (L << 1);
        // A single-way cache has shift 32 and no way bits, so nothing is added to its operand.
        if (WayShift < 32) {
          Operand |= static_cast<UINT64>(Way) << WayShift;
        }
        O.Maintenance(O.Context, Op, Operand, 0);
      }
    }
  }
  // The DSB waits for the maintenance to finish, so whatever the caller does next, such as
  // switching the cache off, can't overtake it.
  O.Maintenance(O.Context, CpuOpDsb, 0, 0);
  O.Maintenance(O.Context, CpuOpIsb, 0, 0);
}

// Runs the hand-off in the order it depends on: mask interrupts, clean with the cache still on,
// data cache off, invalidate, instruction cache off and invalidated, MMU off, TLB invalidated. The
// knobs in W leave out, add or alter single steps.
void PrepareCpu(DeviceModels &D, const Walk &W) {
  const HOST_ACCESS_OPS &O = D.Ops();
  UINT32 El = O.ReadRegister(O.Context, CpuRegCurrentEl) >> 2;
  // Relies on the SCTLR enumerators for EL1, EL2 and EL3 being consecutive: EL1 adds 0 and EL2
  // adds 1.
  CPU_REGISTER Sctlr = static_cast<CPU_REGISTER>(CpuRegSctlrEl1 + El - 1);
  if (W.MaskInterrupts) {
    O.WriteRegister(O.Context, CpuRegDaif, O.ReadRegister(O.Context, CpuRegDaif) | 0xC0);
  }
  if (W.InvalidateBeforeDisable) {
    SetWayWalk(O, CpuOpDcInvalidateSetWay, W);
  }
  // Dirty lines must reach memory before the cache goes off, since later uncached reads would
  // otherwise see stale data.
  SetWayWalk(O, CpuOpDcCleanInvalidateSetWay, W);
  if (W.UnmaskAfterClean) {
    O.WriteRegister(O.Context, CpuRegDaif, 0);
  }
  O.WriteRegister(O.Context, Sctlr, O.ReadRegister(O.Context, Sctlr) & ~CpuModel::kSctlrC);
  // Plain invalidation throws lines away without writing them back, so it belongs after the clean
  // and after the cache is off.
  SetWayWalk(O, CpuOpDcInvalidateSetWay, W);
  O.WriteRegister(O.Context, Sctlr, O.ReadRegister(O.Context, Sctlr) & ~CpuModel::kSctlrI);
  O.Maintenance(O.Context, CpuOpIcInvalidateAllPou, 0, 0);
  O.WriteRegister(O.Context, Sctlr, O.ReadRegister(O.Context, Sctlr) & ~CpuModel::kSctlrM);
  O.Maintenance(O.Context, W.Tlbi, 0, 0);
}

TEST(HandOffStateTest, TheReportShowsWhatTheCpuWorkAchieved) {
  struct Case {
    const char *Name;
    UINT32 El;
    Walk W;
    // Also false when interrupts were open at any time between the clean and the cache going off,
    // because a handler could dirty lines again. That is why the two unmasking cases expect false
    // here although their walks are complete.
    bool Cleaned;
    bool Masked;
    bool Tlb;
    const char *Failure;  // expected in the device failures, or nullptr for none
  };
  const Case Cases[] = {
      {"the full sequence at EL1", 1, {}, true, true, true, nullptr},
      {"the full sequence at EL2", 2, {.Tlbi = CpuOpTlbiAlle2}, true, true, true, nullptr},
      {"EL1's TLB invalidation at EL2 leaves EL2's TLB", 2, {}, true, true, false, nullptr},
      {"EL2's TLB invalidation at EL1 is undefined",
       1,
       {.Tlbi = CpuOpTlbiAlle2},
       true,
       true,
       false,
       "TLB invalidation"},
      {"interrupts left unmasked", 1, {.MaskInterrupts = false}, false, false, true, nullptr},
      {"only the first level cleaned", 1, {.Levels = 1}, false, true, true, nullptr},
      {"interrupts unmasked between clean and cache off",
       1,
       {.UnmaskAfterClean = true},
       false,
       false,
       true,
       nullptr},
      {"set/way operand with the way in the wrong bits",
       1,
       {.WayShiftError = -1},
       false,
       true,
       true,
       "malformed set/way operand"},
      {"invalidating with the data cache on",
       1,
       {.InvalidateBeforeDisable = true},
       true,
       true,
       true,
       "DC ISW with the data cache on"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    DeviceModels D;
    D.Cpu().SetExceptionLevel(C.El);
    PrepareCpu(D, C.W);
    HandOffReport R;
    D.Cpu().FillReport(&R);
    // PrepareCpu clears these three bits whatever the knobs say, so they hold for every case.
    EXPECT_FALSE(R.SctlrC);
    EXPECT_FALSE(R.SctlrI);
    EXPECT_FALSE(R.SctlrM);
    EXPECT_EQ(R.ExceptionLevel, C.El);
    EXPECT_EQ(R.DaifI && R.DaifF, C.Masked);
    EXPECT_EQ(R.CachesCleanedBeforeOff, C.Cleaned);
    EXPECT_EQ(R.TlbInvalidated, C.Tlb);
    EXPECT_TRUE(R.InstructionCacheInvalidated);
    if (C.Failure == nullptr) {
      // The message is evaluated only when the expectation fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(D.Failures().empty()) << D.Failures().front();
      // The level limit shortens the second walk too, so cleaning only the first level also leaves
      // the invalidation incomplete.
      EXPECT_EQ(R.DataCacheInvalidatedAfterOff, C.W.Levels == 0);
    } else {
      ASSERT_FALSE(D.Failures().empty());
      EXPECT_NE(D.Failures().front().find(C.Failure), std::string::npos) << D.Failures().front();
    }
  }
}

TEST(HandOffStateTest, EveryMaintenanceOperationIsRecordedInOrder) {
  DeviceModels D;
  // One level with 2 ways and 2 sets means four operations per walk, which keeps the expected list
  // short enough to write out.
  D.Cpu().SetDataCaches({{64, 2, 2}});
  PrepareCpu(D, {});
  std::vector<CPU_MAINTENANCE> Ops;
  for (const CpuModel::Operation &O : D.Cpu().Operations()) {
    Ops.push_back(O.Op);
  }
  const CPU_MAINTENANCE C = CpuOpDcCleanInvalidateSetWay;
  const CPU_MAINTENANCE I = CpuOpDcInvalidateSetWay;
  // Two walks of barrier, four lines and two barriers, then the instruction cache and the TLB.
  // Register writes between them are not maintenance and don't appear.
  std::vector<CPU_MAINTENANCE> Expected = {CpuOpDsb,
                                           C,
                                           C,
                                           C,
                                           C,
                                           CpuOpDsb,
                                           CpuOpIsb,
                                           CpuOpDsb,
                                           I,
                                           I,
                                           I,
                                           I,
                                           CpuOpDsb,
                                           CpuOpIsb,
                                           CpuOpIcInvalidateAllPou,
                                           CpuOpTlbiVmalle1};
  EXPECT_EQ(Ops, Expected);
  // The set/way operands of a 2-way, 2-set, 64-byte-line cache: way in bit 31, set in bit 6.
  std::vector<UINT64> Operands;
  for (const CpuModel::Operation &O : D.Cpu().Operations()) {
    if (O.Op == C) {
      Operands.push_back(O.Address);
    }
  }
  // Sets are the inner loop, so both sets of way 0 come before way 1. With two ways, clz(1) = 31
  // puts the way in the top bit.
  EXPECT_EQ(Operands, (std::vector<UINT64>{0x0, 0x40, 0x80000000, 0x80000040}));
}

// ---- Real-time clock ----

TEST(RealTimeClockTest, TimeAdvancesWithTheVirtualClockAndCanBeSet) {
  RealTimeClockModel Clock;
  EFI_TIME T = Clock.TimeAt(0);
  // A clock nobody has set starts at midnight on 1 January 2025, with no time zone given.
  EXPECT_EQ(T.Year, 2025);
  EXPECT_EQ(T.Month, 1);
  EXPECT_EQ(T.Day, 1);
  EXPECT_EQ(T.Hour, 0);
  EXPECT_EQ(T.TimeZone, EFI_UNSPECIFIED_TIMEZONE);
  // One day, one hour, one minute, one and a half seconds later.
  T = Clock.TimeAt(90061500000000ull);
  EXPECT_EQ(T.Day, 2);
  EXPECT_EQ(T.Hour, 1);
  EXPECT_EQ(T.Minute, 1);
  EXPECT_EQ(T.Second, 1);
  EXPECT_EQ(T.Nanosecond, 500000000u);

  // Set at virtual time 10 s to 2024-02-29 23:59:59.75; 0.5 s later it is March.
  EFI_TIME S = {};
  S.Year = 2024;
  S.Month = 2;
  S.Day = 29;
  S.Hour = 23;
  S.Minute = 59;
  S.Second = 59;
  S.Nanosecond = 750000000;
  S.TimeZone = 60;
  // The second argument is the virtual time at which the new date holds; later readings count from
  // there, not from zero.
  Clock.Set(S, 10000000000ull);
  T = Clock.TimeAt(10000000000ull);
  EXPECT_EQ(T.Day, 29);
  EXPECT_EQ(T.Nanosecond, 750000000u);
  T = Clock.TimeAt(10500000000ull);
  // 59.75 s plus 0.5 s is 60.25 s, which carries through minute, hour, day and month and leaves a
  // quarter of a second. 2024 is a leap year, so the day after the 29th is 1 March.
  EXPECT_EQ(T.Month, 3);
  EXPECT_EQ(T.Day, 1);
  EXPECT_EQ(T.Hour, 0);
  EXPECT_EQ(T.Nanosecond, 250000000u);
  // The zone is handed back as it was set and doesn't shift the hour.
  EXPECT_EQ(T.TimeZone, 60);
}

TEST(CalendarTest, DaysRoundTripAndValidity) {
  struct Day {
    INT64 Year;
    unsigned Month;
    unsigned Day;
    INT64 Days;
  };
  // Days count from 1 January 1970 and are negative before it. 1900 is no leap year: its 1 January
  // is day -25567, and 31 + 28 days later is -25508; a 29th of February would make it one more.
  const Day Days[] = {{1970, 1, 1, 0},      {2000, 2, 29, 11016}, {1900, 3, 1, -25508},
                      {2100, 2, 28, 47540}, {1969, 12, 31, -1},   {9999, 12, 31, 2932896}};
  for (const Day &D : Days) {
    SCOPED_TRACE(D.Days);
    EXPECT_EQ(DaysFromCivil(D.Year, D.Month, D.Day), D.Days);
    INT64 Y = 0;
    unsigned M = 0;
    unsigned Dd = 0;
    CivilFromDays(D.Days, &Y, &M, &Dd);
    EXPECT_EQ(Y, D.Year);
    EXPECT_EQ(M, D.Month);
    EXPECT_EQ(Dd, D.Day);
  }
  // A valid base on the last day of a 30-day month, so that raising only the day to 31 makes it
  // invalid.
  EFI_TIME Good = {};
  Good.Year = 2023;
  Good.Month = 6;
  Good.Day = 30;
  Good.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  EXPECT_TRUE(IsValidEfiTime(Good));
  struct Bad {
    const char *Name;
    std::function<void(EFI_TIME &)> Break;
  };
  const Bad Bads[] = {
      {"year before 1900", [](EFI_TIME &T) { T.Year = 1899; }},
      {"month 13", [](EFI_TIME &T) { T.Month = 13; }},
      {"June 31", [](EFI_TIME &T) { T.Day = 31; }},
      {"February 29 of 2100", [](EFI_TIME &T) { T.Year = 2100, T.Month = 2, T.Day = 29; }},
      {"hour 24", [](EFI_TIME &T) { T.Hour = 24; }},
      {"second 60", [](EFI_TIME &T) { T.Second = 60; }},
      {"a full second of nanoseconds", [](EFI_TIME &T) { T.Nanosecond = 1000000000; }},
      {"time zone beyond a day", [](EFI_TIME &T) { T.TimeZone = 1441; }},
      {"unknown daylight bits", [](EFI_TIME &T) { T.Daylight = 4; }},
  };
  for (const Bad &B : Bads) {
    SCOPED_TRACE(B.Name);
    // Each case breaks its own copy, so a rejection comes from that one change alone.
    EFI_TIME T = Good;
    B.Break(T);
    EXPECT_FALSE(IsValidEfiTime(T));
  }
  EFI_TIME Leap = Good;
  // 2000 is divisible by 400 and so has a 29th of February, unlike 2100 in the table above.
  Leap.Year = 2000;
  Leap.Month = 2;
  Leap.Day = 29;
  EXPECT_TRUE(IsValidEfiTime(Leap));
}

// ---- The assertion loop ----

TEST_F(DevicesTest, TheAssertionLoopReturnsToATestThatExpectsIt) {
  // Must come before the first DeadLoop, since the default behaviour would end the test process.
  Devices.SetAssertionBehaviour(DeviceModels::AssertionBehaviour::Return);
  Ops.DeadLoop(Ops.Context);
  Ops.DeadLoop(Ops.Context);
  EXPECT_EQ(Devices.AssertionCount(), 2u);
}

TEST(DevicesDeathTest, TheAssertionLoopAbortsByDefault) {
  // The statement runs in a child process, so the abort doesn't end the test run. The expected
  // text is a regular expression matched against the child's error output, hence the escaped
  // brackets; it shows that the abort message quotes what was written to the UART.
  EXPECT_DEATH(
      {
        DeviceModels D;
        for (char C : std::string("ASSERT [Test] a.c(1): x\r\n")) {
          D.Ops().MmioWrite8(D.Ops().Context, BOARD_UART_BASE, static_cast<UINT8>(C));
        }
        D.Ops().DeadLoop(D.Ops().Context);
      },
      "assertion loop entered: ASSERT \\[Test\\] a.c\\(1\\): x");
}

}  // namespace
