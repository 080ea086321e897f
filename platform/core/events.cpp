// TPL, events, event groups and timers of the firmware model. Relies on the model for record
// memory (events are pool records, as on real firmware) and run-failure reporting, and on the
// protocol database to drop the notify registrations of a closed event.
#include "platform/core/events.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include "platform/core/firmware_model.h"
#include "platform/core/protocol_db.h"

// Keeps events and timers on a virtual clock and runs their notify functions under task priority
// levels. Signals from SignalEvent, from a group or from a due timer all pass through
// SignalRecord, which queues a notify-signal event under its TPL, and RestoreTpl is where queued
// functions run. Callers therefore raise to TPL_HIGH_LEVEL, signal, then restore, which dispatches
// whatever lies above the old level. Events_ owns the records while Pending_ and Timers_ hold raw
// pointers to them, so a record must leave both before it is erased.
struct EventSystem::EventRecord {
  EFI_EVENT Handle = nullptr;
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void *Context = nullptr;
  bool HasGroup = false;
  EFI_GUID Group{};
  bool Signaled = false;
  // True exactly while Pending_ holds a pointer to this record; it prevents double queueing and
  // tells CloseEvent to search the queue.
  bool Queued = false;
  bool ModelOwned = false;
  bool TimerArmed = false;
  // Together with ArmSerial this is the record's key in Timers_. Neither may change while
  // TimerArmed is set, or Disarm would look for the wrong entry and leave a stale pointer behind.
  UINT64 DueNs = 0;
  // Zero means the timer fires once.
  UINT64 PeriodNs = 0;
  UINT64 ArmSerial = 0;
  // Creation order, needed because Events_ is sorted by handle address. It shares its counter with
  // ArmSerial.
  UINT64 Serial = 0;
};

namespace {

constexpr UINT32 kSignalExitBootServices = EVT_SIGNAL_EXIT_BOOT_SERVICES;
constexpr UINT32 kSignalVirtualAddressChange = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;

bool ValidType(UINT32 Type) {
  // These two are compared whole because they carry extra bits that the switch below would reject.
  if (Type == kSignalExitBootServices || Type == kSignalVirtualAddressChange) {
    return true;
  }
  // The runtime bit may accompany any of the plain types, so it is masked out first. Asking for
  // both notify bits at once matches no case and is refused.
  UINT32 Plain = Type & ~static_cast<UINT32>(EVT_RUNTIME);
  switch (Plain) {
    case 0:
    case EVT_TIMER:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_NOTIFY_SIGNAL:
    case EVT_NOTIFY_WAIT:
      return true;
    default:
      return false;
  }
}

// 100 ns units to nanoseconds, saturating: a timer that far out never fires.
UINT64 TicksToNs(UINT64 Ticks) {
  UINT64 Ns;
  // For example, 50,000 ticks become 5,000,000 ns, which is 5 ms.
  if (__builtin_mul_overflow(Ticks, 100ull, &Ns)) {
    return std::numeric_limits<UINT64>::max();
  }
  return Ns;
}

// A wrapped sum would put a distant due time in the past and fire the timer at once; the saturated
// value is the one Arm treats as never.
UINT64 SaturatingAdd(UINT64 A, UINT64 B) {
  UINT64 Sum;
  if (__builtin_add_overflow(A, B, &Sum)) {
    return std::numeric_limits<UINT64>::max();
  }
  return Sum;
}

}  // namespace

EventSystem::EventSystem(FirmwareModel &Model) : Model_(Model) {}

void EventSystem::Disarm(EventRecord *Record) {
  if (Record->TimerArmed) {
    // The key is rebuilt from the record, so this must run before DueNs or ArmSerial is
    // overwritten.
    Timers_.erase({Record->DueNs, Record->ArmSerial, Record});
    Record->TimerArmed = false;
  }
}

void EventSystem::Arm(EventRecord *Record, UINT64 DueNs) {
  Disarm(Record);
  if (DueNs == std::numeric_limits<UINT64>::max()) {
    return;  // never
  }
  Record->DueNs = DueNs;
  // A fresh serial on every arming places a re-armed timer behind others due at the same moment.
  Record->ArmSerial = NextSerial_++;
  Record->TimerArmed = true;
  Timers_.insert({Record->DueNs, Record->ArmSerial, Record});
}

EventSystem::~EventSystem() {
  for (auto &Entry : Events_) {
    Model_.FreeRecord(Entry.first);
  }
}

// Looks the handle up by address without reading through it, so a null or unknown handle gives
// null instead of a bad access.
EventSystem::EventRecord *EventSystem::Find(EFI_EVENT Event) const {
  if (Event == nullptr) {
    return nullptr;
  }
  auto It = Events_.find(Event);
  return It == Events_.end() ? nullptr : It->second.get();
}

bool EventSystem::IsEvent(EFI_EVENT Event) const {
  return Find(Event) != nullptr;
}

// Changes the level without dispatching anything; pending work waits for RestoreTpl. The returned
// level is what the caller must hand back there.
EFI_TPL EventSystem::RaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL Old = CurrentTpl_;
  if (NewTpl < Old) {
    Model_.ReportRunFailure("RaiseTPL(" + std::to_string(NewTpl) + ") below the current TPL " +
                            std::to_string(Old));
  }
  if (NewTpl > TPL_HIGH_LEVEL) {
    Model_.ReportRunFailure("RaiseTPL(" + std::to_string(NewTpl) + ") above TPL_HIGH_LEVEL");
    NewTpl = TPL_HIGH_LEVEL;
  }
  CurrentTpl_ = NewTpl;
  return Old;
}

void EventSystem::RestoreTpl(EFI_TPL OldTpl) {
  if (OldTpl > CurrentTpl_) {
    Model_.ReportRunFailure("RestoreTPL(" + std::to_string(OldTpl) + ") above the current TPL " +
                            std::to_string(CurrentTpl_));
  }
  // Everything pending above the level being restored runs now, highest TPL first; each notify
  // runs at its own TPL, so one that signals a higher-TPL event sees it dispatched at once.
  while (!Stopped_) {
    auto Highest = Pending_.rbegin();
    // Emptied queues stay in the map, so they have to be skipped.
    while (Highest != Pending_.rend() && Highest->second.empty()) {
      ++Highest;
    }
    // Work at the restored level itself stays queued: with entries at TPL 8 and 16, restoring to 8
    // runs only the one at 16.
    if (Highest == Pending_.rend() || Highest->first <= OldTpl) {
      break;
    }
    EFI_TPL Level = Highest->first;
    std::vector<EventRecord *> &Queue = Highest->second;
    EventRecord *Record = Queue.front();
    // The entry is removed and its flags are cleared before the call, so the function can signal
    // its own event again and be queued anew.
    Queue.erase(Queue.begin());
    Record->Queued = false;
    if ((Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
      // Without this reset, SignalRecord would ignore every later signal. A wait event keeps its
      // state, which CheckEvent reads.
      Record->Signaled = false;
    }
    CurrentTpl_ = Level;
    EFI_EVENT_NOTIFY Notify = Record->Notify;
    Notify(Record->Handle, Record->Context);
    // The notify function may have closed its own event: Record is not touched again.
    if (CurrentTpl_ != Level) {
      Model_.ReportRunFailure("a notify function returned at TPL " + std::to_string(CurrentTpl_) +
                              " instead of " + std::to_string(Level));
    }
  }
  CurrentTpl_ = OldTpl;
}

// Raising first gives RestoreTpl a drop to work on, so it runs everything queued above the level
// that was current.
void EventSystem::DispatchPending() {
  EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
  RestoreTpl(Old);
}

void EventSystem::QueueNotify(EventRecord *Record) {
  if (Record->Queued || Record->Notify == nullptr) {
    return;
  }
  Record->Queued = true;
  Pending_[Record->NotifyTpl].push_back(Record);
}

void EventSystem::SignalRecord(EventRecord *Record) {
  // Signals arriving before the event is dispatched or checked merge into one, so the notify
  // function runs once for them.
  if (Record->Signaled) {
    return;
  }
  Record->Signaled = true;
  if ((Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
    QueueNotify(Record);
  }
}

EFI_STATUS EventSystem::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const void *NotifyContext, const EFI_GUID *EventGroup,
                                    EFI_EVENT *Event) {
  if (Event == nullptr || !ValidType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID *Group = EventGroup;
  if (Type == kSignalExitBootServices || Type == kSignalVirtualAddressChange) {
    // These two types name their group themselves; CreateEventEx may not add another.
    if (EventGroup != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Group = Type == kSignalExitBootServices ? &kEfiEventGroupExitBootServicesGuid
                                            : &kEfiEventGroupVirtualAddressChangeGuid;
  }
  // The exit-boot-services and address-change types contain the notify-signal bit, so they need a
  // function and a TPL strictly between the two limits as well.
  if ((Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0) {
    if (NotifyFunction == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  EFI_EVENT Handle = Model_.AllocateRecord(16);
  if (Handle == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Eleven characters and the terminator take 12 of the 16 bytes. The handle is just this record's
  // address; the real state lives in EventRecord.
  std::memcpy(Handle, "model event", 12);
  auto Record = std::make_unique<EventRecord>();
  Record->Handle = Handle;
  Record->Type = Type;
  // For an event without a notify bit, the function, TPL and context passed in are ignored.
  if ((Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0) {
    Record->NotifyTpl = NotifyTpl;
    Record->Notify = NotifyFunction;
    Record->Context = const_cast<void *>(NotifyContext);
  }
  if (Group != nullptr) {
    Record->HasGroup = true;
    Record->Group = *Group;
  }
  Record->ModelOwned = Model_.InInternalWork();
  Record->Serial = NextSerial_++;
  Events_.emplace(Handle, std::move(Record));
  *Event = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::CloseEvent(EFI_EVENT Event) {
  EventRecord *Record = Find(Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Events created during internal work, or marked later, can be closed only during internal work.
  if (Record->ModelOwned && !Model_.InInternalWork()) {
    Model_.ReportRunFailure("CloseEvent of an event the firmware owns");
    return EFI_INVALID_PARAMETER;
  }
  // A pointer left in the queue would make RestoreTpl use a destroyed record.
  if (Record->Queued) {
    std::vector<EventRecord *> &Queue = Pending_[Record->NotifyTpl];
    for (auto It = Queue.begin(); It != Queue.end(); ++It) {
      if (*It == Record) {
        Queue.erase(It);
        break;
      }
    }
  }
  Disarm(Record);
  Model_.Protocols().ForgetEvent(Event);
  // Record is destroyed here; only the handle value is used afterwards.
  Events_.erase(Event);
  Model_.FreeRecord(Event);
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::SignalEvent(EFI_EVENT Event) {
  EventRecord *Record = Find(Event);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // At the highest level nothing runs while members are being queued, so the restore below sees
  // the whole group and starts with the highest TPL.
  EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
  if (Record->HasGroup) {
    // Signalling any member signals the whole group, in creation order.
    EFI_GUID Group = Record->Group;
    SignalGroupLocked(Group);
  } else {
    SignalRecord(Record);
  }
  RestoreTpl(Old);
  return EFI_SUCCESS;
}

void EventSystem::SignalGroupLocked(const EFI_GUID &Group) {
  // Raw pointers are good for the length of this method because SignalRecord only queues and runs
  // no notify function that could close a member.
  std::vector<EventRecord *> Members;
  for (auto &Entry : Events_) {
    if (Entry.second->HasGroup && GuidEqual(Entry.second->Group, Group)) {
      Members.push_back(Entry.second.get());
    }
  }
  std::sort(Members.begin(), Members.end(),
            [](const EventRecord *A, const EventRecord *B) { return A->Serial < B->Serial; });
  for (EventRecord *Member : Members) {
    SignalRecord(Member);
  }
}

void EventSystem::SignalGroup(const EFI_GUID &Group) {
  EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
  SignalGroupLocked(Group);
  RestoreTpl(Old);
}

EFI_STATUS EventSystem::CheckEvent(EFI_EVENT Event) {
  EventRecord *Record = Find(Event);
  // Notify-signal events cannot be polled, since dispatching them clears their signaled state.
  if (Record == nullptr || (Record->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Record->Signaled && (Record->Type & EVT_NOTIFY_WAIT) != 0) {
    // A wait event's notify function runs (at its TPL) to give it a chance to signal itself.
    EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
    // If the caller already runs at or above the event's TPL, the function stays queued and the
    // event is reported as not ready for now.
    QueueNotify(Record);
    RestoreTpl(Old);
    // The notify function may have closed the event, so the old pointer cannot be trusted.
    Record = Find(Event);
    if (Record == nullptr) {
      return EFI_NOT_READY;
    }
  }
  if (Record->Signaled) {
    // A successful check consumes the signal; the next one needs a new signal.
    Record->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EventSystem::WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Events, UINTN *Index) {
  if (NumberOfEvents == 0 || Events == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (CurrentTpl_ != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  UINT64 Start = NowNs_;
  for (;;) {
    for (UINTN I = 0; I < NumberOfEvents; I++) {
      EFI_STATUS Status = CheckEvent(Events[I]);
      // Any answer but not-ready ends the wait, so an invalid event also returns, with Index
      // naming it.
      if (Status != EFI_NOT_READY) {
        *Index = I;
        return Status;
      }
    }
    // Progress from the handler means the events are checked again before the clock is moved.
    if (IdleHandler_ && IdleHandler_()) {
      continue;
    }
    UINT64 Next = NextTimerDueNs();
    // The limit is tested before jumping: with the default of 24 hours, a next timer due 25 hours
    // after the start ends the wait at once.
    if (Stopped_ || Next == std::numeric_limits<UINT64>::max() || Next - Start > WaitLimitNs_) {
      const char *Why = Next == std::numeric_limits<UINT64>::max()
                            ? "WaitForEvent with nothing that could ever signal the events"
                            : "WaitForEvent waited longer than the wait limit";
      // AbortRun comes back only when no image is running; otherwise it unwinds the run from here.
      if (!Model_.AbortRun(Why)) {
        return EFI_NOT_READY;
      }
    }
    AdvanceTime(Next > NowNs_ ? Next - NowNs_ : 0);
  }
}

EFI_STATUS EventSystem::SetTimer(EFI_EVENT Event, UINT32 Type, UINT64 TriggerTime) {
  EventRecord *Record = Find(Event);
  if (Record == nullptr || (Record->Type & EVT_TIMER) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  switch (Type) {
    case TimerCancel:
      Disarm(Record);
      return EFI_SUCCESS;
    case TimerPeriodic:
    case TimerRelative:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  UINT64 Delay = TicksToNs(TriggerTime);
  // Clears an earlier period, so a periodic timer set again as relative fires once.
  Record->PeriodNs = 0;
  if (Type == TimerPeriodic) {
    // A relative delay of 0 stays 0 instead: it is due now, but fires on the next AdvanceTime, not
    // inside this call.
    Record->PeriodNs = Delay == 0 ? kTickNs : Delay;
    Delay = Record->PeriodNs;
  }
  Arm(Record, SaturatingAdd(NowNs_, Delay));
  return EFI_SUCCESS;
}

UINT64 EventSystem::NextTimerDueNs() const {
  return Timers_.empty() ? std::numeric_limits<UINT64>::max() : std::get<0>(*Timers_.begin());
}

void EventSystem::FireDueTimers(UINT64 UpTo) {
  // Earliest due first; timers due at the same time in the order they were armed.
  while (!Stopped_ && !Timers_.empty() && std::get<0>(*Timers_.begin()) <= UpTo) {
    EventRecord *Due = std::get<2>(*Timers_.begin());
    // The clock stops at each due time so that the function sees that time, and it never moves
    // back if an earlier function already advanced it.
    if (Due->DueNs > NowNs_) {
      NowNs_ = Due->DueNs;
    }
    if (Due->PeriodNs != 0) {
      // Re-arming comes before the signal because the function may close the event. Counting from
      // DueNs avoids drift: a 10 ms period armed at 0 and advanced to 35 ms fires at 10, 20 and
      // 30.
      Arm(Due, SaturatingAdd(Due->DueNs, Due->PeriodNs));
    } else {
      Disarm(Due);
    }
    EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
    SignalRecord(Due);
    RestoreTpl(Old);
  }
}

void EventSystem::AdvanceTime(UINT64 Nanoseconds) {
  UINT64 Target = SaturatingAdd(NowNs_, Nanoseconds);
  FireDueTimers(Target);
  // A notify function may have advanced the clock past Target itself.
  if (Target > NowNs_) {
    NowNs_ = Target;
  }
}

size_t EventSystem::OpenEventCount() const {
  size_t Count = 0;
  for (auto &Entry : Events_) {
    if (!Entry.second->ModelOwned) {
      Count++;
    }
  }
  return Count;
}

void EventSystem::MarkModelOwned(EFI_EVENT Event) {
  if (EventRecord *Record = Find(Event)) {
    Record->ModelOwned = true;
  }
}

void EventSystem::NoteUnreadyPoll() {
  if (BusyPollLimit_ == 0 || Stopped_) {
    return;
  }
  // Any movement of the clock restarts the count, so only polls at a standstill add up.
  if (PollClock_ != NowNs_) {
    PollClock_ = NowNs_;
    UnreadyPolls_ = 0;
  }
  // With a limit of 3, the first two polls return here and the third goes on.
  if (++UnreadyPolls_ < BusyPollLimit_) {
    return;
  }
  UnreadyPolls_ = 0;
  if (IdleHandler_ && IdleHandler_()) {
    return;
  }
  AdvanceTime(kTickNs);
}

// A function shared by several events appears once for each of them.
std::vector<void *> EventSystem::NotifyFunctions() const {
  std::vector<void *> Functions;
  for (auto &Entry : Events_) {
    if (Entry.second->Notify != nullptr) {
      Functions.push_back(reinterpret_cast<void *>(Entry.second->Notify));
    }
  }
  return Functions;
}
