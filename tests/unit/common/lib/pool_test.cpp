// Pool and page wrappers over a fake boot-services table: memory type, zeroing, copies,
// reallocation (kept on failure), aligned pages giving back exactly the surplus, and every
// failure path returning NULL with nothing left allocated.
#include <gtest/gtest.h>

#include <cstring>

#include "common/lib/pool.h"
#include "fake_firmware.h"

namespace {

TEST(LibPoolTest, PoolIsBootServicesDataAndFreePoolReleasesIt) {
  FakeFirmware Firmware;
  VOID *Buffer = AllocatePool(24);
  ASSERT_NE(Buffer, nullptr);
  EXPECT_EQ(Firmware.PoolTypes.back(), EfiBootServicesData);
  EXPECT_EQ(Firmware.LivePool.count(Buffer), 1u);
  FreePool(Buffer);
  EXPECT_TRUE(Firmware.LivePool.empty());
  FreePool(nullptr);  // ignored, not passed on
  EXPECT_TRUE(Firmware.Faults.empty());
}

TEST(LibPoolTest, ZeroAndCopyPools) {
  FakeFirmware Firmware;
  UINT8 *Zeroed = static_cast<UINT8 *>(AllocateZeroPool(33));
  ASSERT_NE(Zeroed, nullptr);
  for (UINTN Index = 0; Index < 33; Index++) {
    ASSERT_EQ(Zeroed[Index], 0) << "byte " << Index;
  }
  const char Text[] = "copy me";
  char *Copy = static_cast<char *>(AllocateCopyPool(sizeof(Text), Text));
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, Text);
  EXPECT_EQ(AllocateCopyPool(4, nullptr), nullptr);
  FreePool(Zeroed);
  FreePool(Copy);
  EXPECT_TRUE(Firmware.LivePool.empty());
}

TEST(LibPoolTest, FailedAllocationsReturnNull) {
  FakeFirmware Firmware;
  Firmware.FailAllocation = 0;
  EXPECT_EQ(AllocatePool(8), nullptr);
  Firmware.FailAllocation = 0;
  EXPECT_EQ(AllocateZeroPool(8), nullptr);
  Firmware.FailAllocation = 0;
  EXPECT_EQ(AllocateCopyPool(4, "abc"), nullptr);
  Firmware.FailAllocation = 0;
  EXPECT_EQ(AllocatePages(1), nullptr);
  EXPECT_TRUE(Firmware.LivePool.empty());
  EXPECT_EQ(Firmware.PagesInUse(), 0u);
}

TEST(LibPoolTest, ReallocateKeepsContentsAndOldBufferOnFailure) {
  FakeFirmware Firmware;
  UINT8 *Old = static_cast<UINT8 *>(AllocatePool(4));
  std::memcpy(Old, "\x01\x02\x03\x04", 4);

  // Growing: old bytes, then zeros.
  UINT8 *Grown = static_cast<UINT8 *>(ReallocatePool(4, 8, Old));
  ASSERT_NE(Grown, nullptr);
  EXPECT_EQ(std::memcmp(Grown, "\x01\x02\x03\x04\0\0\0\0", 8), 0);
  EXPECT_EQ(Firmware.LivePool.count(Old), 0u) << "the old buffer is freed on success";

  // Shrinking copies only what fits.
  UINT8 *Shrunk = static_cast<UINT8 *>(ReallocatePool(8, 2, Grown));
  ASSERT_NE(Shrunk, nullptr);
  EXPECT_EQ(Shrunk[0], 1);
  EXPECT_EQ(Shrunk[1], 2);

  // Failure: NULL, and the caller still owns the untouched old buffer.
  Firmware.FailAllocation = 0;
  EXPECT_EQ(ReallocatePool(2, 64, Shrunk), nullptr);
  EXPECT_EQ(Firmware.LivePool.count(Shrunk), 1u);
  EXPECT_EQ(Shrunk[1], 2);

  // From nothing: a zeroed buffer.
  UINT8 *Fresh = static_cast<UINT8 *>(ReallocatePool(0, 3, nullptr));
  ASSERT_NE(Fresh, nullptr);
  EXPECT_EQ(Fresh[2], 0);
  FreePool(Shrunk);
  FreePool(Fresh);
  EXPECT_TRUE(Firmware.LivePool.empty());
  EXPECT_TRUE(Firmware.Faults.empty());
}

TEST(LibPoolTest, PagesComeAndGo) {
  FakeFirmware Firmware;
  EXPECT_EQ(AllocatePages(0), nullptr);
  VOID *Pages = AllocatePages(3);
  ASSERT_NE(Pages, nullptr);
  EXPECT_EQ((UINTN)Pages & EFI_PAGE_MASK, 0u);
  EXPECT_EQ(Firmware.PagesInUse(), 3u);
  FreePages(Pages, 3);
  EXPECT_EQ(Firmware.PagesInUse(), 0u);
  EXPECT_TRUE(Firmware.Faults.empty());
}

TEST(LibPoolTest, AlignedPagesReturnTheSurplusAtOnce) {
  struct CASE {
    UINTN Pages;
    UINTN Alignment;
    UINTN Skew;  // where the fake's free run starts, in pages
  };
  const CASE Cases[] = {
      {1, 0x10000, 0}, {1, 0x10000, 1},       {3, 0x10000, 5}, {2, 0x200000 / 16, 15},
      {4, 0x4000, 3},  {1, EFI_PAGE_SIZE, 7}, {2, 0, 3},
  };
  for (const CASE &Case : Cases) {
    FakeFirmware Firmware;
    // The skew moves the raw allocation, so the head and tail that are given back vary.
    Firmware.PageSkew = Case.Skew;
    VOID *Buffer = AllocateAlignedPages(Case.Pages, Case.Alignment);
    ASSERT_NE(Buffer, nullptr) << Case.Pages << " pages at " << Case.Alignment;
    UINTN Alignment = Case.Alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : Case.Alignment;
    UINTN Address = (UINTN)Buffer;
    EXPECT_EQ(Address % Alignment, 0u) << Case.Pages << " pages at " << Case.Alignment;
    EXPECT_EQ(Firmware.PagesInUse(), Case.Pages) << "only the aligned range stays allocated";
    for (UINTN Page = 0; Page < Case.Pages; Page++) {
      EXPECT_TRUE(Firmware.PageIsUsed(Address + Page * EFI_PAGE_SIZE));
    }
    FreeAlignedPages(Buffer, Case.Pages);
    EXPECT_EQ(Firmware.PagesInUse(), 0u);
    EXPECT_TRUE(Firmware.Faults.empty()) << Firmware.Faults.front();
  }
}

TEST(LibPoolTest, AlignedPagesRefuseBadRequests) {
  FakeFirmware Firmware;
  EXPECT_EQ(AllocateAlignedPages(0, 0x10000), nullptr);
  EXPECT_EQ(AllocateAlignedPages(1, 0x3000), nullptr) << "not a power of two";
  EXPECT_EQ(AllocateAlignedPages(~(UINTN)0 >> 12, 0x10000), nullptr) << "page count overflows";
  Firmware.FailAllocation = 0;
  EXPECT_EQ(AllocateAlignedPages(1, 0x10000), nullptr);
  EXPECT_EQ(Firmware.PagesInUse(), 0u);
}

}  // namespace
