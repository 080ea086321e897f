// The ARP driver binding (Supported, Start, Stop) and service binding (CreateChild,
// DestroyChild): the per-controller service over its own MNP child, set up and torn down in
// reverse order. Relies on boot services, the MNP service binding and arp_cache.cpp.
#include "platform/drivers/arp_driver.h"

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/drivers/arp_records.h"
#include "uefi/protocol/managed_network.h"

namespace {

// Binds ARP to controllers that carry the MNP service binding and manages how long each binding
// lives. ArpDriverInstall publishes mArpBinding. ArpStart then builds one service per controller,
// starts its receive and tick, publishes the service binding last and links the service on
// mArpServices. Consumers reach that service through ArpCreateChild and ArpDestroyChild, which
// recover it from the embedded ServiceBinding. ArpStop goes the other way: children, service
// binding, list link, then ServiceRelease. Services and children are linked and unlinked at
// TPL_CALLBACK, the level of the receive and tick handlers, and the list head is valid only after
// ArpDriverInstall has run.
EFI_DRIVER_BINDING_PROTOCOL mArpBinding;
BOOLEAN mArpInstalled;
LIST_ENTRY mArpServices;

// Accepts either handle, because ArpStop may be given the controller or the MNP child. A caller
// that means only the controller must compare ControllerHandle itself, as ArpGetDropCounters does.
ARP_SERVICE *ServiceOfHandle(EFI_HANDLE Handle) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &mArpServices) {
    ARP_SERVICE *Service = CR(Link, ARP_SERVICE, Link, ARP_SERVICE_SIGNATURE);
    if (Service->ControllerHandle == Handle || Service->MnpChildHandle == Handle) {
      return Service;
    }
  }
  return nullptr;
}

// Publishes a new instance on *ChildHandle, ties it to the MNP child, and links it to the service
// only when both steps have worked. A failure undoes the finished steps through the labels at the
// end, so a half-made child never reaches the Children list.
EFI_STATUS EFIAPI ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = CR(This, ARP_SERVICE, ServiceBinding, ARP_SERVICE_SIGNATURE);
  // CancelTokens sets this flag, so no child can join a service whose teardown has begun.
  if (Service->Stopping) {
    return EFI_DEVICE_ERROR;
  }
  ARP_INSTANCE *Instance = (ARP_INSTANCE *)AllocateZeroPool(sizeof(ARP_INSTANCE));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = ARP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  // Each child carries its own copy of the protocol inside the instance; that is what lets the
  // members get from This back to their ARP_INSTANCE.
  CopyMem(&Instance->Protocol, &gArpProtocolTemplate, sizeof(EFI_ARP_PROTOCOL));
  // Declared ahead of the first goto, since C++ forbids a jump past an initialised variable into
  // its scope. The pointer itself is not used: the open matters only for the relationship it
  // records.
  VOID *Mnp = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(ChildHandle, &kEfiArpProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    goto OnErrorFreeInstance;
  }
  Instance->Handle = *ChildHandle;
  // The child depends on the service's MNP child, as the driver model sees it.
  Status = gBS->OpenProtocol(Service->MnpChildHandle, &kEfiManagedNetworkProtocolGuid, &Mnp,
                             Service->DriverBindingHandle, Instance->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    goto OnErrorUninstall;
  }
  {
    // The inner block ends the raised TPL before the return and also keeps Guard out of the scope
    // that the gotos jump into.
    TplGuard Guard(TPL_CALLBACK);
    InsertTailList(&Service->Children, &Instance->Link);
    Service->ChildCount++;
  }
  return EFI_SUCCESS;

OnErrorUninstall:
  gBS->UninstallProtocolInterface(Instance->Handle, &kEfiArpProtocolGuid, &Instance->Protocol);
OnErrorFreeInstance:
  FreePool(Instance);
  return Status;
}

// Takes the child off its handle first and frees it last, so a refused uninstall can still be
// rolled back to a working child. A handle without the ARP protocol gives EFI_UNSUPPORTED, which
// ArpStop does not count as a failure; a child of another service gives EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = CR(This, ARP_SERVICE, ServiceBinding, ARP_SERVICE_SIGNATURE);
  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ChildHandle, &kEfiArpProtocolGuid, (VOID **)&Arp,
                        Service->DriverBindingHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  ARP_INSTANCE *Instance = CR(Arp, ARP_INSTANCE, Protocol, ARP_INSTANCE_SIGNATURE);
  if (Instance->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  // Uninstalling the protocol below can make a consumer stop and call DestroyChild for this same
  // child. That nested call reports success and leaves the work to the outer one, so the instance
  // is not freed twice.
  if (Instance->Destroying) {
    return EFI_SUCCESS;
  }
  Instance->Destroying = TRUE;
  gBS->CloseProtocol(Service->MnpChildHandle, &kEfiManagedNetworkProtocolGuid,
                     Service->DriverBindingHandle, ChildHandle);
  // At the caller's TPL: the consumers of the child are asked to let go here.
  Status = gBS->UninstallProtocolInterface(ChildHandle, &kEfiArpProtocolGuid, &Instance->Protocol);
  if (EFI_ERROR(Status)) {
    // The protocol is still installed, so the link to the MNP child is opened again and Destroying
    // cleared. The instance was neither unlinked nor forgotten, and a later call can try again.
    VOID *Mnp = nullptr;
    gBS->OpenProtocol(Service->MnpChildHandle, &kEfiManagedNetworkProtocolGuid, &Mnp,
                      Service->DriverBindingHandle, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroying = FALSE;
    return Status;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    // Waiters and resolutions hold pointers to the instance, so they are detached or handed to
    // another owner before it is freed. Consumers' events are signalled here, and the dispatch
    // below runs the deferred work those signals queue.
    ArpInstanceForget(Instance);
    RemoveEntryList(&Instance->Link);
    Service->ChildCount--;
    ArpDispatchDeferred(Service);
  }
  FreePool(Instance);
  return EFI_SUCCESS;
}

// The undos of Start's steps, each written once: Start's ladder calls them in reverse on a
// failure, ServiceRelease in the same order when the service stops.

// Ends every MNP token of the child (the receive and each frame still out) and forgets the
// frames. The tokens' handlers may run inside the Cancel and free their frames' records, so
// the list is not walked meanwhile; completions the MNP delivered whose handlers have not run
// yet (the caller's TPL holds them back) are done here.
VOID CancelTokens(ARP_SERVICE *Service) {
  // Set before Cancel, so handlers that run inside the Cancel already see the service as stopping.
  // The null token in the next call stands for every outstanding token.
  Service->Stopping = TRUE;
  Service->Mnp->Cancel(Service->Mnp, nullptr);
  while (!IsListEmpty(&Service->InFlight)) {
    // The head is read afresh on each pass, because the record just handled has been freed.
    ARP_TX *Tx = CR(GetFirstNode(&Service->InFlight), ARP_TX, Link, ARP_TX_SIGNATURE);
    RemoveEntryList(&Tx->Link);
    // Closing the event also drops a notification still queued for it, so no handler can run later
    // on the freed record. The event must therefore go before the record.
    gBS->CloseEvent(Tx->Token.Event);
    FreePool(Tx);
  }
}

VOID CloseTick(ARP_SERVICE *Service) {
  gBS->SetTimer(Service->Tick, TimerCancel, 0);
  gBS->CloseEvent(Service->Tick);
  Service->Tick = nullptr;
}

// A received frame whose handler has not run goes back to the MNP with the token's event.
VOID CloseReceiveToken(ARP_SERVICE *Service) {
  // When Start fails before a receive was posted, the zeroed service has a null RxData, so nothing
  // is recycled and only the event is closed.
  if (Service->RxToken.Status != EFI_NOT_READY && Service->RxToken.Packet.RxData != nullptr) {
    gBS->SignalEvent(Service->RxToken.Packet.RxData->RecycleEvent);
  }
  gBS->CloseEvent(Service->RxToken.Event);
  Service->RxToken.Event = nullptr;
}

// Must come before DestroyMnpChild: while the protocol is still open BY_DRIVER, taking it off the
// MNP child would make the firmware disconnect this driver and re-enter ArpStop.
VOID CloseMnp(ARP_SERVICE *Service) {
  gBS->CloseProtocol(Service->MnpChildHandle, &kEfiManagedNetworkProtocolGuid,
                     Service->DriverBindingHandle, Service->ControllerHandle);
  Service->Mnp = nullptr;
}

// Looks the MNP service binding up again instead of keeping the pointer from Start. If the
// controller no longer carries it, there is nobody to give the child back to and only the handle
// is forgotten.
VOID DestroyMnpChild(ARP_SERVICE *Service) {
  EFI_SERVICE_BINDING_PROTOCOL *Mnpsb = nullptr;
  if (!EFI_ERROR(gBS->OpenProtocol(Service->ControllerHandle,
                                   &kEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&Mnpsb,
                                   Service->DriverBindingHandle, Service->ControllerHandle,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    Mnpsb->DestroyChild(Mnpsb, Service->MnpChildHandle);
  }
  Service->MnpChildHandle = nullptr;
}

// Gives back everything a running service holds, in the reverse of Start's order, then what
// it gathered while it ran (the cache, resolutions still waiting).
VOID ServiceRelease(ARP_SERVICE *Service) {
  // The caller must already have uninstalled the service binding and unlinked the service, since
  // the memory is freed at the end. Tokens go first, while Mnp is still open for the Cancel.
  CancelTokens(Service);
  CloseTick(Service);
  CloseReceiveToken(Service);
  CloseMnp(Service);
  DestroyMnpChild(Service);
  ArpFreeCache(Service);
  while (!IsListEmpty(&Service->Pending)) {
    ARP_PENDING *Pending =
        CR(GetFirstNode(&Service->Pending), ARP_PENDING, Link, ARP_PENDING_SIGNATURE);
    // A null hardware address ends the resolution as a failure. The loop relies on the call taking
    // the resolution off the list.
    ArpCompletePending(Service, Pending, nullptr);
  }
  FreePool(Service);
}

// The two tests ask only whether a protocol is present and leave nothing open. Finding our own
// service binding means the controller is already bound; otherwise the presence of the MNP service
// binding decides.
EFI_STATUS EFIAPI ArpSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *) {
  if (This == nullptr || Controller == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &kEfiArpServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(Controller, &kEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                           This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Each step that acquires something has a label that undoes it, and a failure jumps to the label
// of the last step that succeeded, falling through the older ones. For example, a failed tick
// event closes the receive event, closes and destroys the MNP child and frees the service. A new
// step needs its undo at the matching place here and in ServiceRelease.
EFI_STATUS EFIAPI ArpStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // Checked again because the MNP service binding is opened with GET_PROTOCOL, which does not keep
  // a second Start out; the test for our own service binding does.
  EFI_STATUS Status = ArpSupported(This, Controller, RemainingDevicePath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ARP_SERVICE *Service = (ARP_SERVICE *)AllocateZeroPool(sizeof(ARP_SERVICE));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = ARP_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = ArpCreateChild;
  Service->ServiceBinding.DestroyChild = ArpDestroyChild;
  Service->ControllerHandle = Controller;
  Service->DriverBindingHandle = This->DriverBindingHandle;
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->Cache);
  InitializeListHead(&Service->Pending);
  InitializeListHead(&Service->InFlight);
  // Optional: without it the consumers' deferred work waits for their own dispatch.
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiDpcProtocolGuid, nullptr, (VOID **)&Service->Dpc))) {
    Service->Dpc = nullptr;
  }

  EFI_SERVICE_BINDING_PROTOCOL *Mnpsb = nullptr;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  Status =
      gBS->OpenProtocol(Controller, &kEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&Mnpsb,
                        Service->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    goto OnErrorFreeService;
  }
  Status = Mnpsb->CreateChild(Mnpsb, &Service->MnpChildHandle);
  if (EFI_ERROR(Status)) {
    goto OnErrorFreeService;
  }
  // BY_DRIVER records this driver as the user of the MNP child, so the firmware calls ArpStop when
  // that protocol is taken away.
  Status = gBS->OpenProtocol(Service->MnpChildHandle, &kEfiManagedNetworkProtocolGuid,
                             (VOID **)&Service->Mnp, Service->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    goto OnErrorDestroyMnpChild;
  }
  // Fields not set below stay zero, which leaves multicast and promiscuous receive off.
  ZeroMem(&Config, sizeof(Config));
  Config.ProtocolTypeFilter = ETHERNET_TYPE_ARP;
  Config.EnableUnicastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  Config.FlushQueuesOnReset = TRUE;
  Status = Service->Mnp->Configure(Service->Mnp, &Config);
  if (EFI_ERROR(Status)) {
    goto OnErrorCloseMnp;
  }
  Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Service->SnpMode);
  if (Status == EFI_NOT_STARTED) {
    Status = EFI_SUCCESS;
  }
  // Every hardware address copy in the protocol members uses HwAddressSize as its length, so it is
  // bounded once here. It also covers the tolerated EFI_NOT_STARTED: had the call left SnpMode
  // untouched, its size would still be 0 and the controller would be refused.
  if (!EFI_ERROR(Status) &&
      (Service->SnpMode.HwAddressSize == 0 || Service->SnpMode.HwAddressSize > ARP_MAX_HW_LENGTH)) {
    Status = EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(Status)) {
    goto OnErrorCloseMnp;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpReceiveNotify, Service,
                            &Service->RxToken.Event);
  if (EFI_ERROR(Status)) {
    goto OnErrorCloseMnp;
  }
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpTickNotify, Service,
                            &Service->Tick);
  if (EFI_ERROR(Status)) {
    goto OnErrorCloseReceiveToken;
  }
  Status = gBS->SetTimer(Service->Tick, TimerPeriodic, ARP_TICK);
  if (EFI_ERROR(Status)) {
    goto OnErrorCloseTick;
  }
  Status = ArpPostReceive(Service);
  if (EFI_ERROR(Status)) {
    goto OnErrorCloseTick;
  }
  // Published last, because a consumer may call CreateChild as soon as the binding appears, and by
  // then the MNP child, the tick and the receive must be working.
  Status =
      gBS->InstallProtocolInterface(&Service->ControllerHandle, &kEfiArpServiceBindingProtocolGuid,
                                    EFI_NATIVE_INTERFACE, &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    goto OnErrorCancelTokens;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    InsertTailList(&mArpServices, &Service->Link);
  }
  return EFI_SUCCESS;

OnErrorCancelTokens:
  CancelTokens(Service);
OnErrorCloseTick:
  CloseTick(Service);
OnErrorCloseReceiveToken:
  CloseReceiveToken(Service);
OnErrorCloseMnp:
  CloseMnp(Service);
OnErrorDestroyMnpChild:
  DestroyMnpChild(Service);
OnErrorFreeService:
  FreePool(Service);
  return Status;
}

// Works in two modes. With a list of children it destroys just those and keeps the service; with a
// count of 0 it destroys whatever children remain and then the service itself.
EFI_STATUS EFIAPI ArpStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                          UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  if (This == nullptr || Controller == nullptr ||
      (NumberOfChildren != 0 && ChildHandleBuffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Reached with the controller, or with our MNP child when the MNP takes it away.
  ARP_SERVICE *Service = ServiceOfHandle(Controller);
  if (Service == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  if (NumberOfChildren != 0) {
    BOOLEAN Failed = FALSE;
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      EFI_STATUS Status = ArpDestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      // One failure does not end the loop: if the second of three children fails, the third is
      // still tried and the result is EFI_DEVICE_ERROR. EFI_UNSUPPORTED is passed over, as that
      // handle no longer carries an ARP protocol.
      if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
        Failed = TRUE;
      }
    }
    return Failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  if (Service->Stopping) {
    return EFI_SUCCESS;
  }
  while (!IsListEmpty(&Service->Children)) {
    ARP_INSTANCE *Instance =
        CR(GetFirstNode(&Service->Children), ARP_INSTANCE, Link, ARP_INSTANCE_SIGNATURE);
    // Leaving here keeps the service published, linked and running with its remaining children, so
    // Stop can be called again.
    if (EFI_ERROR(ArpDestroyChild(&Service->ServiceBinding, Instance->Handle))) {
      return EFI_DEVICE_ERROR;
    }
  }
  // Uninstalled before anything is released, so a refusal returns with the service still whole.
  EFI_STATUS Status = gBS->UninstallProtocolInterface(
      Service->ControllerHandle, &kEfiArpServiceBindingProtocolGuid, &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    RemoveEntryList(&Service->Link);
  }
  ServiceRelease(Service);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ArpDriverInstall(EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle) {
  if (DriverBindingHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mArpInstalled) {
    return EFI_ALREADY_STARTED;
  }
  InitializeListHead(&mArpServices);
  mArpBinding.Supported = ArpSupported;
  mArpBinding.Start = ArpStart;
  mArpBinding.Stop = ArpStop;
  mArpBinding.Version = ARP_DRIVER_VERSION;
  mArpBinding.ImageHandle = ImageHandle;
  EFI_STATUS Status = gBS->InstallProtocolInterface(
      DriverBindingHandle, &kEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &mArpBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Known only now, since the install creates the handle when the caller passed none. ArpSupported
  // and ArpStart use it as the agent of their opens.
  mArpBinding.DriverBindingHandle = *DriverBindingHandle;
  mArpInstalled = TRUE;
  return EFI_SUCCESS;
}

// Each successful ArpStop unlinks its service, which is what moves the loop on. After an error the
// binding and mArpInstalled are unchanged, so the call can be repeated for the services that are
// left.
EFI_STATUS ArpDriverUninstall() {
  if (!mArpInstalled) {
    return EFI_NOT_STARTED;
  }
  while (!IsListEmpty(&mArpServices)) {
    ARP_SERVICE *Service =
        CR(GetFirstNode(&mArpServices), ARP_SERVICE, Link, ARP_SERVICE_SIGNATURE);
    EFI_STATUS Status = ArpStop(&mArpBinding, Service->ControllerHandle, 0, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  EFI_STATUS Status = gBS->UninstallProtocolInterface(mArpBinding.DriverBindingHandle,
                                                      &kEfiDriverBindingProtocolGuid, &mArpBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mArpInstalled = FALSE;
  return EFI_SUCCESS;
}

EFI_DRIVER_BINDING_PROTOCOL *ArpDriverBinding() {
  return mArpInstalled ? &mArpBinding : nullptr;
}

EFI_STATUS ArpGetDropCounters(EFI_HANDLE Controller, ARP_DROP_COUNTERS *Counters) {
  if (Controller == nullptr || Counters == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The list of services is set up when the driver is installed.
  if (!mArpInstalled) {
    return EFI_NOT_FOUND;
  }
  // Keeps the receive and tick handlers out while the service is looked up and its counters
  // copied, so the service cannot change under the copy.
  TplGuard Guard(TPL_CALLBACK);
  const ARP_SERVICE *Service = ServiceOfHandle(Controller);
  // The lookup also matches the MNP child handle, which is not a controller as far as this
  // function's callers are concerned.
  if (Service == nullptr || Service->ControllerHandle != Controller) {
    return EFI_NOT_FOUND;
  }
  CopyMem(Counters, &Service->Drops, sizeof(*Counters));
  return EFI_SUCCESS;
}
