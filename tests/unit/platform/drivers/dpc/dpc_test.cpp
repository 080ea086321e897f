// The deferred procedure call service: argument checks, dispatch order by TPL, each procedure
// once and at its TPL, procedures queued during a dispatch, entries below the caller's TPL
// left queued, the queue growing from the pool and its failure, and no leaks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lib/protocols.h"
#include "platform/core/alloc_sweep.h"
#include "platform/core/events.h"
#include "platform/core/memory.h"
#include "platform/drivers/dpc.h"
#include "tests/support/static_module.h"

namespace {

// One entry for each run, appended while the procedure is executing, so the order inside
// Recorder::Runs is the order of execution and Tpl is the level the dispatcher had set at that
// moment.
struct DpcRun {
  std::string Name;
  EFI_TPL Tpl;  // the TPL the procedure found itself at
};

struct Recorder;

// The context pointer given to Record. The queue holds it as a raw pointer until the dispatch, so
// a Call must outlive its queue entry. Child links form a chain: each link is queued only when the
// one before it runs.
struct Call {
  Recorder *Owner;
  std::string Name;
  // Queued by the procedure when it runs (none: nothing).
  EFI_TPL ChildTpl = TPL_CALLBACK;
  Call *Child = nullptr;
};

struct Recorder {
  std::vector<DpcRun> Runs;
};

// Shared by the free procedures below, which receive just a context pointer and have no other way
// to reach the service. SetUp locates it anew for each fixture test, and the allocation sweep does
// so in each scenario that gets past the install.
EFI_DPC_PROTOCOL *gDpc;

// The procedure most tests queue. It logs its own run before queuing the child, so a parent comes
// ahead of its child in Runs even if the child were to run at once.
VOID EFIAPI Record(VOID *Context) {
  Call *C = static_cast<Call *>(Context);
  C->Owner->Runs.push_back({C->Name, FirmwareModel::Current().Events().CurrentTpl()});
  if (C->Child != nullptr) {
    EXPECT_EQ(EFI_SUCCESS, gDpc->QueueDpc(gDpc, C->ChildTpl, Record, C->Child));
  }
}

class DpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(EFI_SUCCESS, InstallDpcProtocol(&Handle));
    ASSERT_EQ(EFI_SUCCESS, LocateProtocolInterface(&kEfiDpcProtocolGuid, &gDpc));
  }
  // Uninstalling comes first because the queue's entries come from the pool; a leak report taken
  // before it would still count them.
  void TearDown() override {
    EXPECT_EQ(EFI_SUCCESS, UninstallDpcProtocol());
    EXPECT_EQ("", Model.LeakReport());
  }
  // Keeps ownership in Calls and returns a raw pointer. Each Call has its own heap block, so
  // pointers already queued stay valid when the vector reallocates on a later push_back.
  Call *NewCall(const std::string &Name) {
    Calls.push_back(std::make_unique<Call>());
    Calls.back()->Owner = &Rec;
    Calls.back()->Name = Name;
    return Calls.back().get();
  }
  EFI_STATUS Queue(EFI_TPL Tpl, const std::string &Name) {
    return gDpc->QueueDpc(gDpc, Tpl, Record, NewCall(Name));
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> Out;
    for (const DpcRun &R : Rec.Runs) {
      Out.push_back(R.Name);
    }
    return Out;
  }

  FirmwareModel Model;
  // Built from Model, so it has to stay declared after it; members are constructed in declaration
  // order and destroyed in reverse.
  StaticModuleBinding Binding{Model, "Dpc"};
  Recorder Rec;
  std::vector<std::unique_ptr<Call>> Calls;
};

// The valid range runs from TPL_APPLICATION (4) to TPL_HIGH_LEVEL (31), both ends included: 3, 32
// and 0 are refused, 4 and 31 accepted. A missing procedure is refused even at a valid level.
TEST_F(DpcTest, QueueChecksItsArguments) {
  struct Case {
    EFI_TPL Tpl;
    bool WithProcedure;
    EFI_STATUS Expected;
  } Cases[] = {
      {TPL_APPLICATION - 1, true, EFI_INVALID_PARAMETER},
      {TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
      {0, true, EFI_INVALID_PARAMETER},
      {TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {TPL_APPLICATION, true, EFI_SUCCESS},
      {TPL_HIGH_LEVEL, true, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(C.Expected,
              gDpc->QueueDpc(gDpc, C.Tpl, C.WithProcedure ? Record : nullptr, NewCall("x")))
        << "TPL " << C.Tpl;
  }
  EXPECT_EQ(EFI_INVALID_PARAMETER, gDpc->QueueDpc(nullptr, TPL_CALLBACK, Record, NewCall("x")));
  EXPECT_EQ(EFI_INVALID_PARAMETER, gDpc->DispatchDpc(nullptr));
  // Refused entries never run; the two accepted ones do.
  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
  EXPECT_EQ(2u, Rec.Runs.size());
}

// Queue order is callback-1, application, notify, callback-2, high. Dispatch sorts by level from
// the top and keeps arrival order inside one level, hence callback-1 before callback-2.
TEST_F(DpcTest, DispatchRunsEachOnceAtItsTplHighestFirst) {
  EXPECT_EQ(EFI_NOT_FOUND, gDpc->DispatchDpc(gDpc));
  ASSERT_EQ(EFI_SUCCESS, Queue(TPL_CALLBACK, "callback-1"));
  ASSERT_EQ(EFI_SUCCESS, Queue(TPL_APPLICATION, "application"));
  ASSERT_EQ(EFI_SUCCESS, Queue(TPL_NOTIFY, "notify"));
  ASSERT_EQ(EFI_SUCCESS, Queue(TPL_CALLBACK, "callback-2"));
  ASSERT_EQ(EFI_SUCCESS, Queue(TPL_HIGH_LEVEL, "high"));

  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
  ASSERT_EQ((std::vector<std::string>{"high", "notify", "callback-1", "callback-2", "application"}),
            Names());
  const EFI_TPL Expected[] = {TPL_HIGH_LEVEL, TPL_NOTIFY, TPL_CALLBACK, TPL_CALLBACK,
                              TPL_APPLICATION};
  for (size_t I = 0; I < Rec.Runs.size(); I++) {
    EXPECT_EQ(Expected[I], Rec.Runs[I].Tpl) << Rec.Runs[I].Name;
  }
  // Each procedure ran at a level of its own, so the dispatcher has to put the caller's level back
  // before it returns.
  EXPECT_EQ(TPL_APPLICATION, Model.Events().CurrentTpl());
  // Nothing runs twice.
  EXPECT_EQ(EFI_NOT_FOUND, gDpc->DispatchDpc(gDpc));
  EXPECT_EQ(5u, Rec.Runs.size());
}

// A dispatcher can raise the TPL to reach an entry but must not go below its caller's. From
// TPL_CALLBACK (8) the entry at 8 runs and the one at TPL_APPLICATION (4) stays queued, even
// though it arrived first.
TEST_F(DpcTest, EntriesBelowTheCallersTplWaitForALaterDispatch) {
  ASSERT_EQ(EFI_SUCCESS, Queue(TPL_APPLICATION, "application"));
  ASSERT_EQ(EFI_SUCCESS, Queue(TPL_CALLBACK, "callback"));
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
  EXPECT_EQ(std::vector<std::string>{"callback"}, Names());
  EXPECT_EQ(TPL_CALLBACK, Model.Events().CurrentTpl());
  // Only the application-level entry is left, and it may not run here.
  EXPECT_EQ(EFI_NOT_FOUND, gDpc->DispatchDpc(gDpc));
  // Lowering the level is what makes the waiting entry eligible; the same call that just returned
  // EFI_NOT_FOUND now succeeds.
  gBS->RestoreTPL(Old);
  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
  EXPECT_EQ((std::vector<std::string>{"callback", "application"}), Names());
}

TEST_F(DpcTest, ProceduresQueuedDuringADispatchRunInItWhenTheirTplAllows) {
  // Dispatched from TPL_CALLBACK: a child at TPL_NOTIFY and one at TPL_CALLBACK run in the same
  // dispatch; a child at TPL_APPLICATION waits.
  Call *Parent = NewCall("parent");
  Call *Notify = NewCall("child-notify");
  Call *Same = NewCall("child-callback");
  Call *Low = NewCall("child-application");
  // The chain is parent, then Notify, then Same, then Low. ChildTpl is the level at which the
  // child is queued, not the level of the Call that holds it.
  Parent->Child = Notify;
  Parent->ChildTpl = TPL_NOTIFY;
  Notify->Child = Same;
  Notify->ChildTpl = TPL_CALLBACK;
  Same->Child = Low;
  Same->ChildTpl = TPL_APPLICATION;
  ASSERT_EQ(EFI_SUCCESS, gDpc->QueueDpc(gDpc, TPL_CALLBACK, Record, Parent));
  ASSERT_EQ(EFI_SUCCESS, Queue(TPL_CALLBACK, "sibling"));

  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
  gBS->RestoreTPL(Old);
  // The notify-level child jumps ahead of the sibling queued earlier at TPL_CALLBACK; the
  // callback-level grandchild queues behind it.
  EXPECT_EQ((std::vector<std::string>{"parent", "child-notify", "sibling", "child-callback"}),
            Names());
  // Back at TPL_APPLICATION, the last link of the chain can run. Its success also shows that the
  // first dispatch kept the entry instead of dropping it.
  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
  EXPECT_EQ("child-application", Names().back());
  EXPECT_EQ(TPL_APPLICATION, Rec.Runs.back().Tpl);
}

// Context for DispatchFromInside. The two Calls are queued by the procedure itself, and Inner
// carries the status of the nested dispatch out to the test.
struct Nested {
  Recorder *Rec;
  Call *Later;
  Call *Urgent;
  EFI_STATUS Inner = EFI_SUCCESS;
};

// Runs at TPL_CALLBACK, so both entries it queues are within reach of the nested dispatch: urgent
// at TPL_NOTIFY goes first although it was queued second. The two markers around the call show
// that both finish before it returns.
VOID EFIAPI DispatchFromInside(VOID *Context) {
  Nested *N = static_cast<Nested *>(Context);
  N->Rec->Runs.push_back({"outer", FirmwareModel::Current().Events().CurrentTpl()});
  gDpc->QueueDpc(gDpc, TPL_CALLBACK, Record, N->Later);
  gDpc->QueueDpc(gDpc, TPL_NOTIFY, Record, N->Urgent);
  N->Inner = gDpc->DispatchDpc(gDpc);
  N->Rec->Runs.push_back({"outer-end", FirmwareModel::Current().Events().CurrentTpl()});
}

TEST_F(DpcTest, AProcedureMayDispatchTheQueueItself) {
  Nested N{&Rec, NewCall("later"), NewCall("urgent")};
  ASSERT_EQ(EFI_SUCCESS, gDpc->QueueDpc(gDpc, TPL_CALLBACK, DispatchFromInside, &N));
  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
  EXPECT_EQ(EFI_SUCCESS, N.Inner);
  // "outer" appears once, so its entry had left the queue before the procedure was called;
  // otherwise the nested dispatch would have picked it up again.
  EXPECT_EQ((std::vector<std::string>{"outer", "urgent", "later", "outer-end"}), Names());
  // The last run is "outer-end", so this checks that the nested dispatch, having gone up to
  // TPL_NOTIFY, came back to the level of the procedure that called it.
  EXPECT_EQ(TPL_CALLBACK, Rec.Runs.back().Tpl);
  EXPECT_EQ(EFI_NOT_FOUND, gDpc->DispatchDpc(gDpc));
}

// Event notification that only queues. Context is the Call given to CreateEvent and is passed on
// unchanged, so Record receives it later at the lower level.
VOID EFIAPI QueueFromNotify(EFI_EVENT, VOID *Context) {
  EXPECT_EQ(EFI_SUCCESS, gDpc->QueueDpc(gDpc, TPL_CALLBACK, Record, Context));
}

TEST_F(DpcTest, ACompletionHandlerAtNotifyQueuesWorkThatRunsLaterAtCallback) {
  EFI_EVENT Event = nullptr;
  Call *Work = NewCall("completion");
  ASSERT_EQ(EFI_SUCCESS,
            gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueFromNotify, Work, &Event));
  ASSERT_EQ(EFI_SUCCESS, gBS->SignalEvent(Event));
  // The signal has run the notification, but that merely queued the work. The dispatch below finds
  // it, which shows the notification took place.
  EXPECT_TRUE(Rec.Runs.empty());
  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
  ASSERT_EQ(1u, Rec.Runs.size());
  EXPECT_EQ(TPL_CALLBACK, Rec.Runs[0].Tpl);
  gBS->CloseEvent(Event);
}

TEST_F(DpcTest, TheQueueGrowsFromThePoolAndKeepsOrder) {
  const int Count = 100;
  for (int I = 0; I < Count; I++) {
    ASSERT_EQ(EFI_SUCCESS, Queue(TPL_CALLBACK, std::to_string(I)));
  }
  EXPECT_GE(DpcEntriesAllocated(), static_cast<UINTN>(Count));
  // Taken while all hundred entries are queued, so it is the high-water mark that the second round
  // is compared with.
  UINTN Allocated = DpcEntriesAllocated();
  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
  ASSERT_EQ(static_cast<size_t>(Count), Rec.Runs.size());
  for (int I = 0; I < Count; I++) {
    EXPECT_EQ(std::to_string(I), Rec.Runs[I].Name);
  }
  // Entries are reused; the next round takes nothing new.
  for (int I = 0; I < Count; I++) {
    ASSERT_EQ(EFI_SUCCESS, Queue(TPL_NOTIFY, "again"));
  }
  EXPECT_EQ(Allocated, DpcEntriesAllocated());
  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
}

TEST_F(DpcTest, AQueueThatCannotGrowRefusesAndKeepsWhatItHas) {
  int Accepted = 0;
  // Stops once the accepted entries equal the allocated ones. At that point no free entry is left
  // and the next request has to go to the pool.
  while (static_cast<UINTN>(Accepted) < DpcEntriesAllocated()) {
    ASSERT_EQ(EFI_SUCCESS, Queue(TPL_CALLBACK, std::to_string(Accepted)));
    Accepted++;
  }
  // Makes the very next allocation fail, which is the one the full queue needs in order to grow.
  Model.Memory().FailNthAllocationFromNow(1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Queue(TPL_CALLBACK, "refused"));
  // Above TPL_NOTIFY the pool is out of reach: refused without trying it.
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  UINT64 Before = Model.Memory().AllocationCount();
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, Queue(TPL_HIGH_LEVEL, "refused-high"));
  EXPECT_EQ(Before, Model.Memory().AllocationCount());
  // Must come before the dispatch: from TPL_HIGH_LEVEL the accepted entries at TPL_CALLBACK would
  // stay queued.
  gBS->RestoreTPL(Old);

  EXPECT_EQ(EFI_SUCCESS, gDpc->DispatchDpc(gDpc));
  // The count covers both refused requests, since either one running would make it larger than
  // Accepted.
  EXPECT_EQ(static_cast<size_t>(Accepted), Rec.Runs.size());
  for (const DpcRun &R : Rec.Runs) {
    EXPECT_NE("refused", R.Name);
  }
}

TEST(DpcInstall, SecondInstallIsRefusedAndUninstallFreesEverything) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Dpc");
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(EFI_SUCCESS, InstallDpcProtocol(&Handle));
  EFI_HANDLE Other = nullptr;
  EXPECT_EQ(EFI_ALREADY_STARTED, InstallDpcProtocol(&Other));
  // A refused install must leave the caller's handle as it was.
  EXPECT_EQ(nullptr, Other);
  EXPECT_EQ(EFI_INVALID_PARAMETER, InstallDpcProtocol(nullptr));
  EXPECT_EQ(EFI_SUCCESS, UninstallDpcProtocol());
  EXPECT_EQ(EFI_NOT_STARTED, UninstallDpcProtocol());
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  EXPECT_EQ(EFI_NOT_FOUND, LocateProtocolInterface(&kEfiDpcProtocolGuid, &Dpc));
  EXPECT_EQ("", Model.LeakReport());
}

TEST(DpcInstall, AllocationFailuresLeaveNothingBehind) {
  AllocationSweep Sweep;
  // Returns true only if every step succeeded. When the install itself fails there is nothing to
  // uninstall, so the scenario can leave at once.
  Sweep.Scenario = [](FirmwareModel &Model) {
    StaticModuleBinding Binding(Model, "Dpc");
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(InstallDpcProtocol(&Handle))) {
      return false;
    }
    LocateProtocolInterface(&kEfiDpcProtocolGuid, &gDpc);
    Recorder Rec;
    std::vector<Call> Work(40, Call{&Rec, "w", TPL_CALLBACK, nullptr});
    bool Ok = true;
    for (Call &C : Work) {
      // After the first failure the short circuit skips the remaining requests, so the queue holds
      // just the entries accepted so far.
      Ok = Ok && !EFI_ERROR(gDpc->QueueDpc(gDpc, TPL_CALLBACK, Record, &C));
    }
    // Runs even after a failed request, so that accepted entries are drained while Rec and Work,
    // to which they point, still exist.
    gDpc->DispatchDpc(gDpc);
    Ok = Ok && Rec.Runs.size() == Work.size();
    // The uninstall stands on the left of the && so that it is carried out even when Ok is already
    // false.
    return UninstallDpcProtocol() == EFI_SUCCESS && Ok;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GE(Result.FailurePointsTried, 3u);
}

}  // namespace
