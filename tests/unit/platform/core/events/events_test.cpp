// TPL, events, groups and timers of the firmware model, driven through the boot-services table
// as module code drives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "tests/support/leak_check.h"

namespace {

// The tests create events through the boot services table, move the TPL or the virtual clock, and
// compare what the notify functions left behind. A Probe travels as the event's context;
// RecordNotify appends a Call to the Recorder shared by the probes of a test, so the order of the
// log is the order of dispatch. Make and MakeInGroup remember their events in Owned, and TearDown
// closes those still open before it demands an empty leak report and no run failures. A test that
// provokes a run failure on purpose must therefore clear it before it ends.
struct Call {
  std::string Name;
  EFI_TPL Tpl;
  UINT64 NowNs;
};

struct Probe;

struct Recorder {
  EFI_BOOT_SERVICES *BS = nullptr;
  std::vector<Call> Calls;
  // Drops the TPL and the time so that a test can compare the dispatch order with a plain list.
  std::vector<std::string> Names() const {
    std::vector<std::string> N;
    for (const Call &C : Calls) {
      N.push_back(C.Name);
    }
    return N;
  }
};

// Context of a notify function: what to record and what to do on the way.
struct Probe {
  // Probes are initialised by position, as in {&Log, "mid", High}, so the order of the first three
  // fields matters. RecordNotify follows this pointer without a check.
  Recorder *Log;
  std::string Name;
  EFI_EVENT SignalOnRun = nullptr;  // signalled from inside the notify function
  bool CloseSelf = false;
  bool SignalSelfIfReady = false;  // for wait events
  bool Ready = false;
};

// The call is logged first, so anything the signal below starts at once appears after it in the
// log. Closing comes last because the event handle is still needed for the signal before it.
VOID EFIAPI RecordNotify(EFI_EVENT Event, VOID *Context) {
  auto *P = static_cast<Probe *>(Context);
  EFI_BOOT_SERVICES *BS = P->Log->BS;
  // The TPL the notify runs at is what RaiseTPL returns.
  EFI_TPL Tpl = BS->RaiseTPL(TPL_HIGH_LEVEL);
  // Goes straight back to the notify's own TPL. If the level stayed high, the signals below would
  // stay pending instead of nesting.
  BS->RestoreTPL(Tpl);
  P->Log->Calls.push_back({P->Name, Tpl, FirmwareModel::Current().NowNs()});
  if (P->SignalOnRun != nullptr) {
    BS->SignalEvent(P->SignalOnRun);
  }
  // A wait event becomes ready by being signalled from its own notify function, which CheckEvent
  // runs; without the signal the check reports EFI_NOT_READY.
  if (P->SignalSelfIfReady && P->Ready) {
    BS->SignalEvent(Event);
  }
  if (P->CloseSelf) {
    BS->CloseEvent(Event);
  }
}

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override { Log.BS = BS; }
  // The probes are locals of the test body and are gone by now, so the events still open are
  // closed without signalling them or moving the clock.
  void TearDown() override {
    for (EFI_EVENT E : Owned) {
      // A test or a notify function may have closed the event already, as
      // NotifyMayCloseItsOwnEvent does.
      if (Model.Events().IsEvent(E)) {
        BS->CloseEvent(E);
      }
    }
    EXPECT_EQ(Model.LeakReport(), "");
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
  }
  // A null P makes an event without a notify function. The check is an EXPECT because the ASSERT
  // macros cannot be used in a function that returns a value.
  EFI_EVENT Make(UINT32 Type, EFI_TPL Tpl, Probe *P) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(BS->CreateEvent(Type, Tpl, P != nullptr ? RecordNotify : nullptr, P, &E),
              EFI_SUCCESS);
    Owned.push_back(E);
    return E;
  }
  // Unlike Make, this installs RecordNotify in every case, so P must not be null if the event is
  // ever dispatched.
  EFI_EVENT MakeInGroup(const EFI_GUID &Group, EFI_TPL Tpl, Probe *P) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(BS->CreateEventEx(EVT_NOTIFY_SIGNAL, Tpl, RecordNotify, P, &Group, &E), EFI_SUCCESS);
    Owned.push_back(E);
    return E;
  }

  // Must stay the first member: the initialiser of BS reads it, and members are built in the order
  // of their declaration.
  FirmwareModel Model;
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  Recorder Log;
  std::vector<EFI_EVENT> Owned;
};

// The model's clock counts nanoseconds while SetTimer takes units of 100 ns, so one second is
// written in two ways; mixing them up is wrong by a factor of 100.
constexpr UINT64 kSecond = 1000000000ull;
constexpr UINT64 kSecondTicks = 10000000ull;  // 100 ns units

TEST_F(EventsTest, RaiseAndRestoreReturnThePreviousLevel) {
  EXPECT_EQ(BS->RaiseTPL(TPL_CALLBACK), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(BS->RaiseTPL(TPL_NOTIFY), static_cast<EFI_TPL>(TPL_CALLBACK));
  BS->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(Model.Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_CALLBACK));
  BS->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Model.Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(EventsTest, RaisingBelowTheCurrentLevelIsARunFailure) {
  BS->RaiseTPL(TPL_NOTIFY);
  BS->RaiseTPL(TPL_CALLBACK);
  // Going back down is expected to add no failure of its own: the count below stays at the one
  // from the wrong raise.
  BS->RestoreTPL(TPL_APPLICATION);
  ASSERT_EQ(Model.RunFailures().size(), 1u);
  EXPECT_NE(Model.RunFailures()[0].find("RaiseTPL"), std::string::npos);
  Model.ClearRunFailures();
}

TEST_F(EventsTest, PendingNotificationsRunHighestTplFirstAtTheirOwnTpl) {
  Probe Low{&Log, "callback"};
  Probe High{&Log, "notify"};
  EFI_EVENT A = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Low);
  EFI_EVENT B = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &High);
  EFI_TPL Old = BS->RaiseTPL(TPL_HIGH_LEVEL);
  // Signalled low first: the order of dispatch is by TPL, not by signal order.
  ASSERT_EQ(BS->SignalEvent(A), EFI_SUCCESS);
  ASSERT_EQ(BS->SignalEvent(B), EFI_SUCCESS);
  // Both notify levels lie below TPL_HIGH_LEVEL, so nothing may run until the restore.
  EXPECT_TRUE(Log.Calls.empty());
  BS->RestoreTPL(Old);
  ASSERT_EQ(Log.Calls.size(), 2u);
  EXPECT_EQ(Log.Calls[0].Name, "notify");
  EXPECT_EQ(Log.Calls[0].Tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(Log.Calls[1].Name, "callback");
  EXPECT_EQ(Log.Calls[1].Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
}

TEST_F(EventsTest, SignalAtOrAboveTheNotifyTplStaysPendingAndRunsOnce) {
  Probe P{&Log, "cb"};
  EFI_EVENT E = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
  BS->SignalEvent(E);
  // Run counting would show up here as two entries after the restore; the log is expected to hold
  // one.
  BS->SignalEvent(E);  // a second signal of a pending event adds nothing
  EXPECT_TRUE(Log.Calls.empty());
  // Restoring to a level still at the notify TPL dispatches nothing.
  BS->RaiseTPL(TPL_NOTIFY);
  BS->RestoreTPL(TPL_CALLBACK);
  EXPECT_TRUE(Log.Calls.empty());
  BS->RestoreTPL(Old);
  EXPECT_EQ(Log.Names(), std::vector<std::string>{"cb"});
  // Dispatch cleared the signal: a later signal runs it again.
  BS->SignalEvent(E);
  EXPECT_EQ(Log.Calls.size(), 2u);
}

TEST_F(EventsTest, SignalBelowTheNotifyTplRunsAtOnce) {
  Probe P{&Log, "now"};
  EFI_EVENT E = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &P);
  EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
  BS->SignalEvent(E);
  ASSERT_EQ(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0].Tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  // The nested dispatch must put the caller's level back, not leave it at TPL_NOTIFY.
  EXPECT_EQ(Model.Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_CALLBACK));
  BS->RestoreTPL(Old);
}

TEST_F(EventsTest, NotifySignallingOthersNestsHigherAndDefersLower) {
  Probe Lowest{&Log, "low"};
  Probe Highest{&Log, "high"};
  EFI_EVENT Low = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Lowest);
  EFI_EVENT High = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &Highest);
  // "mid" runs at CALLBACK+1 and signals both: the higher runs inside it, the lower after it.
  Probe Mid{&Log, "mid", High};
  EFI_EVENT MidEvent = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK + 1, &Mid);
  Probe Mid2{&Log, "mid-low", Low};
  EFI_EVENT MidLow = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK + 1, &Mid2);
  EFI_TPL Old = BS->RaiseTPL(TPL_HIGH_LEVEL);
  BS->SignalEvent(MidEvent);
  BS->SignalEvent(MidLow);
  BS->RestoreTPL(Old);
  // "mid" runs at level 9 and signals "high" at 16, which nests at once. "mid-low" was signalled
  // second at the same level 9 and follows; the "low" it signals, at 8, has to wait until both are
  // done.
  EXPECT_EQ(Log.Names(), (std::vector<std::string>{"mid", "high", "mid-low", "low"}));
}

TEST_F(EventsTest, NotifyMayCloseItsOwnEvent) {
  Probe P{&Log, "closer"};
  P.CloseSelf = true;
  EFI_EVENT E = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  BS->SignalEvent(E);
  EXPECT_EQ(Log.Calls.size(), 1u);
  EXPECT_FALSE(Model.Events().IsEvent(E));
  // E still holds the old value, which is now only a handle the model no longer knows.
  EXPECT_EQ(BS->SignalEvent(E), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, ClosingAPendingEventDropsItsNotification) {
  Probe P{&Log, "gone"};
  EFI_EVENT E = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  EFI_TPL Old = BS->RaiseTPL(TPL_NOTIFY);
  BS->SignalEvent(E);
  // The event is closed while its notification is pending, so the restore that follows has nothing
  // left to dispatch.
  EXPECT_EQ(BS->CloseEvent(E), EFI_SUCCESS);
  BS->RestoreTPL(Old);
  EXPECT_TRUE(Log.Calls.empty());
}

TEST_F(EventsTest, CreateEventRejectsBadArguments) {
  // Each row breaks one rule and is otherwise acceptable, so a refusal points to that rule. The
  // last row passes a null event pointer and asks for no notify function, since a plain timer does
  // not need one.
  struct Case {
    const char *What;
    UINT32 Type;
    EFI_TPL Tpl;
    bool Function;
    bool EventPointer;
  } Cases[] = {
      {"signal and wait together", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, true},
      {"unknown type bits", 0x00000001u, TPL_CALLBACK, true, true},
      {"notify type without a function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, true},
      {"notify at TPL_APPLICATION", EVT_NOTIFY_WAIT, TPL_APPLICATION, true, true},
      {"notify at TPL_HIGH_LEVEL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, true},
      {"notify above TPL_HIGH_LEVEL", EVT_TIMER | EVT_NOTIFY_SIGNAL, 40, true, true},
      {"no place for the event", EVT_TIMER, TPL_CALLBACK, false, false},
  };
  Probe P{&Log, "never"};
  for (const Case &C : Cases) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(BS->CreateEvent(C.Type, C.Tpl, C.Function ? RecordNotify : nullptr, &P,
                              C.EventPointer ? &E : nullptr),
              EFI_INVALID_PARAMETER)
        << C.What;
  }
  // A refused call must not leave a half-made event behind.
  EXPECT_EQ(Model.Events().OpenEventCount(), 0u);
  // Exit-boot-services events name their group already; CreateEventEx may not add one.
  EFI_EVENT E = nullptr;
  EXPECT_EQ(BS->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, RecordNotify, &P,
                              &kEfiEventGroupReadyToBootGuid, &E),
            EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, EventsAreFirmwarePoolRecordsSoAllocationFailureReachesThem) {
  // Makes the very next allocation fail, which is the one CreateEvent needs for its record.
  Model.Memory().FailNthAllocationFromNow(1);
  EFI_EVENT E = nullptr;
  EXPECT_EQ(BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &E), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Model.Events().OpenEventCount(), 0u);
  // An event nobody closes shows in the leak report.
  E = Make(EVT_TIMER, 0, nullptr);
  EXPECT_NE(Model.LeakReport(), "");
}

TEST_F(EventsTest, CheckEventOnSignalAndWaitEvents) {
  Probe Waiter{&Log, "wait"};
  Waiter.SignalSelfIfReady = true;
  EFI_EVENT Wait = Make(EVT_NOTIFY_WAIT, TPL_NOTIFY, &Waiter);
  // Not ready: the notify function runs on every check and leaves the event unsignalled.
  EXPECT_EQ(BS->CheckEvent(Wait), EFI_NOT_READY);
  EXPECT_EQ(BS->CheckEvent(Wait), EFI_NOT_READY);
  // Two checks, two runs: the notify function is called again each time the event is found
  // unsignalled.
  EXPECT_EQ(Log.Calls.size(), 2u);
  Waiter.Ready = true;
  EXPECT_EQ(BS->CheckEvent(Wait), EFI_SUCCESS);
  // The check consumed the signal.
  Waiter.Ready = false;
  EXPECT_EQ(BS->CheckEvent(Wait), EFI_NOT_READY);

  EFI_EVENT Plain = Make(0, 0, nullptr);
  EXPECT_EQ(BS->CheckEvent(Plain), EFI_NOT_READY);
  BS->SignalEvent(Plain);
  EXPECT_EQ(BS->CheckEvent(Plain), EFI_SUCCESS);
  // The successful check before this one used up the signal, even though the event has no notify
  // function.
  EXPECT_EQ(BS->CheckEvent(Plain), EFI_NOT_READY);

  Probe Sig{&Log, "sig"};
  EFI_EVENT Signal = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Sig);
  // Events of the signal type deliver through their notify function and cannot be polled.
  EXPECT_EQ(BS->CheckEvent(Signal), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, PeriodicTimerFiresOncePerPeriodOverSeveralVirtualSeconds) {
  Probe P{&Log, "tick"};
  EFI_EVENT E = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  ASSERT_EQ(BS->SetTimer(E, TimerPeriodic, kSecondTicks), EFI_SUCCESS);
  // Half a period first, so the later advance ends between two ticks: the clock stops at 5.5 s and
  // the ticks fall at 1, 2, 3, 4 and 5 s.
  Model.AdvanceTime(kSecond / 2);
  EXPECT_TRUE(Log.Calls.empty());
  Model.AdvanceTime(5 * kSecond);  // now at 5.5 s
  ASSERT_EQ(Log.Calls.size(), 5u);
  for (size_t I = 0; I < Log.Calls.size(); I++) {
    // Each notify sees the clock at the moment its period ended.
    EXPECT_EQ(Log.Calls[I].NowNs, (I + 1) * kSecond);
    EXPECT_EQ(Log.Calls[I].Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  }
  EXPECT_EQ(Model.NowNs(), 5 * kSecond + kSecond / 2);
  ASSERT_EQ(BS->SetTimer(E, TimerCancel, 0), EFI_SUCCESS);
  // Three more periods pass after the cancel, and the count must stay at five.
  Model.AdvanceTime(3 * kSecond);
  EXPECT_EQ(Log.Calls.size(), 5u);
}

TEST_F(EventsTest, RelativeTimerFiresOnceAndRearmingReplacesTheDueTime) {
  Probe P{&Log, "once"};
  EFI_EVENT E = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  ASSERT_EQ(BS->SetTimer(E, TimerRelative, 3 * kSecondTicks), EFI_SUCCESS);
  Model.AdvanceTime(kSecond);
  ASSERT_EQ(BS->SetTimer(E, TimerRelative, 3 * kSecondTicks), EFI_SUCCESS);  // due at 4 s now
  // The clock is now at 3.5 s: past the first due time of 3 s, which would have fired had it
  // survived, but short of the new one at 4 s.
  Model.AdvanceTime(2500000000ull);
  EXPECT_TRUE(Log.Calls.empty());
  Model.AdvanceTime(10 * kSecond);
  ASSERT_EQ(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0].NowNs, 4 * kSecond);
}

TEST_F(EventsTest, TimersDueTogetherFireInDueOrder) {
  Probe A{&Log, "a"}, B{&Log, "b"}, C{&Log, "c"};
  EFI_EVENT Ea = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &A);
  EFI_EVENT Eb = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &B);
  EFI_EVENT Ec = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &C);
  // The three share one TPL and are armed out of order, at 3, 1 and 2 us, so neither creation
  // order nor arming order can produce the expected list. One advance covers all of them.
  BS->SetTimer(Ea, TimerRelative, 30);
  BS->SetTimer(Eb, TimerRelative, 10);
  BS->SetTimer(Ec, TimerRelative, 20);
  Model.AdvanceTime(kSecond);
  EXPECT_EQ(Log.Names(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(EventsTest, PeriodicTimerBlockedByTplCoalescesIntoOneNotification) {
  Probe P{&Log, "tick"};
  EFI_EVENT E = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  BS->SetTimer(E, TimerPeriodic, kSecondTicks);
  EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
  // Code stalling at TPL_CALLBACK for three periods: the timer signals three times, its
  // notification is pending once.
  ASSERT_EQ(BS->Stall(3500000), EFI_SUCCESS);
  EXPECT_TRUE(Log.Calls.empty());
  EXPECT_EQ(Model.NowNs(), 3500000000ull);
  BS->RestoreTPL(Old);
  EXPECT_EQ(Log.Calls.size(), 1u);
}

TEST_F(EventsTest, SetTimerRejectsNonTimersAndUnknownTypes) {
  EFI_EVENT Plain = Make(0, 0, nullptr);
  EXPECT_EQ(BS->SetTimer(Plain, TimerRelative, 1), EFI_INVALID_PARAMETER);
  EFI_EVENT Timer = Make(EVT_TIMER, 0, nullptr);
  // 7 lies outside the three defined delay types, so a real timer event is refused for its type
  // alone.
  EXPECT_EQ(BS->SetTimer(Timer, static_cast<EFI_TIMER_DELAY>(7), 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->SetTimer(nullptr, TimerRelative, 1), EFI_INVALID_PARAMETER);
  // A trigger time too far out to represent never fires (and does not wrap around).
  EXPECT_EQ(BS->SetTimer(Timer, TimerRelative, ~0ull), EFI_SUCCESS);
  Model.AdvanceTime(100 * kSecond);
  EXPECT_EQ(BS->CheckEvent(Timer), EFI_NOT_READY);
}

TEST_F(EventsTest, WaitForEventMovesTheClockToTheTimer) {
  EFI_EVENT Timer = Make(EVT_TIMER, 0, nullptr);
  EFI_EVENT Never = Make(0, 0, nullptr);
  BS->SetTimer(Timer, TimerRelative, 2 * kSecondTicks);
  EFI_EVENT List[] = {Never, Timer};
  // 99 is no valid index into the list, so the check below shows that WaitForEvent wrote the
  // value.
  UINTN Index = 99;
  ASSERT_EQ(BS->WaitForEvent(2, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  // Nobody advances the clock here; the wait itself moves it exactly to the due time.
  EXPECT_EQ(Model.NowNs(), 2 * kSecond);
}

TEST_F(EventsTest, WaitForEventArgumentsAndTpl) {
  Probe P{&Log, "sig"};
  EFI_EVENT Signal = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &P);
  EFI_EVENT Plain = Make(0, 0, nullptr);
  UINTN Index = 99;
  EFI_EVENT List[] = {Plain, Signal};
  // Plain is signalled beforehand, so the refusals below come from the count and the TPL and not
  // from a lack of anything to report.
  BS->SignalEvent(Plain);
  EXPECT_EQ(BS->WaitForEvent(0, List, &Index), EFI_INVALID_PARAMETER);
  EFI_TPL Old = BS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(BS->WaitForEvent(1, List, &Index), EFI_UNSUPPORTED);
  BS->RestoreTPL(Old);
  // A signal-type event in the list is refused with its index.
  EFI_EVENT Bad[] = {Signal, Plain};
  EXPECT_EQ(BS->WaitForEvent(2, Bad, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 0u);
}

TEST_F(EventsTest, WaitingForWhatCanNeverHappenIsARunFailureNotAHang) {
  EFI_EVENT Never = Make(0, 0, nullptr);
  UINTN Index = 0;
  // The event has no timer and no idle handler is set, so nothing could ever signal it. The wait
  // gives up and records the failure.
  EXPECT_EQ(BS->WaitForEvent(1, &Never, &Index), EFI_NOT_READY);
  ASSERT_EQ(Model.RunFailures().size(), 1u);
  EXPECT_NE(Model.RunFailures()[0].find("WaitForEvent"), std::string::npos);
  Model.ClearRunFailures();
}

TEST_F(EventsTest, IdleHandlerIsAskedBeforeTheClockJumps) {
  EFI_EVENT Plain = Make(0, 0, nullptr);
  int Calls = 0;
  Model.Events().SetIdleHandler([&] {
    // A front end: the third time round, its device has something.
    if (++Calls == 3) {
      BS->SignalEvent(Plain);
    }
    // The first two rounds return true without signalling anything, and the wait goes on to ask
    // again.
    return true;
  });
  UINTN Index = 99;
  ASSERT_EQ(BS->WaitForEvent(1, &Plain, &Index), EFI_SUCCESS);
  EXPECT_EQ(Calls, 3);
  // The wait ended through the handler alone, without any virtual time passing.
  EXPECT_EQ(Model.NowNs(), 0u);
  // The handler refers to Calls and Plain, which are locals of this test, so it has to be removed
  // before they go out of scope.
  Model.Events().SetIdleHandler(nullptr);
}

TEST_F(EventsTest, APollingLoopSeesTimePass) {
  // A loop that polls a timer without ever stalling or waiting, as code spinning on a device does.
  EFI_EVENT Timeout = Make(EVT_TIMER, 0, nullptr);
  // One fifth of a second: 2000000 units of 100 ns, or 200 ms.
  BS->SetTimer(Timeout, TimerRelative, kSecondTicks / 5);
  UINT64 Polls = 0;
  while (BS->CheckEvent(Timeout) == EFI_NOT_READY) {
    // The bound turns a clock that stands still into a failed test instead of an endless loop.
    ASSERT_LT(++Polls, 100000000u) << "the clock never moved";
  }
  EXPECT_GE(Model.NowNs(), kSecond / 5);
  // A few polls do not move it.
  UINT64 Now = Model.NowNs();
  for (int I = 0; I < 100; I++) {
    BS->CheckEvent(Timeout);
  }
  EXPECT_EQ(Model.NowNs(), Now);
  // Turned off, the clock stays put however long the loop.
  Model.Events().SetBusyPollLimit(0);
  for (int I = 0; I < 50000; I++) {
    BS->CheckEvent(Timeout);
  }
  EXPECT_EQ(Model.NowNs(), Now);
}

TEST_F(EventsTest, SignallingOneMemberSignalsTheWholeGroup) {
  EFI_GUID Group = {0x1234, 0x5678, 0x9abc, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Differs from Group in the last byte only, so a comparison that stops short would let "other"
  // into the log.
  EFI_GUID Other = {0x1234, 0x5678, 0x9abc, {1, 2, 3, 4, 5, 6, 7, 9}};
  Probe A{&Log, "a"}, B{&Log, "b"}, C{&Log, "other"};
  EFI_EVENT Ea = MakeInGroup(Group, TPL_CALLBACK, &A);
  MakeInGroup(Group, TPL_NOTIFY, &B);
  MakeInGroup(Other, TPL_CALLBACK, &C);
  BS->SignalEvent(Ea);
  // The event signalled was "a", but the whole group becomes pending together and "b" has the
  // higher TPL.
  EXPECT_EQ(Log.Names(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(EventsTest, InstallConfigurationTableSignalsTheGroupOfItsGuid) {
  EFI_GUID TableGuid = {0xfeed, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 9}};
  Probe P{&Log, "table"};
  MakeInGroup(TableGuid, TPL_CALLBACK, &P);
  static UINT64 Table = 42;
  ASSERT_EQ(BS->InstallConfigurationTable(&TableGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Log.Calls.size(), 1u);
  // A null table removes the entry, and the removal is expected to signal the group as well.
  ASSERT_EQ(BS->InstallConfigurationTable(&TableGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Log.Calls.size(), 2u);
}

TEST_F(EventsTest, AdvanceUntilStopsWhenTheConditionHoldsOrTheLimitIsReached) {
  EFI_EVENT Timer = Make(EVT_TIMER, 0, nullptr);
  BS->SetTimer(Timer, TimerRelative, 25 * kSecondTicks / 10);  // 2.5 s
  bool Fired = false;
  // A successful CheckEvent consumes the signal, so Fired keeps the answer; without it the
  // condition would turn false again on the next call.
  auto Done = [&] { return Fired || (Fired = BS->CheckEvent(Timer) == EFI_SUCCESS); };
  // The limit of 1 s comes before the timer at 2.5 s, so the call returns false with the clock
  // exactly at the limit.
  EXPECT_FALSE(Model.AdvanceUntil(Done, kSecond, kSecond / 2));
  EXPECT_EQ(Model.NowNs(), kSecond);
  // Steps of half a second from 1 s reach 1.5, 2 and then 2.5 s, where the condition first holds.
  EXPECT_TRUE(Model.AdvanceUntil(Done, 10 * kSecond, kSecond / 2));
  EXPECT_EQ(Model.NowNs(), 25 * kSecond / 10) << "stops at the first step that makes it true";
  EXPECT_TRUE(Model.AdvanceUntil(Done, 10 * kSecond));
  EXPECT_EQ(Model.NowNs(), 25 * kSecond / 10) << "already true: the clock does not move";
}

TEST_F(EventsTest, StallMovesTheClockAndFiresDueTimers) {
  EFI_EVENT Timer = Make(EVT_TIMER, 0, nullptr);
  BS->SetTimer(Timer, TimerRelative, 5000);  // 500 us
  // 5000 units of 100 ns are 500 us, so 499 us falls just short and the extra 1 us lands exactly
  // on the due time.
  ASSERT_EQ(BS->Stall(499), EFI_SUCCESS);
  EXPECT_EQ(BS->CheckEvent(Timer), EFI_NOT_READY);
  ASSERT_EQ(BS->Stall(1), EFI_SUCCESS);
  EXPECT_EQ(BS->CheckEvent(Timer), EFI_SUCCESS);
  EXPECT_EQ(Model.NowNs(), 500000u);
}

TEST_F(EventsTest, ZeroPeriodTimerFiresEveryTick) {
  EFI_EVENT Timer = Make(EVT_TIMER, 0, nullptr);
  Probe P{&Log, "t"};
  EFI_EVENT Ticker = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &P);
  // A period of 0 stands for one tick of the event system, not for a timer that never fires or
  // fires without end.
  BS->SetTimer(Ticker, TimerPeriodic, 0);
  BS->SetTimer(Timer, TimerRelative, 0);
  Model.AdvanceTime(0);
  // A relative timer of 0 fires at the next look at the clock.
  EXPECT_EQ(BS->CheckEvent(Timer), EFI_SUCCESS);
  // Ten ticks give ten calls in all, so the advance by 0 above must not have fired the ticker.
  Model.AdvanceTime(10 * EventSystem::kTickNs);
  EXPECT_EQ(Log.Calls.size(), 10u);
}

}  // namespace
