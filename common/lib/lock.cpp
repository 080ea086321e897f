// EFI_LOCK and TplGuard (see lock.h; acquiring and releasing are inline there). The TPL is the only
// protection there is: boot-services code runs on one processor, and raising the TPL keeps notify
// functions out.
#include "common/lib/lock.h"

#include "common/debug/debug.h"
#include "common/lib/globals.h"

EFI_LOCK *EfiInitializeLock(EFI_LOCK *Lock, EFI_TPL Priority) {
  Lock->Tpl = Priority;
  Lock->OwnerTpl = TPL_APPLICATION;
  Lock->Lock = EfiLockReleased;
  return Lock;
}

EFI_STATUS EfiAcquireLockOrFail(EFI_LOCK *Lock) {
  ASSERT(Lock->Lock != EfiLockUninitialized);
  if (Lock->Lock == EfiLockAcquired) {
    return EFI_ACCESS_DENIED;
  }
  Lock->OwnerTpl = gBS->RaiseTPL(Lock->Tpl);
  Lock->Lock = EfiLockAcquired;
  return EFI_SUCCESS;
}

TplGuard::TplGuard(EFI_TPL NewTpl) : OldTpl(gBS->RaiseTPL(NewTpl)) {}

TplGuard::~TplGuard() {
  gBS->RestoreTPL(OldTpl);
}
