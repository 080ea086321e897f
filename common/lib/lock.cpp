// EFI_LOCK and TplGuard (see lock.h). The TPL is the only protection there is: boot-services
// code runs on one processor, and raising the TPL keeps notify functions out.
#include "common/lib/lock.h"

#include "common/debug/debug.h"
#include "common/lib/globals.h"

EFI_LOCK *EfiInitializeLock(EFI_LOCK *Lock, EFI_TPL Priority) {
  Lock->Tpl = Priority;
  Lock->OwnerTpl = TPL_APPLICATION;
  Lock->Lock = EfiLockReleased;
  return Lock;
}

VOID EfiAcquireLock(EFI_LOCK *Lock) {
  ASSERT(Lock->Lock == EfiLockReleased);
  Lock->OwnerTpl = gBS->RaiseTPL(Lock->Tpl);
  Lock->Lock = EfiLockAcquired;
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

VOID EfiReleaseLock(EFI_LOCK *Lock) {
  ASSERT(Lock->Lock == EfiLockAcquired);
  if (Lock->Lock != EfiLockAcquired) {
    return;
  }
  EFI_TPL Tpl = Lock->OwnerTpl;
  Lock->Lock = EfiLockReleased;
  gBS->RestoreTPL(Tpl);
}

TplGuard::TplGuard(EFI_TPL NewTpl) : OldTpl(gBS->RaiseTPL(NewTpl)) {}

TplGuard::~TplGuard() {
  gBS->RestoreTPL(OldTpl);
}
