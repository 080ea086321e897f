// The DPC wrapper (deferred.h). The module-wide pointer is zero until NetDeferredSetUp runs;
// calls made before that are refused rather than followed through a null pointer. Relies on
// the protocol lookup of common/lib/protocols.h.
#include "netrune/netlib/deferred.h"

#include "common/debug/debug.h"
#include "common/lib/protocols.h"

static EFI_DPC_PROTOCOL *mNetDpc = nullptr;

EFI_STATUS NetDeferredSetUp() {
  return LocateProtocolInterface(&kEfiDpcProtocolGuid, &mNetDpc);
}

EFI_STATUS NetQueueDeferred(EFI_TPL Tpl, EFI_DPC_PROCEDURE Procedure, VOID *Context) {
  ASSERT(mNetDpc != nullptr);
  if (mNetDpc == nullptr) {
    return EFI_NOT_READY;
  }
  return mNetDpc->QueueDpc(mNetDpc, Tpl, Procedure, Context);
}

EFI_STATUS NetDispatchDeferred() {
  ASSERT(mNetDpc != nullptr);
  if (mNetDpc == nullptr) {
    return EFI_NOT_READY;
  }
  return mNetDpc->DispatchDpc(mNetDpc);
}
