// The managed network service of one controller: the service binding's CreateChild and
// DestroyChild, the card's state, the poll of the card and the timer that drives it, and the
// dispatch of the deferred procedures that completions queue. Relies on boot services and the
// DPC protocol.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/drivers/mnp_records.h"

namespace {

BOOLEAN IsEthernet(const EFI_SIMPLE_NETWORK_MODE *Mode) {
  return Mode->IfType == ETHERNET_IF_TYPE && Mode->MediaHeaderSize == ETHERNET_HEADER_SIZE &&
         Mode->HwAddressSize == ETHERNET_ADDRESS_SIZE;
}

// The background poll: the card looked at for every configured child that did not turn it off,
// then the queues of every configured child aged by one period.
VOID EFIAPI MnpPollTimerNotify(EFI_EVENT, VOID *Context) {
  MNP_SERVICE *Service = (MNP_SERVICE *)Context;
  ASSERT(Service->Signature == MNP_SERVICE_SIGNATURE);
  BOOLEAN Poll = FALSE;
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH(Entry, &Service->Children) {
    MNP_CHILD *Child = CR(Entry, MNP_CHILD, Link, MNP_CHILD_SIGNATURE);
    if (Child->Configured && !Child->Config.DisableBackgroundPolling) {
      Poll = TRUE;
    }
  }
  if (Poll) {
    MnpPollService(Service);
  }
  // Completions and delivery above may have removed children; walk again for the ageing.
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->Children) {
    MNP_CHILD *Child = CR(Entry, MNP_CHILD, Link, MNP_CHILD_SIGNATURE);
    if (Child->Configured) {
      MnpAgeReceived(Child, MNP_POLL_PERIOD_US);
      MnpAgeTransmits(Child, MNP_POLL_PERIOD_US);
    }
  }
  MnpDispatchDeferred(Service);
}

}  // namespace

EFI_STATUS MnpCreatePollTimer(MNP_SERVICE *Service) {
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                       MnpPollTimerNotify, Service, &Service->PollTimer);
  if (EFI_ERROR(Status)) {
    Service->PollTimer = nullptr;
  }
  return Status;
}

VOID MnpClosePollTimer(MNP_SERVICE *Service) {
  if (Service->PollTimer == nullptr) {
    return;
  }
  gBS->SetTimer(Service->PollTimer, TimerCancel, 0);
  gBS->CloseEvent(Service->PollTimer);
  Service->PollTimer = nullptr;
  Service->TimerArmed = FALSE;
}

EFI_STATUS MnpEnsureSnpReady(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    EFI_STATUS Status = Snp->Start(Snp);
    if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
      return EFI_DEVICE_ERROR;
    }
    Service->StartedSnp = TRUE;
  }
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    EFI_STATUS Status = Snp->Initialize(Snp, 0, 0);
    if (EFI_ERROR(Status)) {
      return EFI_DEVICE_ERROR;
    }
    Service->InitializedSnp = TRUE;
  }
  return Snp->Mode->State == EfiSimpleNetworkInitialized ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

VOID MnpReleaseCard(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  // Buffers the card sent meanwhile come back first; after the shutdown it keeps none.
  MnpCollectTransmitted(Service);
  if (Service->InitializedSnp) {
    Snp->Shutdown(Snp);
    Service->InitializedSnp = FALSE;
  }
  if (Service->StartedSnp) {
    Snp->Stop(Snp);
    Service->StartedSnp = FALSE;
  }
}

BOOLEAN MnpMediaHeaderParsable(const EFI_SIMPLE_NETWORK_MODE *Mode) {
  return Mode->HwAddressSize != 0 && Mode->HwAddressSize <= sizeof(EFI_MAC_ADDRESS) &&
         Mode->MediaHeaderSize == EthernetHeaderSizeFor(Mode->HwAddressSize);
}

UINT32 MnpMaxPayload(const EFI_SIMPLE_NETWORK_MODE *Mode) {
  if (IsEthernet(Mode) && Mode->MaxPacketSize > ETHERNET_MAX_PAYLOAD &&
      Mode->MaxPacketSize <= ETHERNET_MAX_TAGGED_FRAME_WITH_FCS) {
    return ETHERNET_MAX_PAYLOAD;
  }
  return Mode->MaxPacketSize;
}

VOID MnpBroadcastAddress(const EFI_SIMPLE_NETWORK_MODE *Mode, EFI_MAC_ADDRESS *Broadcast) {
  CopyMem(Broadcast, &Mode->BroadcastAddress, sizeof(EFI_MAC_ADDRESS));
  if (!IsEthernet(Mode)) {
    return;
  }
  for (UINTN Index = 0; Index < ETHERNET_ADDRESS_SIZE; Index++) {
    if (Broadcast->Addr[Index] != 0) {
      return;
    }
  }
  SetMem(Broadcast->Addr, ETHERNET_ADDRESS_SIZE, 0xFF);
}

BOOLEAN MnpPollService(MNP_SERVICE *Service) {
  if (Service->Snp->Mode->State != EfiSimpleNetworkInitialized) {
    return FALSE;
  }
  UINTN Sent = MnpCollectTransmitted(Service);
  UINTN Received = MnpReceiveFrames(Service);
  return Sent != 0 || Received != 0;
}

VOID MnpUpdatePollTimer(MNP_SERVICE *Service) {
  if (Service->PollTimer == nullptr) {
    return;
  }
  BOOLEAN Wanted = Service->ConfiguredCount != 0;
  if (Wanted == Service->TimerArmed) {
    return;
  }
  EFI_STATUS Status = gBS->SetTimer(Service->PollTimer, Wanted ? TimerPeriodic : TimerCancel,
                                    Wanted ? MNP_POLL_PERIOD : 0);
  if (!EFI_ERROR(Status)) {
    Service->TimerArmed = Wanted;
  }
}

VOID MnpDispatchDeferred(MNP_SERVICE *) {
  // Looked up each time: the service may come after this driver started, or go before it.
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kEfiDpcProtocolGuid, nullptr, (VOID **)&Dpc)) &&
      Dpc != nullptr) {
    Dpc->DispatchDpc(Dpc);
  }
}

EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_SERVICE *Service = CR(This, MNP_SERVICE, ServiceBinding, MNP_SERVICE_SIGNATURE);
  MNP_CHILD *Child = (MNP_CHILD *)AllocateZeroPool(sizeof(MNP_CHILD));
  if (Child == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Child->Signature = MNP_CHILD_SIGNATURE;
  Child->Service = Service;
  InitializeListHead(&Child->Link);
  InitializeListHead(&Child->Groups);
  InitializeListHead(&Child->RxTokens);
  InitializeListHead(&Child->TxQueue);
  InitializeListHead(&Child->Received);
  InitializeListHead(&Child->Delivered);
  MnpInitChildProtocol(Child);

  EFI_HANDLE Handle = *ChildHandle;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &kEfiManagedNetworkProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Child->Protocol);
  if (EFI_ERROR(Status)) {
    goto OnErrorFreeChild;
  }
  Child->Handle = Handle;
  // Records the child for the driver model: stopping the controller stops it first.
  Status = gBS->OpenProtocol(Service->ControllerHandle, &kEfiSimpleNetworkProtocolGuid,
                             (VOID **)&Snp, Service->DriverBindingHandle, Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    goto OnErrorUninstall;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    InsertTailList(&Service->Children, &Child->Link);
    Service->ChildCount++;
  }
  *ChildHandle = Handle;
  return EFI_SUCCESS;

OnErrorUninstall:
  gBS->UninstallProtocolInterface(Handle, &kEfiManagedNetworkProtocolGuid, &Child->Protocol);
OnErrorFreeChild:
  FreePool(Child);
  return Status;
}

EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_SERVICE *Service = CR(This, MNP_SERVICE, ServiceBinding, MNP_SERVICE_SIGNATURE);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ChildHandle, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp,
                        Service->DriverBindingHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  MNP_CHILD *Child = CR(Mnp, MNP_CHILD, Protocol, MNP_CHILD_SIGNATURE);
  if (Child->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    if (Child->Destroying) {
      // Destroyed already under way (its consumer's Stop called back while it is uninstalled).
      return EFI_SUCCESS;
    }
    Child->Destroying = TRUE;
    // Tokens first, so that their owners hear of the end before the protocol goes away.
    MnpAbortTransmits(Child, nullptr, EFI_ABORTED);
    MnpAbortReceives(Child, nullptr, EFI_ABORTED);
  }
  MnpDispatchDeferred(Service);

  gBS->CloseProtocol(Service->ControllerHandle, &kEfiSimpleNetworkProtocolGuid,
                     Service->DriverBindingHandle, ChildHandle);
  // At the caller's TPL: the consumers that opened the protocol BY_DRIVER are stopped by the
  // uninstall and may recycle their frames and call back in.
  Status = gBS->UninstallProtocolInterface(ChildHandle, &kEfiManagedNetworkProtocolGuid,
                                           &Child->Protocol);
  if (EFI_ERROR(Status)) {
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
    gBS->OpenProtocol(Service->ControllerHandle, &kEfiSimpleNetworkProtocolGuid, (VOID **)&Snp,
                      Service->DriverBindingHandle, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Child->Destroying = FALSE;
    return Status;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    MnpChildReset(Child);
    MnpOrphanDelivered(Child);
    RemoveEntryList(&Child->Link);
    Service->ChildCount--;
    MnpApplyReceiveFilters(Service);
    MnpUpdatePollTimer(Service);
  }
  MnpDispatchDeferred(Service);
  FreePool(Child);
  return EFI_SUCCESS;
}
