// The loader's view of the platform's processor table, read at the fixed offsets from the table
// the model publishes: entry count, cluster and core numbers, and mailbox addresses rewritten in
// place.
#include <gtest/gtest.h>

#include "bootkite/core_table.h"
#include "platform/core/platform_tables.h"
#include "tests/support/static_module.h"

namespace {

TEST(CoreTable, ReadsThePublishedTable) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  EXPECT_EQ(FindCoreTable(), nullptr);
  EXPECT_EQ(CoreTableCount(nullptr), 0u);
  EXPECT_EQ(CoreTableEntry(nullptr, 0), nullptr);

  Model.Tables().PublishCoreTable({{0, 0}, {0, 1}, {1, 0}});
  CORE_TABLE *Table = FindCoreTable();
  ASSERT_NE(Table, nullptr);
  ASSERT_EQ(CoreTableCount(Table), 3u);
  const UINT32 Expected[][2] = {{0, 0}, {0, 1}, {1, 0}};
  for (UINTN Index = 0; Index < 3; Index++) {
    CORE_ENTRY *Entry = CoreTableEntry(Table, Index);
    ASSERT_NE(Entry, nullptr);
    EXPECT_EQ(Entry->ClusterId, Expected[Index][0]) << Index;
    EXPECT_EQ(Entry->CoreId, Expected[Index][1]) << Index;
    EXPECT_EQ(Entry->ReleaseAddress, Model.Tables().MailboxAddress(Index)) << Index;
  }
  EXPECT_EQ(CoreTableEntry(Table, 3), nullptr);

  // The loader rewrites the mailbox address in the platform's own record.
  CoreTableEntry(Table, 2)->ReleaseAddress = 0x40001000;
  EXPECT_EQ(Model.Tables().CoreTable()->Entries[2].ReleaseAddress, 0x40001000u);
}

}  // namespace
