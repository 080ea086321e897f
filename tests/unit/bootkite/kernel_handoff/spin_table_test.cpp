// The spin-table parking on the model: the stub's bytes and mailbox base in the reserved page,
// the processor table pointed at fresh slots, each core's firmware mailbox sent to the stub, the
// data cache cleaned; and nothing written when the page is not the loader's to take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bootkite/core_table.h"
#include "bootkite/spin_table.h"
#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/core/memory.h"
#include "platform/core/platform_tables.h"
#include "tests/support/leak_check.h"
#include "tests/support/memory_map.h"
#include "tests/support/static_module.h"

namespace {

constexpr EFI_PHYSICAL_ADDRESS kKernel = 0x40280000;
constexpr EFI_PHYSICAL_ADDRESS kParking = 0x40200000;

UINT64 Read64(EFI_PHYSICAL_ADDRESS Address) {
  UINT64 Value;
  std::memcpy(&Value, reinterpret_cast<const void *>(Address), sizeof(Value));
  return Value;
}

TEST(SpinTable, ParksEveryCoreOnItsOwnSlotAfterTheStub) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  Model.Tables().PublishCoreTable({{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}});
  std::vector<UINT64> FirmwareMailboxes;
  for (size_t Index = 0; Index < 5; Index++) {
    FirmwareMailboxes.push_back(Model.Tables().MailboxAddress(Index));
  }
  Model.Devices().Cpu().ClearRecords();

  ASSERT_TRUE(ParkSecondaryCores(kKernel));

  EXPECT_EQ(DescriptorAt(Model, kParking).Type, static_cast<UINT32>(EfiRuntimeServicesCode));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(kParking), CoreParkingStub,
                        CORE_PARKING_MAILBOX_OFFSET),
            0);
  const UINT64 Mailbox = kParking + 80;
  EXPECT_EQ(Read64(kParking + CORE_PARKING_MAILBOX_OFFSET), Mailbox);
  CORE_TABLE *Table = FindCoreTable();
  ASSERT_NE(Table, nullptr);
  for (UINTN Index = 0; Index < 5; Index++) {
    EXPECT_EQ(Table->Entries[Index].ReleaseAddress, Mailbox + 8 * Index) << Index;
    EXPECT_EQ(Read64(Mailbox + 8 * Index), 0u) << Index;
    // The firmware's own mailbox now sends the core to the stub.
    UINT32 Low;
    std::memcpy(&Low, reinterpret_cast<const void *>(FirmwareMailboxes[Index]), sizeof(Low));
    EXPECT_EQ(Low, static_cast<UINT32>(kParking)) << Index;
  }
  // The stub and slots reach memory before any core runs: the whole data cache was cleaned.
  size_t Cleans = 0;
  for (const auto &Op : Model.Devices().Cpu().Operations()) {
    Cleans += Op.Op == CpuOpDcCleanSetWay;
  }
  EXPECT_EQ(Cleans, 4u * 4u + 8u * 8u) << "every line of the model's two levels";
  EXPECT_TRUE(Model.RunFailures().empty());
  EXPECT_EQ(Model.BootServices()->FreePages(kParking, 1), EFI_SUCCESS);
}

TEST(SpinTable, APageThatIsNotFreeIsLeftAloneWithAWarning) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  Model.Tables().PublishCoreTable({{0, 0}, {0, 1}});
  const UINT64 Before = Model.Tables().CoreTable()->Entries[1].ReleaseAddress;
  EFI_PHYSICAL_ADDRESS Taken = kParking;
  ASSERT_EQ(Model.BootServices()->AllocatePages(AllocateAddress, EfiACPIReclaimMemory, 1, &Taken),
            EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(Taken), 0x5A, EFI_PAGE_SIZE);

  EXPECT_FALSE(ParkSecondaryCores(kKernel));

  std::string Console = Model.Console().Transcript();
  EXPECT_NE(Console.find("Warning: Failed to reserve the memory required for the secondary cores "
                         "at 0x40200000, Status = Not Found"),
            std::string::npos)
      << Console;
  const UINT8 *Page = reinterpret_cast<const UINT8 *>(Taken);
  EXPECT_TRUE(std::all_of(Page, Page + EFI_PAGE_SIZE, [](UINT8 B) { return B == 0x5A; }))
      << "someone else's page is not written";
  EXPECT_EQ(Model.Tables().CoreTable()->Entries[1].ReleaseAddress, Before);
  EXPECT_EQ(Model.Tables().Mailbox(1), 0u);
  Model.BootServices()->FreePages(Taken, 1);
}

}  // namespace
