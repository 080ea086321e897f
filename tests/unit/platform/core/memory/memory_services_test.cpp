// The memory boot services as a module calls them, through the model's boot-services table:
// pages and map key against ExitBootServices, misuse becoming a run failure, the model's leak
// report and its teardown complaint.
#include <gtest/gtest.h>

#include <vector>

#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"
#include "platform/core/memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MODEL_TEST_UNDER_ASAN 1
#endif
#endif

namespace {

class MemoryServicesTest : public ::testing::Test {
 protected:
  FirmwareModel Model;
  EFI_BOOT_SERVICES *Bs = Model.SystemTable()->BootServices;

  // GetMemoryMap the way a loader does it: ask for the size, then read into a buffer.
  UINTN ReadMapKey() {
    UINTN Size = 0;
    UINTN Key = 0;
    UINTN DescriptorSize = 0;
    UINT32 Version = 0;
    EXPECT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version),
              EFI_BUFFER_TOO_SMALL);
    Map.assign(Size + 4 * DescriptorSize, 0);
    Size = Map.size();
    EXPECT_EQ(Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key,
                               &DescriptorSize, &Version),
              EFI_SUCCESS);
    return Key;
  }
  std::vector<UINT8> Map;
};

TEST_F(MemoryServicesTest, TheTableReachesTheModelsMemory) {
  EFI_PHYSICAL_ADDRESS A = 0x40080000;
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiBootServicesCode, 16, &A), EFI_SUCCESS);
  EXPECT_EQ(Model.Memory().TypeAt(A), EfiBootServicesCode);
  EFI_PHYSICAL_ADDRESS Over = 0x40088000;
  EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &Over), EFI_NOT_FOUND);
  // Allocate-max-address below the limit, as the loader places its RAM disk.
  EFI_PHYSICAL_ADDRESS Limit = 0x40000000 + 0x08000000;
  ASSERT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesCode, 4, &Limit), EFI_SUCCESS);
  EXPECT_EQ(Limit, 0x40000000u + 0x08000000u - 4 * EFI_PAGE_SIZE);
  ASSERT_EQ(Bs->FreePages(Limit, 4), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePages(A, 16), EFI_SUCCESS);
  VOID *P = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 100, &P), EFI_SUCCESS);
  EXPECT_EQ(Model.Memory().PoolSize(P), 100u);
  ASSERT_EQ(Bs->FreePool(P), EFI_SUCCESS);
  EXPECT_TRUE(Model.RunFailures().empty());
  EXPECT_EQ(Model.LeakReport(), "");
}

TEST_F(MemoryServicesTest, FreeingWhatWasNeverAllocatedIsARunFailure) {
  int NotPool = 0;
  EXPECT_EQ(Bs->FreePool(&NotPool), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Model.RunFailures().size(), 1u);
  EXPECT_NE(Model.RunFailures()[0].find("FreePool"), std::string::npos);
  VOID *P = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &P), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePool(P), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(P), EFI_INVALID_PARAMETER) << "a double free";
  EXPECT_EQ(Bs->FreePages(0x40100000, 2), EFI_NOT_FOUND);
  ASSERT_EQ(Model.RunFailures().size(), 3u);
  EXPECT_NE(Model.RunFailures()[2].find("FreePages(0x40100000, 2)"), std::string::npos)
      << Model.RunFailures()[2];
  Model.ClearRunFailures();
}

TEST_F(MemoryServicesTest, ALaterAllocationInvalidatesTheMapKey) {
  EFI_HANDLE Image = Model.Images().CreateStaticImageHandle();
  UINTN Key = ReadMapKey();
  VOID *P = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 32, &P), EFI_SUCCESS);
  EXPECT_EQ(Bs->ExitBootServices(Image, Key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Model.BootServicesExited());
  // Read again, leave with the fresh key: the memory belongs to the OS now, nothing leaks.
  Key = ReadMapKey();
  ASSERT_EQ(Bs->ExitBootServices(Image, Key), EFI_SUCCESS);
  EXPECT_TRUE(Model.BootServicesExited());
  EXPECT_EQ(Model.LeakReport(), "");
  // The table is gone from the system table; a stale pointer to it still reaches the model,
  // which reports the call.
  EXPECT_EQ(Model.SystemTable()->BootServices, nullptr);
  EXPECT_NE(Bs->AllocatePool(EfiBootServicesData, 8, &P), EFI_SUCCESS);
  EXPECT_TRUE(Model.BootServicesCalledAfterExit());
  Model.ClearRunFailures();
}

TEST(DefaultRamTest, TheDefaultLayoutFitsBesideTheSanitizers) {
  FirmwareModel Model;
  MemoryModel &M = Model.Memory();
  EXPECT_EQ(M.Base(), 0x40000000u);
  EXPECT_EQ(M.Size(), 1ull << 30);
#ifdef MODEL_TEST_UNDER_ASAN
  // AddressSanitizer's low shadow begins at 0x7fff7000 on x86-64: the pages above stay out.
  EXPECT_LE(M.BackedEnd(), 0x7fff7000u);
  EXPECT_GE(M.BackedEnd(), 0x7fff0000u);
  EXPECT_EQ(M.TypeAt(0x7ffff000), EfiReservedMemoryType);
#else
  EXPECT_EQ(M.BackedEnd(), 0x80000000u);
  EXPECT_EQ(M.TypeAt(0x7ffff000), EfiConventionalMemory);
#endif
  // The top of what is usable can be allocated and written.
  EFI_PHYSICAL_ADDRESS Top = 0;
  ASSERT_EQ(
      Model.SystemTable()->BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &Top),
      EFI_SUCCESS);
  EXPECT_EQ(Top, M.BackedEnd() - EFI_PAGE_SIZE);
  *reinterpret_cast<volatile UINT64 *>(Top + EFI_PAGE_SIZE - 8) = 1;
  ASSERT_EQ(Model.SystemTable()->BootServices->FreePages(Top, 1), EFI_SUCCESS);
}

// ---- Access checks on free RAM ----

class FreeMemoryChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef MODEL_TEST_UNDER_ASAN
    GTEST_SKIP() << "the checks poison memory through AddressSanitizer, which this build lacks";
#endif
  }
};

TEST_F(FreeMemoryChecksTest, MemoryNotAllocatedCannotBeTouched) {
  FirmwareModel Model;
  MemoryModel &M = Model.Memory();
  EFI_BOOT_SERVICES *Bs = Model.SystemTable()->BootServices;
  ASSERT_TRUE(M.SetFreeMemoryChecks(true));
  EFI_PHYSICAL_ADDRESS A = 0x40200000;
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 2, &A), EFI_SUCCESS);
  *reinterpret_cast<volatile UINT64 *>(A + 2 * EFI_PAGE_SIZE - 8) = 1;  // inside: fine
  EXPECT_FALSE(M.IsPoisoned(A, 2 * EFI_PAGE_SIZE));
  EXPECT_TRUE(M.IsPoisoned(A + 2 * EFI_PAGE_SIZE, 1)) << "the page after the allocation";
  EXPECT_DEATH(*reinterpret_cast<volatile UINT8 *>(A + 2 * EFI_PAGE_SIZE) = 1, "use-after-poison");
  EXPECT_DEATH(*reinterpret_cast<volatile UINT8 *>(0x50000000) = 1, "use-after-poison")
      << "memory never allocated";

  // Freed pages are poisoned again: a use after free is caught.
  ASSERT_EQ(Bs->FreePages(A, 2), EFI_SUCCESS);
  EXPECT_TRUE(M.IsPoisoned(A, 1));
  EXPECT_DEATH((void)*reinterpret_cast<volatile UINT8 *>(A), "use-after-poison");

  // The MMIO accessors refuse with a run failure instead of crashing.
  const HOST_ACCESS_OPS &Ops = Model.Devices().Ops();
  Ops.MmioWrite32(Ops.Context, A, 5);
  ASSERT_EQ(Model.RunFailures().size(), 1u);
  EXPECT_NE(Model.RunFailures()[0].find("not allocated"), std::string::npos);
  Model.ClearRunFailures();

  // Off again: everything is reachable.
  EXPECT_FALSE(M.SetFreeMemoryChecks(false));
  *reinterpret_cast<volatile UINT8 *>(0x50000000) = 1;
  EXPECT_FALSE(M.IsPoisoned(A, EFI_PAGE_SIZE));
}

TEST_F(FreeMemoryChecksTest, AModelWithChecksLeavesNothingPoisonedBehind) {
  {
    FirmwareModel Model;
    ASSERT_TRUE(Model.Memory().SetFreeMemoryChecks(true));
  }
  FirmwareModel Next;
  EXPECT_FALSE(Next.Memory().FreeMemoryChecks());
  *reinterpret_cast<volatile UINT8 *>(0x40000000) = 1;
  *reinterpret_cast<volatile UINT8 *>(Next.Memory().BackedEnd() - 1) = 1;
}

__attribute__((noinline)) void LeakFromNamedHelper(EFI_BOOT_SERVICES *Bs) {
  VOID *P = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 12, &P), EFI_SUCCESS);
  asm volatile("" ::: "memory");
}

TEST(MemoryTeardownTest, ALeakIsFoundByTheTeardownReport) {
  UINT64 Before = FirmwareModel::LeakingTeardowns();
  std::string Report;
  {
    FirmwareModel Model;
    LeakFromNamedHelper(Model.SystemTable()->BootServices);
    Report = Model.LeakReport();
  }
  EXPECT_NE(Report.find("12 bytes of EfiBootServicesData, allocated by LeakFromNamedHelper"),
            std::string::npos)
      << Report;
  EXPECT_EQ(FirmwareModel::LeakingTeardowns(), Before + 1);
  // A clean model adds nothing.
  { FirmwareModel Clean; }
  EXPECT_EQ(FirmwareModel::LeakingTeardowns(), Before + 1);
}

}  // namespace
