// The managed network driver binding: Supported, Start and Stop over a controller's SNP, and
// the installation of the binding itself. Relies on boot services (protocol database, driver
// model, pool) and on the service, poll and child routines of mnp_service.cpp.
#include "platform/drivers/mnp_driver.h"

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/drivers/mnp_records.h"

namespace {

EFI_DRIVER_BINDING_PROTOCOL mMnpBinding;
BOOLEAN mMnpInstalled;
// Every service this driver runs, so that uninstalling the driver can stop them all.
LIST_ENTRY mMnpServices = INITIALIZE_LIST_HEAD_VARIABLE(mMnpServices);

EFI_STATUS EFIAPI MnpSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *) {
  if (This == nullptr || Controller == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A controller that has the service already is ours (its SNP is open BY_DRIVER by us).
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &kEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  Status = gBS->OpenProtocol(Controller, &kEfiSimpleNetworkProtocolGuid, (VOID **)&Snp,
                             This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, &kEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle,
                     Controller);
  return EFI_SUCCESS;
}

// Gives the card back in the state Start found it and frees the service record. The service
// binding must be uninstalled and no child left. The steps are Start's undos, in its reverse
// order, with what only a running service holds (frames in flight, orphans) in between.
VOID MnpServiceFree(MNP_SERVICE *Service) {
  MnpClosePollTimer(Service);
  MnpReleaseCard(Service);
  MnpFreeInFlight(Service);
  MnpFreeOrphans(Service);
  FreePool(Service->Scratch);
  gBS->CloseProtocol(Service->ControllerHandle, &kEfiSimpleNetworkProtocolGuid,
                     Service->DriverBindingHandle, Service->ControllerHandle);
  FreePool(Service);
}

EFI_STATUS EFIAPI MnpStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *) {
  if (This == nullptr || Controller == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  MNP_SERVICE *Service = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &kEfiSimpleNetworkProtocolGuid, (VOID **)&Snp,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The receive path takes frames apart as Ethernet's header for the card's address size; a
  // card laid out otherwise would have its frames misread, so it is not taken at all.
  if (!MnpMediaHeaderParsable(Snp->Mode)) {
    DEBUG_MSG(DEBUG_LEVEL_WARNING,
              "Mnp: card's %u-byte media header with %u-byte addresses"
              " is not understood\n",
              Snp->Mode->MediaHeaderSize, Snp->Mode->HwAddressSize);
    Status = EFI_UNSUPPORTED;
    goto OnErrorCloseCard;
  }
  Service = (MNP_SERVICE *)AllocateZeroPool(sizeof(MNP_SERVICE));
  if (Service == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnErrorCloseCard;
  }
  Service->Signature = MNP_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = MnpCreateChild;
  Service->ServiceBinding.DestroyChild = MnpDestroyChild;
  Service->ControllerHandle = Controller;
  Service->DriverBindingHandle = This->DriverBindingHandle;
  Service->Snp = Snp;
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->InFlight);
  InitializeListHead(&Service->Orphans);
  InitializeListHead(&Service->Link);

  Status = MnpEnsureSnpReady(Service);
  if (EFI_ERROR(Status)) {
    goto OnErrorReleaseCard;
  }
  Service->ScratchSize = Snp->Mode->MediaHeaderSize + Snp->Mode->MaxPacketSize;
  Service->Scratch = (UINT8 *)AllocatePool(Service->ScratchSize);
  if (Service->Scratch == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnErrorReleaseCard;
  }
  Status = MnpCreatePollTimer(Service);
  if (EFI_ERROR(Status)) {
    goto OnErrorFreeScratch;
  }
  // Nothing is received until a child is configured.
  Status = MnpApplyReceiveFilters(Service);
  if (EFI_ERROR(Status)) {
    goto OnErrorClosePollTimer;
  }
  Status = gBS->InstallProtocolInterface(&Controller, &kEfiManagedNetworkServiceBindingProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    goto OnErrorClosePollTimer;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    InsertTailList(&mMnpServices, &Service->Link);
  }
  return EFI_SUCCESS;

OnErrorClosePollTimer:
  MnpClosePollTimer(Service);
OnErrorFreeScratch:
  FreePool(Service->Scratch);
OnErrorReleaseCard:
  MnpReleaseCard(Service);
  FreePool(Service);
OnErrorCloseCard:
  gBS->CloseProtocol(Controller, &kEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle,
                     Controller);
  return Status;
}

// The child behind a handle if it belongs to Service, else none.
MNP_CHILD *MnpChildOfHandle(MNP_SERVICE *Service, EFI_HANDLE Handle) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp,
                        Service->DriverBindingHandle, Handle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || Mnp == nullptr) {
    return nullptr;
  }
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    MNP_CHILD *Child = CR(Entry, MNP_CHILD, Link, MNP_CHILD_SIGNATURE);
    if (&Child->Protocol == Mnp) {
      return Child;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI MnpStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                          UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  if (This == nullptr || Controller == nullptr ||
      (NumberOfChildren != 0 && ChildHandleBuffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &kEfiManagedNetworkServiceBindingProtocolGuid,
                                        (VOID **)&Binding, This->DriverBindingHandle, Controller,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_DEVICE_ERROR;
  }
  MNP_SERVICE *Service = CR(Binding, MNP_SERVICE, ServiceBinding, MNP_SERVICE_SIGNATURE);

  BOOLEAN Failed = FALSE;
  if (NumberOfChildren != 0) {
    for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
      MNP_CHILD *Child = MnpChildOfHandle(Service, ChildHandleBuffer[Index]);
      if (Child != nullptr && EFI_ERROR(MnpDestroyChild(Binding, ChildHandleBuffer[Index]))) {
        Failed = TRUE;
      }
    }
    return Failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }

  // The controller itself: children the driver model did not name go first. A child whose
  // consumer refuses to let go keeps the service alive.
  // A child already being destroyed (this Stop came from its consumer's teardown) is left to
  // that destroy; the service cannot go before it.
  for (;;) {
    MNP_CHILD *Victim = nullptr;
    LIST_ENTRY *Entry;
    LIST_FOR_EACH(Entry, &Service->Children) {
      MNP_CHILD *Child = CR(Entry, MNP_CHILD, Link, MNP_CHILD_SIGNATURE);
      if (!Child->Destroying) {
        Victim = Child;
        break;
      }
    }
    if (Victim == nullptr) {
      break;
    }
    if (EFI_ERROR(MnpDestroyChild(Binding, Victim->Handle))) {
      return EFI_DEVICE_ERROR;
    }
  }
  if (!IsListEmpty(&Service->Children)) {
    return EFI_DEVICE_ERROR;
  }
  Status = gBS->UninstallProtocolInterface(
      Controller, &kEfiManagedNetworkServiceBindingProtocolGuid, &Service->ServiceBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    RemoveEntryList(&Service->Link);
  }
  MnpServiceFree(Service);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MnpDriverInstall(EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle) {
  if (ImageHandle == nullptr || DriverBindingHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mMnpInstalled) {
    return EFI_ALREADY_STARTED;
  }
  mMnpBinding.Supported = MnpSupported;
  mMnpBinding.Start = MnpStart;
  mMnpBinding.Stop = MnpStop;
  mMnpBinding.Version = MNP_DRIVER_VERSION;
  mMnpBinding.ImageHandle = ImageHandle;
  EFI_HANDLE Handle = *DriverBindingHandle;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &kEfiDriverBindingProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &mMnpBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mMnpBinding.DriverBindingHandle = Handle;
  *DriverBindingHandle = Handle;
  mMnpInstalled = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS MnpDriverUninstall() {
  if (!mMnpInstalled) {
    return EFI_NOT_STARTED;
  }
  while (!IsListEmpty(&mMnpServices)) {
    MNP_SERVICE *Service =
        CR(GetFirstNode(&mMnpServices), MNP_SERVICE, Link, MNP_SERVICE_SIGNATURE);
    EFI_STATUS Status = gBS->DisconnectController(Service->ControllerHandle,
                                                  mMnpBinding.DriverBindingHandle, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (!IsListEmpty(&mMnpServices) && GetFirstNode(&mMnpServices) == &Service->Link) {
      // The driver model did not stop it (the binding is not the one that opened the card).
      return EFI_DEVICE_ERROR;
    }
  }
  EFI_STATUS Status = gBS->UninstallProtocolInterface(mMnpBinding.DriverBindingHandle,
                                                      &kEfiDriverBindingProtocolGuid, &mMnpBinding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ZeroMem(&mMnpBinding, sizeof(mMnpBinding));
  mMnpInstalled = FALSE;
  return EFI_SUCCESS;
}

EFI_DRIVER_BINDING_PROTOCOL *MnpDriverBinding() {
  return mMnpInstalled ? &mMnpBinding : nullptr;
}

EFI_STATUS MnpGetDropCounters(EFI_HANDLE Controller, MNP_DROP_COUNTERS *Counters) {
  if (Controller == nullptr || Counters == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &mMnpServices) {
    const MNP_SERVICE *Service = CR(Entry, MNP_SERVICE, Link, MNP_SERVICE_SIGNATURE);
    if (Service->ControllerHandle == Controller) {
      CopyMem(Counters, &Service->Drops, sizeof(*Counters));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
