// A module linked statically into a test reaches the model through its own globals once
// StaticModuleBinding has set them, and its device access goes to the model's devices.
#include <gtest/gtest.h>

#include "common/lib/globals.h"
#include "common/lib/host/host_access.h"
#include "common/lib/pool.h"
#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"
#include "platform/core/memory.h"
#include "tests/support/leak_check.h"
#include "tests/support/static_module.h"

namespace {

TEST(StaticModuleTest, BindingSetsTheGlobalsAndTheAccessTable) {
  FirmwareModel Model;
  {
    StaticModuleBinding Binding(Model, "Static");
    EXPECT_EQ(gST, Model.SystemTable());
    EXPECT_EQ(gBS, Model.SystemTable()->BootServices);
    EXPECT_EQ(gRT, Model.SystemTable()->RuntimeServices);
    EXPECT_TRUE(Model.Images().IsImage(gImageHandle));
    EXPECT_EQ(HostAccessCurrent(), &Model.Devices().Ops());
    size_t Before = Model.Memory().OutstandingPoolAllocations();
    void *Buffer = AllocatePool(24);
    ASSERT_NE(Buffer, nullptr);
    EXPECT_EQ(Model.Memory().OutstandingPoolAllocations(), Before + 1);
    FreePool(Buffer);
    EXPECT_EQ(Model.Memory().OutstandingPoolAllocations(), Before);
  }
  EXPECT_EQ(gBS, nullptr);
  EXPECT_EQ(HostAccessCurrent(), nullptr);
  EXPECT_EQ(Model.LeakReport(), "");
}

}  // namespace
