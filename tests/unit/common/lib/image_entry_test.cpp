// The shared image entry: module name and table pointers set before the module runs, the
// model's access table picked up from the configuration table (or the installed one kept when
// there is none), the UART set up, and ModuleEntry's status returned as the image's. This
// program supplies ModuleEntry and kModuleImageName as a module does.
#include <gtest/gtest.h>

#include <string>

#include "common/lib/globals.h"
#include "common/lib/host/host_access.h"
#include "common/lib/image_entry.h"
#include "recording_host.h"

extern "C" const CHAR8 kModuleImageName[] = "EntryTest";

namespace {

struct ENTRY_SEEN {
  int Calls = 0;
  EFI_HANDLE Handle = nullptr;
  EFI_SYSTEM_TABLE *Table = nullptr;
  std::string ModuleName;
  const HOST_ACCESS_OPS *Access = nullptr;
  EFI_BOOT_SERVICES *BootServices = nullptr;
};
ENTRY_SEEN gSeen;

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gSeen.Calls++;
  gSeen.Handle = ImageHandle;
  gSeen.Table = SystemTable;
  gSeen.ModuleName = gModuleName;
  gSeen.Access = HostAccessCurrent();
  gSeen.BootServices = gBS;
  return EFI_ALREADY_STARTED;
}

namespace {

class LibImageEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen = {};
    Table.BootServices = &BootServices;
    Table.RuntimeServices = &RuntimeServices;
  }
  void TearDown() override {
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    gModuleName = "";
  }
  EFI_SYSTEM_TABLE Table{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};
  int Handle = 0;
};

TEST_F(LibImageEntryTest, SetsUpAndRunsTheModule) {
  RecordingHost Model;  // what the firmware model publishes
  RecordingHost Stale;  // installed in this image before the entry runs
  EFI_CONFIGURATION_TABLE Tables[] = {
      {EFI_GUID_INIT(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), nullptr},
      {HOST_ACCESS_TABLE_GUID, &Model.Ops},
  };
  Table.ConfigurationTable = Tables;
  Table.NumberOfTableEntries = 2;

  EXPECT_EQ(_ModuleEntryPoint(&Handle, &Table), EFI_ALREADY_STARTED);
  ASSERT_EQ(gSeen.Calls, 1);
  EXPECT_EQ(gSeen.Handle, &Handle);
  EXPECT_EQ(gSeen.Table, &Table);
  EXPECT_EQ(gSeen.ModuleName, "EntryTest");
  EXPECT_EQ(gSeen.BootServices, &BootServices);
  EXPECT_EQ(gImageHandle, &Handle);
  EXPECT_EQ(gST, &Table);
  EXPECT_EQ(gRT, &RuntimeServices);
  EXPECT_EQ(gSeen.Access, &Model.Ops) << "the published table replaces the installed one";
  EXPECT_GT(Model.MmioWrites, 0) << "the UART is programmed through the model";
  EXPECT_EQ(Stale.MmioWrites, 0);
  EXPECT_EQ(Model.DeadLoops, 0) << "UART set-up succeeded";
  HostAccessInstall(&Stale.Ops);  // so that the destructors restore in order
}

TEST_F(LibImageEntryTest, KeepsTheInstalledAccessTableWhenNoneIsPublished) {
  RecordingHost Installed;
  EXPECT_EQ(_ModuleEntryPoint(&Handle, &Table), EFI_ALREADY_STARTED);
  EXPECT_EQ(gSeen.Access, &Installed.Ops);
  EXPECT_GT(Installed.MmioWrites, 0);
}

}  // namespace
