// The kernel hand-off inside a running model: an image that leaves the boot services, prepares
// the CPU through the access table and branches ends the run, and the report says what a kernel
// would see. Also the serial log and unknown device accesses as the model records them.
#include <gtest/gtest.h>

#include <vector>

#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"

namespace {

// Each test runs a static entry point as an image inside a FirmwareModel and then reads what the
// model recorded. The test hands RunStaticImage nothing but the entry point, so gPlan carries the
// switches of a case in and gExitStatus carries the ExitBootServices result out. LoaderEntry
// prints its line, leaves the boot services if asked, uses Walk on both sides of switching the
// data cache off, and ends in HandOff. The globals outlive a run, so they must be set again before
// each case.
struct Plan {
  bool PrepareCpu = true;
  bool ExitBootServices = true;
};
Plan gPlan;
EFI_STATUS gExitStatus = EFI_NOT_STARTED;

// Applies Op to every set and way of each cache level below Loc, starting at level 0. The geometry
// is read back per level, so the loops follow whatever the CPU model reports; a Loc of 0 leaves
// only the barriers.
void Walk(const HOST_ACCESS_OPS &O, CPU_MAINTENANCE Op) {
  UINT64 Clidr = O.ReadRegister(O.Context, CpuRegClidrEl1);
  UINT32 Loc = (Clidr >> 24) & 7;
  O.Maintenance(O.Context, CpuOpDsb, 0, 0);
  for (UINT32 L = 0; L < Loc; ++L) {
    // CCSIDR describes the cache that CSSELR selects, so this write must come before the read. The
    // level sits above bit 0, hence the shift.
    O.WriteRegister(O.Context, CpuRegCsselrEl1, L << 1);
    UINT64 Ccsidr = O.ReadRegister(O.Context, CpuRegCcsidrEl1);
    UINT32 LineShift = (Ccsidr & 7) + 4;
    UINT32 Ways = ((Ccsidr >> 3) & 0x3FF) + 1;
    UINT32 Sets = ((Ccsidr >> 13) & 0x7FFF) + 1;
    // The way number occupies the top bits of a 32-bit operand: 4 ways give clz(3) = 30, so way 3
    // lands in bits 31:30. One way needs its own case because __builtin_clz(0) is undefined.
    UINT32 WayShift = Ways == 1 ? 32 : static_cast<UINT32>(__builtin_clz(Ways - 1));
    for (UINT32 Way = 0; Way < Ways; ++Way) {
      for (UINT32 Set = 0; Set < Sets; ++Set) {
        UINT64 Operand = (static_cast<UINT64>(Set) << LineShift) | (L << 1);
        if (WayShift < 32) {
          Operand |= static_cast<UINT64>(Way) << WayShift;
        }
        O.Maintenance(O.Context, Op, Operand, 0);
      }
    }
  }
  O.Maintenance(O.Context, CpuOpDsb, 0, 0);
  O.Maintenance(O.Context, CpuOpIsb, 0, 0);
}

// What a loader does last, written against the tables and the access table only.
EFI_STATUS EFIAPI LoaderEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  const HOST_ACCESS_OPS &O = FirmwareModel::Current().Devices().Ops();
  for (char C : std::string("Starting kernel\n")) {
    O.MmioWrite8(O.Context, 0x09000000, static_cast<UINT8>(C));
  }
  if (gPlan.ExitBootServices) {
    UINTN Size = 0;
    UINTN Key = 0;
    UINTN DescriptorSize = 0;
    UINT32 Version = 0;
    St->BootServices->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
    EFI_PHYSICAL_ADDRESS Buffer = 0;
    // The allocation can itself add descriptors to the map, so one page more than the first call
    // asked for is taken.
    St->BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData,
                                    EFI_SIZE_TO_PAGES(Size) + 1, &Buffer);
    Size = EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(Size) + 1);
    // Key must describe the map as it is when ExitBootServices runs, so no allocation may come
    // between this call and that one.
    St->BootServices->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer), &Key,
                                   &DescriptorSize, &Version);
    gExitStatus = St->BootServices->ExitBootServices(Image, Key);
  }
  if (gPlan.PrepareCpu) {
    UINT32 El = O.ReadRegister(O.Context, CpuRegCurrentEl) >> 2;
    // Relies on the EL2 register following the EL1 one in CPU_REGISTER: El 1 adds 0, El 2 adds 1.
    CPU_REGISTER Sctlr = static_cast<CPU_REGISTER>(CpuRegSctlrEl1 + El - 1);
    O.WriteRegister(O.Context, CpuRegDaif, O.ReadRegister(O.Context, CpuRegDaif) | 0xC0);
    // Dirty lines must reach memory while the cache is still on; the second walk only discards
    // lines and would lose them.
    Walk(O, CpuOpDcCleanInvalidateSetWay);
    O.WriteRegister(O.Context, Sctlr, O.ReadRegister(O.Context, Sctlr) & ~CpuModel::kSctlrC);
    Walk(O, CpuOpDcInvalidateSetWay);
    O.WriteRegister(O.Context, Sctlr, O.ReadRegister(O.Context, Sctlr) & ~CpuModel::kSctlrI);
    O.Maintenance(O.Context, CpuOpIcInvalidateAllPou, 0, 0);
    O.WriteRegister(O.Context, Sctlr, O.ReadRegister(O.Context, Sctlr) & ~CpuModel::kSctlrM);
    O.Maintenance(O.Context, El == 1 ? CpuOpTlbiVmalle1 : CpuOpTlbiAlle2, 0, 0);
  }
  O.HandOff(O.Context, 0x40080000, 0x48000000, 0, 0, 0);
  return EFI_DEVICE_ERROR;  // a kernel that returns: never here
}

TEST(HandOffTest, TheBranchEndsTheRunWithWhatTheKernelSees) {
  struct Case {
    const char *Name;
    UINT32 El;
    Plan P;
    bool Clean;
  };
  const Case Cases[] = {
      {"a full hand-off at EL1", 1, {true, true}, true},
      {"a full hand-off at EL2", 2, {true, true}, true},
      {"a branch with caches and MMU still on", 1, {false, true}, false},
      {"a branch with the boot services still running", 1, {true, false}, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Model;
    Model.Devices().Cpu().SetExceptionLevel(C.El);
    gPlan = C.P;
    gExitStatus = EFI_NOT_STARTED;
    // LoaderEntry would return EFI_DEVICE_ERROR if HandOff came back, so success here also shows
    // that the branch ended the run.
    EXPECT_EQ(Model.Images().RunStaticImage(LoaderEntry), EFI_SUCCESS);
    EXPECT_EQ(gExitStatus, C.P.ExitBootServices ? EFI_SUCCESS : EFI_NOT_STARTED);
    const HandOffReport *R = Model.LastHandOff();
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R->Why, HandOffReport::Reason::KernelEntry);
    EXPECT_EQ(R->Entry, 0x40080000u);
    EXPECT_EQ(R->X[0], 0x48000000u);
    EXPECT_EQ(R->X[1] | R->X[2] | R->X[3], 0u);
    EXPECT_EQ(R->ExceptionLevel, C.El);
    EXPECT_EQ(R->BootServicesExited, C.P.ExitBootServices);
    EXPECT_EQ(R->SctlrC, !C.Clean);
    EXPECT_EQ(R->SctlrI, !C.Clean);
    EXPECT_EQ(R->SctlrM, !C.Clean);
    EXPECT_EQ(R->DaifI && R->DaifF, C.Clean);
    EXPECT_EQ(R->CachesCleanedBeforeOff, C.Clean);
    EXPECT_EQ(R->TlbInvalidated, C.Clean);
    EXPECT_EQ(Model.Devices().SerialLog(), "Starting kernel\n");
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
    if (C.P.ExitBootServices) {
      EXPECT_EQ(Model.LeakReport(), "") << "the kernel owns the memory now";
    }
  }
}

EFI_STATUS EFIAPI StrayAccessEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  const HOST_ACCESS_OPS &O = FirmwareModel::Current().Devices().Ops();
  O.MmioWrite32(O.Context, 0xDEAD0000, 1);
  return O.MmioRead32(O.Context, 0xDEAD0004) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

TEST(HandOffTest, AnAccessWhereNoDeviceIsFailsTheRunButNotTheProcess) {
  FirmwareModel Model;
  EXPECT_EQ(Model.Images().RunStaticImage(StrayAccessEntry), EFI_SUCCESS);
  ASSERT_EQ(Model.RunFailures().size(), 2u);
  EXPECT_NE(Model.RunFailures()[0].find("0xdead0000"), std::string::npos);
  EXPECT_NE(Model.RunFailures()[1].find("0xdead0004"), std::string::npos);
  Model.ClearRunFailures();
}

}  // namespace
