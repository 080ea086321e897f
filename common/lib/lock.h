// EFI_LOCK, a TPL-based lock for single-processor boot-services code, and TplGuard, a scoped
// raise/restore of the TPL. Relies on gBS (globals.h) and the assertions of common/debug.
#pragma once

#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "uefi/system_table.h"

enum EFI_LOCK_STATE { EfiLockUninitialized = 0, EfiLockReleased = 1, EfiLockAcquired = 2 };

struct EFI_LOCK {
  EFI_TPL Tpl;       // the level the lock raises to
  EFI_TPL OwnerTpl;  // the level to go back to on release
  EFI_LOCK_STATE Lock;
};

// For locks with static storage: EFI_LOCK gLock = EFI_INITIALIZE_LOCK_VARIABLE(TPL_NOTIFY);
#define EFI_INITIALIZE_LOCK_VARIABLE(Priority) \
  { (Priority), TPL_APPLICATION, EfiLockReleased }

// Prepares a released lock that raises to Priority. Returns Lock.
EFI_LOCK *EfiInitializeLock(EFI_LOCK *Lock, EFI_TPL Priority);

// Raises the TPL to the lock's level and marks it acquired. Acquiring a lock that is not
// released is a caller fault (debug assertion): on one processor it would never be freed.
// Inline, as is the release: a datagram takes and gives a lock on its way to an application.
inline VOID EfiAcquireLock(EFI_LOCK *Lock) {
  ASSERT(Lock->Lock == EfiLockReleased);
  Lock->OwnerTpl = gBS->RaiseTPL(Lock->Tpl);
  Lock->Lock = EfiLockAcquired;
}

// As EfiAcquireLock, but a lock already acquired is refused with EFI_ACCESS_DENIED and the
// TPL is left alone.
EFI_STATUS EfiAcquireLockOrFail(EFI_LOCK *Lock);

// Marks the lock released and restores the TPL it was acquired at. Releasing a lock that is
// not acquired is a caller fault (debug assertion) and changes nothing.
inline VOID EfiReleaseLock(EFI_LOCK *Lock) {
  ASSERT(Lock->Lock == EfiLockAcquired);
  if (Lock->Lock != EfiLockAcquired) {
    return;
  }
  EFI_TPL Tpl = Lock->OwnerTpl;
  Lock->Lock = EfiLockReleased;
  gBS->RestoreTPL(Tpl);
}

// Raises the TPL for the lifetime of the object and restores the previous level when it goes
// out of scope, so that every return path restores it exactly once.
class TplGuard {
 public:
  explicit TplGuard(EFI_TPL NewTpl);
  ~TplGuard();
  TplGuard(const TplGuard &) = delete;
  TplGuard &operator=(const TplGuard &) = delete;

  EFI_TPL PreviousTpl() const { return OldTpl; }

 private:
  EFI_TPL OldTpl;
};
