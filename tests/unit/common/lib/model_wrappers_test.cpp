// The wrappers against the firmware model rather than the small fake: partial page frees of
// aligned allocations, pool types and the leak report, the two-call variable read over the
// model's store, TPL guards over its events, and the set/way walks accepted by its CPU model
// (which checks every operand against the geometry it reports) for caches of awkward shapes.
#include <gtest/gtest.h>

#include "common/lib/cpu.h"
#include "common/lib/lock.h"
#include "common/lib/pool.h"
#include "common/lib/variables.h"
#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/variables.h"
#include "tests/support/static_module.h"

namespace {

// Joins the failures the model has recorded, one per line. Tests compare the result with an empty
// string, so a mismatch prints the failure texts themselves.
std::string Failures(FirmwareModel &Model) {
  std::string All;
  for (const std::string &Failure : Model.RunFailures())
    All += Failure + "\n";
  return All;
}

TEST(LibModelWrappersTest, AlignedPagesKeepOnlyTheAlignedRange) {
  FirmwareModel Model;
  // Declared after Model, so it is destroyed first, while the model it refers to still exists. The
  // other tests here keep the same order.
  StaticModuleBinding Binding(Model);
  MemoryModel &Memory = Model.Memory();
  UINT64 FreeBefore = Memory.FreePageCount();

  for (UINTN Alignment : {0x10000ull, 0x200000ull}) {
    // Misalign the allocator's next free page, so that a head really has to be given back.
    VOID *Pad = AllocatePages(1);
    ASSERT_NE(Pad, nullptr);
    UINT8 *Buffer = static_cast<UINT8 *>(AllocateAlignedPages(3, Alignment));
    ASSERT_NE(Buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<UINTN>(Buffer) % Alignment, 0u);
    // The four missing pages are the three asked for and Pad. Any surplus taken to reach the
    // alignment must already be free again, not held until FreeAlignedPages.
    EXPECT_EQ(Memory.FreePageCount(), FreeBefore - 4) << "head and tail went back at once";
    for (UINTN Page = 0; Page < 3; Page++) {
      EXPECT_EQ(Memory.TypeAt(reinterpret_cast<UINTN>(Buffer) + Page * EFI_PAGE_SIZE),
                static_cast<UINT32>(EfiBootServicesData));
    }
    // The page just past the buffer must be conventional memory again, which shows that the tail
    // was released.
    EXPECT_EQ(Memory.TypeAt(reinterpret_cast<UINTN>(Buffer) + 3 * EFI_PAGE_SIZE),
              static_cast<UINT32>(EfiConventionalMemory));
    Buffer[3 * EFI_PAGE_SIZE - 1] = 0x5A;  // the whole range is backed and writable
    FreeAlignedPages(Buffer, 3);
    FreePages(Pad, 1);
    EXPECT_EQ(Memory.FreePageCount(), FreeBefore);
  }
  EXPECT_EQ(Model.LeakReport(), "");
  EXPECT_EQ(Failures(Model), "");
}

TEST(LibModelWrappersTest, PoolIsBootServicesDataAndNothingLeaks) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model);
  UINT8 *Buffer = static_cast<UINT8 *>(AllocateZeroPool(100));
  ASSERT_NE(Buffer, nullptr);
  EXPECT_EQ(Model.Memory().PoolSize(Buffer), 100u);
  EXPECT_NE(Model.LeakReport(), "") << "an outstanding buffer shows";
  // Arguments are old size, new size, old buffer. On success the old pointer is dead, so only
  // Bigger is freed below.
  UINT8 *Bigger = static_cast<UINT8 *>(ReallocatePool(100, 300, Buffer));
  ASSERT_NE(Bigger, nullptr);
  EXPECT_EQ(Model.Memory().PoolSize(Bigger), 300u);
  EXPECT_EQ(Model.Memory().OutstandingPoolAllocations(), 1u) << "the old buffer was freed";
  FreePool(Bigger);
  EXPECT_EQ(Model.LeakReport(), "");

  // Makes the next allocation fail; the aligned allocator must then return null and leave nothing
  // allocated.
  Model.Memory().FailNthAllocationFromNow(1);
  EXPECT_EQ(AllocateAlignedPages(2, 0x10000), nullptr);
  EXPECT_EQ(Model.LeakReport(), "");
}

TEST(LibModelWrappersTest, VariablesThroughTheModelsStore) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model);
  const EFI_GUID Vendor = EFI_GUID_INIT(0x12345678, 0x1, 0x2, 3, 4, 5, 6, 7, 8, 9, 10);
  const UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // Written straight into the store, so the read below tests GetVariableAlloc without relying on
  // SetVariableData.
  ASSERT_EQ(Model.Variables().Write(u"LibTest", Vendor, Attributes, std::vector<UINT8>(300, 7)),
            EFI_SUCCESS);
  VOID *Value = nullptr;
  UINTN Size = 0;
  UINT32 Found = 0;
  ASSERT_EQ(GetVariableAlloc(u"LibTest", &Vendor, &Value, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Size, 300u);
  EXPECT_EQ(Found, Attributes);
  // The last byte of the 300 shows that the whole value arrived, not just its reported size.
  EXPECT_EQ(static_cast<UINT8 *>(Value)[299], 7);
  FreePool(Value);

  const UINT8 Data[] = {1, 2, 3};
  EXPECT_EQ(SetVariableData(u"LibTest", &Vendor, Attributes, sizeof(Data), Data), EFI_SUCCESS);
  // Three bytes replace the earlier 300; nothing of the longer value may remain.
  EXPECT_EQ(Model.Variables().Read(u"LibTest", Vendor), (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(GetVariableAlloc(u"Absent", &Vendor, &Value, &Size, nullptr), EFI_NOT_FOUND);
  // Value still held the pointer freed above, so null here proves that the wrapper clears its
  // output on failure.
  EXPECT_EQ(Value, nullptr);
  EXPECT_EQ(Model.LeakReport(), "");
}

TEST(LibModelWrappersTest, TplGuardAndLockOverTheModelsEvents) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model);
  // RaiseTPL returns the level it replaces, so raising to the highest level and restoring at once
  // reads the current level.
  EFI_TPL Start = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Start);
  {
    TplGuard Guard(TPL_CALLBACK);
    EXPECT_EQ(Guard.PreviousTpl(), Start);
    EFI_LOCK Lock;
    // The lock's level must not be below the one held when it is taken, because RaiseTPL cannot
    // lower it; TPL_NOTIFY is above the guard's TPL_CALLBACK.
    EfiInitializeLock(&Lock, TPL_NOTIFY);
    EXPECT_EQ(EfiAcquireLockOrFail(&Lock), EFI_SUCCESS);
    // Raising to the level already held changes nothing but returns it, which proves that taking
    // the lock raised the level to TPL_NOTIFY. The same probe after the release shows TPL_CALLBACK
    // again.
    EXPECT_EQ(gBS->RaiseTPL(TPL_NOTIFY), static_cast<EFI_TPL>(TPL_NOTIFY));
    gBS->RestoreTPL(TPL_NOTIFY);
    EfiReleaseLock(&Lock);
    EXPECT_EQ(gBS->RaiseTPL(TPL_CALLBACK), static_cast<EFI_TPL>(TPL_CALLBACK));
    gBS->RestoreTPL(TPL_CALLBACK);
  }
  EXPECT_EQ(gBS->RaiseTPL(TPL_HIGH_LEVEL), Start) << "the guard restored the starting level";
  gBS->RestoreTPL(Start);
  EXPECT_EQ(Failures(Model), "");
}

TEST(LibModelWrappersTest, CacheWalksAreAcceptedByTheCpuModel) {
  struct CASE {
    const char *Name;
    std::vector<CacheGeometry> Levels;
  };
  const CASE Cases[] = {
      {"typical two levels", {{64, 4, 256}, {64, 16, 1024}}},
      {"three ways and five sets", {{64, 3, 5}}},
      {"direct mapped, large lines", {{128, 1, 64}, {64, 5, 3}}},
  };
  for (const CASE &Case : Cases) {
    FirmwareModel Model;
    StaticModuleBinding Binding(Model);
    CpuModel &Cpu = Model.Devices().Cpu();
    Cpu.SetDataCaches(Case.Levels);
    // Drops earlier records, so the counts below cover only the two walks.
    Cpu.ClearRecords();
    DisableInterrupts();
    CleanEntireDataCache();
    CleanInvalidateEntireDataCache();
    EXPECT_EQ(Failures(Model), "") << Case.Name;

    // A set/way operation handles one line, so a full walk needs ways times sets operations at
    // each level. The typical case gives 4 * 256 + 16 * 1024 = 17408, and three ways by five sets
    // give 15. A walk that rounds ways or sets to a power of two, or leaves out a level, misses
    // the total.
    UINT64 Lines = 0;
    for (const CacheGeometry &Level : Case.Levels)
      Lines += (UINT64)Level.Ways * Level.Sets;
    UINT64 Clean = 0;
    UINT64 CleanInvalidate = 0;
    for (const CpuModel::Operation &Op : Cpu.Operations()) {
      // The comparison adds 1 for a match and 0 otherwise.
      Clean += Op.Op == CpuOpDcCleanSetWay;
      CleanInvalidate += Op.Op == CpuOpDcCleanInvalidateSetWay;
    }
    EXPECT_EQ(Clean, Lines) << Case.Name;
    EXPECT_EQ(CleanInvalidate, Lines) << Case.Name;
  }
}

}  // namespace
