// The hand-off on the firmware model's CPU: JumpToKernel from a running image at every exception
// level the model offers, with and without the legacy image header and with a map key made stale
// by the firmware, and what a kernel would see afterwards (entry, registers, caches, MMU,
// interrupts, boot services, the GIC wake-up, the timing report). Also ExitFirmwareServices when
// no pages can be had, and the refused ATAG boot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bootkite/atag_launch.h"
#include "bootkite/exit_firmware_services.h"
#include "bootkite/kernel_handoff.h"
#include "bootkite/performance.h"
#include "bootkite/secondary_cores.h"
#include "common/lib/globals.h"
#include "platform/core/devices.h"
#include "platform/core/memory.h"
#include "platform/core/platform_tables.h"
#include "tests/support/leak_check.h"
#include "tests/support/static_module.h"

namespace {

constexpr UINT64 kTree = 0x48000000;

struct HAND_OFF_RUN {
  EFI_PHYSICAL_ADDRESS Kernel = 0;
  EFI_STATUS Returned = EFI_NOT_STARTED;
  UINTN StaleNotifies = 0;
};
HAND_OFF_RUN gRun;

VOID EFIAPI AllocateOnExit(EFI_EVENT, VOID *) {
  // A handler of the firmware's that still allocates: the loader's map key is stale after it.
  EFI_PHYSICAL_ADDRESS Page = 0;
  gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page);
  gRun.StaleNotifies++;
}

// The loader's last steps as an image runs them (nothing with a destructor lives here: the
// hand-off unwinds past this frame).
EFI_STATUS EFIAPI LoaderEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
  gImageHandle = Image;
  PerformanceMarkStart("BDS");
  gRun.Returned = JumpToKernel(gRun.Kernel, EFI_PAGE_SIZE, kTree, 0x1000);
  return gRun.Returned;
}

TEST(KernelHandOff, TheKernelGetsTheProcessorAsTheBootProtocolAsks) {
  struct Case {
    const char *Name;
    UINT32 El;
    bool LegacyHeader;
    bool StaleKey;
  };
  const Case Cases[] = {
      {"EL1", 1, false, false},
      {"EL2", 2, false, false},
      {"EL3", 3, false, false},
      {"EL1, legacy image header", 1, true, false},
      {"EL2, map key made stale by the firmware", 2, false, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Model;
    StaticModuleBinding Binding(Model, "Bootkite");
    Model.Devices().Cpu().SetExceptionLevel(C.El);
    gRun = HAND_OFF_RUN{};
    ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &gRun.Kernel),
              EFI_SUCCESS);
    UINT8 Head[8] = {0x4D, 0x5A, 0, 0, 0, 0, 0, 0};  // "MZ": an image with an EFI stub
    if (C.LegacyHeader) {
      const UINT8 Legacy[8] = {0x27, 0x05, 0x19, 0x56, 0, 0, 0, 0};
      std::memcpy(Head, Legacy, sizeof(Head));
    }
    std::memcpy(reinterpret_cast<void *>(gRun.Kernel), Head, sizeof(Head));
    EFI_EVENT Event = nullptr;
    if (C.StaleKey) {
      ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AllocateOnExit, nullptr,
                                   &kEfiEventGroupBeforeExitBootServicesGuid, &Event),
                EFI_SUCCESS);
    }

    Model.AdvanceTimeMs(10);  // a counter away from 0, which reads as "still open"
    EXPECT_EQ(Model.Images().RunStaticImage(LoaderEntry), EFI_SUCCESS);
    EXPECT_EQ(gRun.Returned, EFI_NOT_STARTED) << "JumpToKernel came back";
    const HandOffReport *R = Model.LastHandOff();
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R->Why, HandOffReport::Reason::KernelEntry);
    EXPECT_EQ(R->Entry, gRun.Kernel + (C.LegacyHeader ? 64 : 0));
    EXPECT_EQ(R->X[0], kTree);
    EXPECT_EQ(R->X[1], 0u);
    EXPECT_EQ(R->X[2], 0u);
    EXPECT_EQ(R->X[3], 0u);
    EXPECT_EQ(R->ExceptionLevel, C.El);
    EXPECT_FALSE(R->SctlrM);
    EXPECT_FALSE(R->SctlrC);
    EXPECT_FALSE(R->SctlrI);
    EXPECT_TRUE(R->DaifI);
    EXPECT_TRUE(R->DaifF);
    EXPECT_TRUE(R->CachesCleanedBeforeOff);
    EXPECT_TRUE(R->DataCacheInvalidatedAfterOff);
    EXPECT_TRUE(R->InstructionCacheInvalidated);
    EXPECT_TRUE(R->TlbInvalidated);
    EXPECT_TRUE(R->BootServicesExited);
    EXPECT_EQ(gRun.StaleNotifies, C.StaleKey ? 1u : 0u);
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
    EXPECT_FALSE(Model.BootServicesCalledAfterExit());

    // The secondary cores were sent SGI 0 through the board's distributor.
    const auto &Sgi = Model.Devices().BoardGic().SgiWrites();
    ASSERT_EQ(Sgi.size(), 1u);
    EXPECT_EQ(Sgi[0].Value, 0x010E0000u);

    // The BDS measurement was closed and the report went to the serial port.
    bool BdsClosed = false;
    for (const auto &Record : Model.Tables().PerformanceRecords()) {
      BdsClosed |= std::string(Record.Token) == "BDS" && Record.End != 0;
    }
    EXPECT_TRUE(BdsClosed);
    EXPECT_NE(Model.Devices().SerialLog().find("   BDS "), std::string::npos)
        << Model.Devices().SerialLog();
    EXPECT_NE(Model.Devices().SerialLog().find("Total Time = "), std::string::npos);
  }
}

TEST(KernelHandOff, WithoutPagesForTheMapTheBootServicesStayAndTheErrorComesBack) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  Model.Memory().FailNthAllocationFromNow(1);
  EXPECT_EQ(ExitFirmwareServices(), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Model.BootServicesExited());

  // JumpToKernel hands the same failure back before it touches the processor.
  Model.Memory().FailNthAllocationFromNow(1);
  EXPECT_EQ(JumpToKernel(0x40080000, EFI_PAGE_SIZE, kTree, 0x1000), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Model.BootServicesExited());
  EXPECT_TRUE(Model.Devices().Cpu().Sctlr(1) & CpuModel::kSctlrM) << "the MMU is still on";
  EXPECT_EQ(Model.LeakReport(), "");

  // Once pages come back, the exit goes through.
  EXPECT_EQ(ExitFirmwareServices(), EFI_SUCCESS);
  EXPECT_TRUE(Model.BootServicesExited());
}

TEST(SecondaryCores, TheWakeUpIsOneSgirWriteOfFilterListAndNumber) {
  struct Case {
    UINT32 Filter, List, Sgi, Value;
  };
  const Case Cases[] = {
      {GICD_SGIR_FILTER_ALL_BUT_SELF, SECONDARY_CORES_TARGET_LIST, 0, 0x010E0000},
      {GICD_SGIR_FILTER_LIST, 0xFF, 15, 0x00FF000F},
      {GICD_SGIR_FILTER_SELF, 0x1FF, 0x13, 0x02FF0003},  // out-of-range fields are cut to size
  };
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  for (const Case &C : Cases) {
    WakeSecondaryCores(0x08000000, C.Filter, C.List, C.Sgi);
    const auto &Writes = Model.Devices().Gic(0x08000000).SgiWrites();
    ASSERT_FALSE(Writes.empty());
    EXPECT_EQ(Writes.back().Value, C.Value);
  }
  EXPECT_TRUE(Model.Devices().BoardGic().SgiWrites().empty());
}

TEST(AtagBoot, IsRefusedWithoutLoadingAnything) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  UINT64 Before = Model.Memory().AllocationCount();
  EXPECT_EQ(LaunchWithAtags(0x40000000, nullptr, nullptr, "console=ttyAMA0", 2272),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Model.Memory().AllocationCount(), Before);
}

}  // namespace
