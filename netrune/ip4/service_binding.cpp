// The service binding of an IPv4 service: CreateChild makes an instance on a child handle that
// shares the service's MNP child, DestroyChild takes it apart again (at the caller's TPL for
// the uninstall, so that consumers can stop and recycle). Relies on the instance set-up and
// reset and the boot services' protocol database.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/pool.h"
#include "netrune/ip4/driver.h"
#include "netrune/ip4/instance.h"

namespace {

// The BY_CHILD_CONTROLLER opens that make the instance a child of the MNP child and, once
// bound, of its interface's ARP child.
VOID CloseChildOpens(IP4_SERVICE_BLOCK *IpSb, IP4_PROTOCOL_INSTANCE *Instance) {
  gBS->CloseProtocol(IpSb->MnpChild, &kEfiManagedNetworkProtocolGuid, IpSb->DriverBindingHandle,
                     Instance->ChildHandle);
  IP4_LINK_INTERFACE *Interface = Instance->BoundInterface;
  if (Interface != nullptr && Interface->ArpProtocol != nullptr) {
    gBS->CloseProtocol(Interface->ArpChild, &kEfiArpProtocolGuid, IpSb->DriverBindingHandle,
                       Instance->ChildHandle);
  }
}

VOID ReopenChildOpens(IP4_SERVICE_BLOCK *IpSb, IP4_PROTOCOL_INSTANCE *Instance) {
  VOID *Interface = nullptr;
  gBS->OpenProtocol(IpSb->MnpChild, &kEfiManagedNetworkProtocolGuid, &Interface,
                    IpSb->DriverBindingHandle, Instance->ChildHandle,
                    EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  IP4_LINK_INTERFACE *Bound = Instance->BoundInterface;
  if (Bound != nullptr && Bound->ArpProtocol != nullptr) {
    gBS->OpenProtocol(Bound->ArpChild, &kEfiArpProtocolGuid, &Interface, IpSb->DriverBindingHandle,
                      Instance->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
}

}  // namespace

EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                               EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_PROTOCOL(This);
  IP4_PROTOCOL_INSTANCE *Instance =
      (IP4_PROTOCOL_INSTANCE *)AllocatePool(sizeof(IP4_PROTOCOL_INSTANCE));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ip4InstanceInit(IpSb, Instance);

  EFI_HANDLE GivenHandle = *ChildHandle;
  VOID *Mnp = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(ChildHandle, &kEfiIp4ProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Instance->Ip4Protocol);
  if (EFI_ERROR(Status)) {
    goto OnErrorFree;
  }
  Instance->ChildHandle = *ChildHandle;
  // The driver model sees the instance as a child of the MNP child, and stops it first.
  Status = gBS->OpenProtocol(IpSb->MnpChild, &kEfiManagedNetworkProtocolGuid, &Mnp,
                             IpSb->DriverBindingHandle, Instance->ChildHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    goto OnErrorUninstall;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    InsertTailList(&IpSb->ChildList, &Instance->ChildLink);
    IpSb->ChildCount++;
  }
  return EFI_SUCCESS;

OnErrorUninstall:
  // A handle made for the child goes with its only protocol.
  gBS->UninstallProtocolInterface(Instance->ChildHandle, &kEfiIp4ProtocolGuid,
                                  &Instance->Ip4Protocol);
  *ChildHandle = GivenHandle;
OnErrorFree:
  Ip4InstanceReset(Instance);
  FreePool(Instance);
  return Status;
}

EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_PROTOCOL(This);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &kEfiIp4ProtocolGuid, (VOID **)&Ip4,
                                  IpSb->DriverBindingHandle, ChildHandle,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  IP4_PROTOCOL_INSTANCE *Instance = IP4_INSTANCE_FROM_PROTOCOL(Ip4);
  if (Instance->OwnerService != IpSb) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // Stop and the child's own consumer may both destroy it: the second call has nothing to do.
  if (Instance->InstanceState == IP4_INSTANCE_DESTROYING) {
    gBS->RestoreTPL(OldTpl);
    return EFI_SUCCESS;
  }
  UINTN State = Instance->InstanceState;
  Instance->InstanceState = IP4_INSTANCE_DESTROYING;
  CloseChildOpens(IpSb, Instance);

  // At the caller's TPL: the consumers that opened the protocol stop here and recycle what
  // they were given.
  gBS->RestoreTPL(OldTpl);
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(ChildHandle, &kEfiIp4ProtocolGuid, &Instance->Ip4Protocol);
  gBS->RaiseTPL(TPL_CALLBACK);
  if (EFI_ERROR(Status)) {
    goto OnErrorRestore;
  }

  Status = Ip4InstanceReset(Instance);
  if (EFI_ERROR(Status)) {
    gBS->InstallProtocolInterface(&ChildHandle, &kEfiIp4ProtocolGuid, EFI_NATIVE_INTERFACE,
                                  &Instance->Ip4Protocol);
    goto OnErrorRestore;
  }
  // What the application received and never recycled goes with the record it points into.
  Ip4InstanceDropReceived(Instance);
  RemoveEntryList(&Instance->ChildLink);
  IpSb->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  FreePool(Instance);
  return EFI_SUCCESS;

OnErrorRestore:
  ReopenChildOpens(IpSb, Instance);
  Instance->InstanceState = State;
  gBS->RestoreTPL(OldTpl);
  return Status;
}
