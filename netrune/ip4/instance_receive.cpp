// Receive and Poll: a receive token taken into the instance's map and served from what is
// queued, and the application's own poll of the managed network. Relies on the token map and
// the delivery's draining of queued datagrams.
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "netrune/ip4/delivery.h"
#include "netrune/ip4/instance.h"
#include "netrune/netlib/deferred.h"

EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_PROTOCOL_INSTANCE *Instance = IP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  if (Instance->InstanceState != IP4_INSTANCE_CONFIGURED) {
    return EFI_NOT_STARTED;
  }
  if (Ip4TokenPending(&Instance->ReceiveTokens, Token)) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = NetItemMapAdd(&Instance->ReceiveTokens, Token, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The token is kept even when nothing can be handed over now: a later delivery serves it.
  Status = Ip4InstanceDrainReceived(Instance);
  NetDispatchDeferred();
  return Status;
}

EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_PROTOCOL_INSTANCE *Instance = IP4_INSTANCE_FROM_PROTOCOL(This);
  // A destroying instance may still poll: its consumer may wait for tokens while it stops.
  if (Instance->InstanceState == IP4_INSTANCE_UNCONFIGURED) {
    return EFI_NOT_STARTED;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Instance->OwnerService->ManagedNetwork;
  return Mnp->Poll(Mnp);
}
