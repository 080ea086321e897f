// The timer probe of NetProbe (timer_probe.h): a 10 ms periodic timer at TPL_CALLBACK whose
// notify function counts, and three ways of spending 100 ms. Relies on boot services and
// ConsolePrint.
#include "tests/target/net_probe/timer_probe.h"

#include "common/lib/globals.h"
#include "common/print/print.h"

namespace {

const UINT64 kTimerPeriod = 100000;  // 10 ms in 100 ns units
// Stall takes microseconds, SetTimer 100 ns units: 100 ms here against a 10 ms period gives about
// 10 notifies per run when none are lost.
const UINTN kWaitMicroseconds = 100000;
const UINTN kShortStall = 1000;

VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) {
  volatile UINTN *Count = (volatile UINTN *)Context;
  *Count = *Count + 1;
}

}  // namespace

VOID ShowTimerBehaviour() {
  // Volatile because the notify function changes it between reads. It lives on this stack frame,
  // so the timer must be closed before every return.
  volatile UINTN Notifies = 0;
  EFI_EVENT Timer = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify,
                                       (VOID *)&Notifies, &Timer);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: timer probe: CreateEvent %r\r\n", Status);
    return;
  }
  // Never signalled: it only gives CheckEvent something to ask about, since the timer's own
  // notify-signal event would be refused.
  EFI_EVENT Idle = nullptr;
  Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &Idle);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: timer probe: CreateEvent %r\r\n", Status);
    gBS->CloseEvent(Timer);
    return;
  }
  Status = gBS->SetTimer(Timer, TimerPeriodic, kTimerPeriod);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: timer probe: SetTimer %r\r\n", Status);
  } else {
    UINTN Start = Notifies;
    gBS->Stall(kWaitMicroseconds);
    UINTN InOneStall = Notifies - Start;

    Start = Notifies;
    for (UINTN Waited = 0; Waited < kWaitMicroseconds; Waited += kShortStall) {
      gBS->Stall(kShortStall);
    }
    UINTN InShortStalls = Notifies - Start;

    Start = Notifies;
    for (UINTN Waited = 0; Waited < kWaitMicroseconds; Waited += kShortStall) {
      // The answer is ignored; the call itself is what differs from the loop above, showing
      // whether entering a boot service lets more notifies run.
      gBS->CheckEvent(Idle);
      gBS->Stall(kShortStall);
    }
    UINTN WithCheckEvent = Notifies - Start;

    Start = Notifies;
    // TPL_NOTIFY is above the timer's TPL_CALLBACK, so CountNotify is held back until RestoreTPL.
    EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
    gBS->Stall(kWaitMicroseconds);
    // Read before the level drops, to keep the two counts apart. With Notifies at 30 before and
    // during the stall and 31 after RestoreTPL, Raised is 0 and AfterRestore is 31 - 30 - 0 = 1.
    UINTN Raised = Notifies - Start;
    gBS->RestoreTPL(Old);
    UINTN AfterRestore = Notifies - Start - Raised;

    ConsolePrint(
        u"NetProbe: 10 ms timer notifies in 100 ms: one Stall %d, short Stalls %d, "
        u"short Stalls with CheckEvent %d, one Stall at TPL_NOTIFY %d (then %d on "
        u"RestoreTPL)\r\n",
        InOneStall, InShortStalls, WithCheckEvent, Raised, AfterRestore);
    gBS->SetTimer(Timer, TimerCancel, 0);
  }
  gBS->CloseEvent(Idle);
  gBS->CloseEvent(Timer);
}
