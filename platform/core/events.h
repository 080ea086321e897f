// Task priority levels, events, event groups and timers on the model's virtual clock. Notify
// functions run at their own TPL, pending notifications are dispatched highest TPL first when
// the TPL drops, and timers fire only when the clock is advanced.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "uefi/system_table.h"

class FirmwareModel;

class EventSystem {
 public:
  // A periodic timer of period 0 fires once per tick of this length.
  static constexpr UINT64 kTickNs = 10000000ull;

  explicit EventSystem(FirmwareModel &Model);
  ~EventSystem();

  // ---- The services, with their UEFI semantics ----
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);
  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                         const void *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CheckEvent(EFI_EVENT Event);
  EFI_STATUS WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Events, UINTN *Index);
  // Type is the raw EFI_TIMER_DELAY (callers may pass anything).
  EFI_STATUS SetTimer(EFI_EVENT Event, UINT32 Type, UINT64 TriggerTime);

  // ---- For the rest of the model and for tests ----
  EFI_TPL CurrentTpl() const { return CurrentTpl_; }
  // Sets the TPL without dispatching (a run unwound past the code that would have restored it).
  void ForceTpl(EFI_TPL Tpl) { CurrentTpl_ = Tpl; }
  // The notify functions of every open event (to spot code that is about to be unmapped).
  std::vector<void *> NotifyFunctions() const;
  bool IsEvent(EFI_EVENT Event) const;
  // Signals every event of a group (the firmware's own group signals).
  void SignalGroup(const EFI_GUID &Group);
  UINT64 NowNs() const { return NowNs_; }
  void AdvanceTime(UINT64 Nanoseconds);
  // Due time of the earliest armed timer, or UINT64_MAX when none is armed.
  UINT64 NextTimerDueNs() const;
  // Dispatches notifications pending above the current TPL.
  void DispatchPending();
  // No more timer firing or dispatch once the boot services are gone.
  void StopAll() { Stopped_ = true; }

  // WaitForEvent with nothing ready first asks this handler (a front end polling real devices
  // or moving the clock from wall time); when it reports no progress, the clock jumps to the
  // next timer. A wait longer than the limit (virtual time) ends the run as a failure.
  void SetIdleHandler(std::function<bool()> Handler) { IdleHandler_ = std::move(Handler); }
  void SetWaitLimitNs(UINT64 Limit) { WaitLimitNs_ = Limit; }

  // Code that polls (CheckEvent until ready) would see time pass on real hardware. After this
  // many CheckEvent calls in a row that found nothing while the clock stood still, the idle
  // handler is asked, and without one (or when it reports no progress) the clock moves one tick.
  // 0 turns this off.
  void SetBusyPollLimit(UINT64 Polls) { BusyPollLimit_ = Polls; }
  // CheckEvent through the boot services calls this when it returns EFI_NOT_READY.
  void NoteUnreadyPoll();

  // Events still open that the model did not create itself.
  size_t OpenEventCount() const;
  // Marks an event as the model's own (not reported as a leak).
  void MarkModelOwned(EFI_EVENT Event);

  // Hooks of the protocol database: RegisterProtocolNotify ties an event to a registration.
  struct EventRecord;

 private:
  void QueueNotify(EventRecord *Record);
  void SignalRecord(EventRecord *Record);
  void SignalGroupLocked(const EFI_GUID &Group);
  void FireDueTimers(UINT64 UpTo);
  void Arm(EventRecord *Record, UINT64 DueNs);
  void Disarm(EventRecord *Record);
  EventRecord *Find(EFI_EVENT Event) const;

  FirmwareModel &Model_;
  EFI_TPL CurrentTpl_ = TPL_APPLICATION;
  UINT64 NowNs_ = 0;
  bool Stopped_ = false;
  UINT64 NextSerial_ = 1;
  std::map<EFI_EVENT, std::unique_ptr<EventRecord>> Events_;
  // Pending notifications per TPL, in signal order.
  std::map<EFI_TPL, std::vector<EventRecord *>> Pending_;
  // Armed timers by (due time, arming order).
  std::set<std::tuple<UINT64, UINT64, EventRecord *>> Timers_;
  std::function<bool()> IdleHandler_;
  UINT64 WaitLimitNs_ = 24ull * 3600 * 1000000000ull;
  UINT64 BusyPollLimit_ = 10000;
  UINT64 UnreadyPolls_ = 0;
  UINT64 PollClock_ = 0;
};
