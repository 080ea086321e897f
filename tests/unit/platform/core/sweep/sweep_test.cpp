// The allocation-failure sweep: a scenario that cleans up on every failure path passes; one that
// forgets a free on one path is caught at exactly that allocation. Also the teardown leak report.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/core/alloc_sweep.h"
#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"

namespace {

// Takes a buffer, an event and a second buffer, releases all three before returning; on a
// failure releases what it took so far unless told to forget the first buffer.
bool Scenario(FirmwareModel &Model, bool ForgetFirstOnSecondFailure) {
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  void *First = nullptr;
  if (EFI_ERROR(BS->AllocatePool(EfiBootServicesData, 64, &First))) {
    return false;
  }
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Event))) {
    BS->FreePool(First);
    return false;
  }
  void *Second = nullptr;
  if (EFI_ERROR(BS->AllocatePool(EfiBootServicesData, 128, &Second))) {
    BS->CloseEvent(Event);
    if (!ForgetFirstOnSecondFailure) {
      BS->FreePool(First);
    }
    return false;
  }
  BS->FreePool(Second);
  BS->CloseEvent(Event);
  BS->FreePool(First);
  return true;
}

TEST(AllocationSweepTest, ACarefulScenarioPassesEveryFailurePoint) {
  AllocationSweep Sweep;
  Sweep.Scenario = [](FirmwareModel &Model) { return Scenario(Model, false); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // Two pool buffers and the event's own record: three places to fail.
  EXPECT_EQ(Result.FailurePointsTried, 3u);
}

TEST(AllocationSweepTest, AMissingFreeIsFoundAtItsAllocation) {
  AllocationSweep Sweep;
  Sweep.Scenario = [](FirmwareModel &Model) {
    ScopedAllocationTag Tag(Model.Memory(), "broken-scenario");
    return Scenario(Model, true);
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_FALSE(Result.Ok());
  EXPECT_TRUE(Result.CleanRunPassed);
  ASSERT_EQ(Result.Problems.size(), 1u) << Result.Text();
  EXPECT_EQ(Result.Problems[0].rfind("allocation 3 failed: leak", 0), 0u) << Result.Problems[0];
  EXPECT_NE(Result.Problems[0].find("broken-scenario"), std::string::npos) << Result.Problems[0];
}

TEST(AllocationSweepTest, SetupAndTeardownAllocationsAreNotSwept) {
  AllocationSweep Sweep;
  void *Kept = nullptr;
  Sweep.Setup = [&Kept](FirmwareModel &Model) {
    Model.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 16, &Kept);
  };
  Sweep.Scenario = [](FirmwareModel &Model) { return Scenario(Model, false); };
  Sweep.Teardown = [&Kept](FirmwareModel &Model) {
    Model.SystemTable()->BootServices->FreePool(Kept);
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_EQ(Result.FailurePointsTried, 3u);
}

TEST(AllocationSweepTest, AScenarioThatFailsWithoutInjectionIsReported) {
  AllocationSweep Sweep;
  Sweep.Scenario = [](FirmwareModel &) { return false; };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_FALSE(Result.CleanRunPassed);
  EXPECT_EQ(Result.FailurePointsTried, 0u);
  EXPECT_FALSE(Result.Ok());
}

// Dereferences the buffer it failed to get: the kind of fault the sweep exists to find.
bool CrashingScenario(FirmwareModel &Model) {
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  void *First = nullptr;
  if (EFI_ERROR(BS->AllocatePool(EfiBootServicesData, 8, &First))) {
    return false;
  }
  UINT64 *Second = nullptr;
  EFI_STATUS Status = BS->AllocatePool(EfiBootServicesData, 8, reinterpret_cast<void **>(&Second));
  if (EFI_ERROR(Status)) {
    std::raise(SIGSEGV);  // what *Second = 1 would do, without relying on it
  }
  *Second = 1;
  BS->FreePool(Second);
  BS->FreePool(First);
  return true;
}

TEST(AllocationSweepTest, IsolatedRunsReportACrashWithItsAllocation) {
  AllocationSweep Sweep;
  Sweep.Isolate = true;
  Sweep.Scenario = CrashingScenario;
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.CleanRunPassed);
  ASSERT_EQ(Result.Problems.size(), 1u) << Result.Text();
  EXPECT_EQ(Result.Problems[0].rfind("allocation 2 ", 0), 0u) << Result.Problems[0];
  EXPECT_NE(Result.Problems[0].find("crashed"), std::string::npos) << Result.Problems[0];
}

TEST(AllocationSweepTest, IsolatedRunsCarryLeaksBackFromTheChild) {
  AllocationSweep Sweep;
  Sweep.Isolate = true;
  Sweep.Scenario = [](FirmwareModel &Model) { return Scenario(Model, true); };
  AllocationSweepResult Result = Sweep.Run();
  ASSERT_EQ(Result.Problems.size(), 1u) << Result.Text();
  EXPECT_EQ(Result.Problems[0].rfind("allocation 3 failed: leak", 0), 0u) << Result.Problems[0];
  EXPECT_EQ(Result.FailurePointsTried, 3u);
}

TEST(TeardownLeakReportTest, ALeakIsReportedWhenTheModelGoesAway) {
  UINT64 Before = FirmwareModel::LeakingTeardowns();
  {
    FirmwareModel Model;
    void *Leak = nullptr;
    {
      ScopedAllocationTag Tag(Model.Memory(), "leaky-test");
      ASSERT_EQ(Model.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 40, &Leak),
                EFI_SUCCESS);
    }
    std::string Report = Model.LeakReport();
    EXPECT_NE(Report.find("leaky-test"), std::string::npos) << Report;
    EXPECT_NE(Report.find("40"), std::string::npos) << Report;
  }
  EXPECT_EQ(FirmwareModel::LeakingTeardowns(), Before + 1);
  { FirmwareModel Clean; }
  EXPECT_EQ(FirmwareModel::LeakingTeardowns(), Before + 1);
}

}  // namespace
