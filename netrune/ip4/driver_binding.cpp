// The driver binding: Supported asks for the MNP and ARP service bindings, Start builds the
// service and publishes its service binding and Config2 protocol, and Stop finds, from the
// child handle the firmware stops (MNP child, ARP child or DHCP4 child), the controller and
// what to take down. Relies on the service, the service binding, the configuration policy's
// DHCP child and netlib's list and interface helpers.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/pool.h"
#include "netrune/config/config2.h"
#include "netrune/ip4/driver.h"
#include "netrune/ip4/receive.h"
#include "netrune/netlib/interface_info.h"
#include "netrune/netlib/net_list.h"
#include "netrune/netlib/random_seed.h"
#include "uefi/protocol/arp.h"
#include "uefi/protocol/dhcp4.h"
#include "uefi/protocol/ip4_config2.h"

// Ties one controller to one service record. Start builds the record, publishes the two protocols
// embedded in it, then posts the first receive request and arms the tick, undoing these steps in
// reverse on failure. Stop works back from the handle it is given to the controller, and from the
// published service binding to the same record. It then takes down one piece: the DHCP child, the
// listed instances, the primary interface, or, once no instance is left, the whole service.
EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding = {
    Ip4DriverBindingSupported,
    Ip4DriverBindingStart,
    Ip4DriverBindingStop,
    IP4_DRIVER_BINDING_VERSION,
    nullptr,
    nullptr,
};

namespace {

// The children a Stop call names, for the drain of the service's ChildList.
struct IP4_DESTROY_CONTEXT {
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
  UINTN NumberOfChildren;
  // Borrowed from the Stop call; the context lives on its stack and is not used after the drain.
  EFI_HANDLE *ChildHandleBuffer;
};

// Called for entries of ChildList. An instance whose handle was not named is left alone and
// reported as success, so it does not count as a failure; a named one goes through the service
// binding's own DestroyChild, whose status is passed on.
EFI_STATUS EFIAPI DestroyListedChild(LIST_ENTRY *Entry, VOID *Context) {
  IP4_DESTROY_CONTEXT *Destroy = (IP4_DESTROY_CONTEXT *)Context;
  IP4_PROTOCOL_INSTANCE *Instance =
      CR(Entry, IP4_PROTOCOL_INSTANCE, ChildLink, IP4_PROTOCOL_SIGNATURE);
  if (!NetHandleListed(Instance->ChildHandle, Destroy->NumberOfChildren,
                       Destroy->ChildHandleBuffer)) {
    return EFI_SUCCESS;
  }
  return Destroy->ServiceBinding->DestroyChild(Destroy->ServiceBinding, Instance->ChildHandle);
}

EFI_STATUS ReleaseService(IP4_SERVICE_BLOCK *IpSb) {
  // Kept so that a release that fails puts the service back in the state it had.
  UINTN State = IpSb->ServiceState;
  IpSb->ServiceState = IP4_SB_DESTROYING;
  EFI_STATUS Status = Ip4ServiceRelease(IpSb);
  if (EFI_ERROR(Status)) {
    IpSb->ServiceState = State;
    return Status;
  }
  Status = gBS->UninstallMultipleProtocolInterfaces(
      IpSb->ControllerHandle, &kEfiIp4ServiceBindingProtocolGuid, &IpSb->ServiceBindingProtocol,
      &kEfiIp4Config2ProtocolGuid, &IpSb->Config2State.Config2Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    // Someone holds on to the protocols: the record they point to must stay.
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "Ip4: service protocols still in use: %r\n", Status);
    return Status;
  }
  // The table is global, not part of the service. Clearing the pointer matters because the next
  // name request frees whatever it still points to.
  NameTableFree(gIp4ControllerNameTable);
  gIp4ControllerNameTable = nullptr;
  // Last, because both protocol interfaces uninstalled above lie inside this record.
  FreePool(IpSb);
  return EFI_SUCCESS;
}

}  // namespace

// Keeps the low 16 bits of the result: seed 0 gives 12345, and seed 1 gives 1103527590, whose low
// half is 32422.
UINT16 Ip4IdentificationFromSeed(UINT32 Seed) {
  // A linear congruential step in 32 bits; the modulus folds 0xFFFFFFFF onto 0.
  UINT32 Random = Seed * 1103515245u + 12345u;
  Random %= 4294967295u;
  return (UINT16)Random;
}

// Both service bindings must be present; the first one missing decides the status. TEST_PROTOCOL
// only probes, so there is nothing to close afterwards.
EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This,
                                            EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status = gBS->OpenProtocol(
      ControllerHandle, &kEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
      This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return gBS->OpenProtocol(ControllerHandle, &kEfiArpServiceBindingProtocolGuid, nullptr,
                           This->DriverBindingHandle, ControllerHandle,
                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This,
                                        EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // Success of the probe means that a service binding is already on this handle, so a second
  // service is refused before anything is allocated.
  if (!EFI_ERROR(gBS->OpenProtocol(ControllerHandle, &kEfiIp4ServiceBindingProtocolGuid, nullptr,
                                   This->DriverBindingHandle, ControllerHandle,
                                   EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_ALREADY_STARTED;
  }
  IP4_SERVICE_BLOCK *IpSb = nullptr;
  EFI_STATUS Status = Ip4ServiceCreate(ControllerHandle, This->DriverBindingHandle, &IpSb);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->InstallMultipleProtocolInterfaces(
      &ControllerHandle, &kEfiIp4ServiceBindingProtocolGuid, &IpSb->ServiceBindingProtocol,
      &kEfiIp4Config2ProtocolGuid, &IpSb->Config2State.Config2Protocol, nullptr);
  // The install is all or nothing, so a failure here skips the uninstall step.
  if (EFI_ERROR(Status)) {
    goto OnErrorRelease;
  }
  Status = Ip4LinkStartReceive(IpSb->PrimaryInterface, nullptr, Ip4ReceiveFrame, IpSb);
  // EFI_ALREADY_STARTED is no failure: a receive request is already in place.
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    goto OnErrorUninstall;
  }
  Status = gBS->SetTimer(IpSb->TickTimer, TimerPeriodic, IP4_TICK_PERIOD);
  if (EFI_ERROR(Status)) {
    goto OnErrorUninstall;
  }
  // Set only after every step that can fail. The counter is a global, so each successful start
  // reseeds it.
  Ip4NextIdentification = Ip4IdentificationFromSeed(NetRandomSeed());
  return EFI_SUCCESS;

// Falls through into the release below: the protocols must be gone before the record they point
// into is freed.
OnErrorUninstall:
  gBS->UninstallMultipleProtocolInterfaces(
      ControllerHandle, &kEfiIp4ServiceBindingProtocolGuid, &IpSb->ServiceBindingProtocol,
      &kEfiIp4Config2ProtocolGuid, &IpSb->Config2State.Config2Protocol, nullptr);
OnErrorRelease:
  Ip4ServiceRelease(IpSb);
  // Ip4ServiceRelease leaves the record itself to its caller.
  FreePool(IpSb);
  return Status;
}

EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This,
                                       EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                                       EFI_HANDLE *ChildHandleBuffer) {
  BOOLEAN DhcpChild = FALSE;
  // The lookups run in the order MNP, ARP, DHCP4 and the first match wins, so DhcpChild is set
  // only when the first two found no controller.
  EFI_HANDLE Controller = NetControllerOf(ControllerHandle, &kEfiManagedNetworkProtocolGuid);
  if (Controller == nullptr) {
    Controller = NetControllerOf(ControllerHandle, &kEfiArpProtocolGuid);
  }
  if (Controller == nullptr) {
    Controller = NetControllerOf(ControllerHandle, &kEfiDhcp4ProtocolGuid);
    DhcpChild = Controller != nullptr;
  }
  // The handle belongs to none of the three, so there is nothing to take down.
  if (Controller == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Controller, &kEfiIp4ServiceBindingProtocolGuid,
                                  (VOID **)&ServiceBinding, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_DEVICE_ERROR;
  }
  // Works because Start published the address of the member embedded in the service record.
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_PROTOCOL(ServiceBinding);

  if (DhcpChild) {
    EFI_STATUS Status = Ip4Config2DestroyDhcpChild(&IpSb->Config2State);
    // The event is closed whether or not the child was destroyed, and cleared so that it is not
    // closed twice; the caller still gets the child's status.
    if (IpSb->Config2State.DhcpDoneEvent != nullptr) {
      gBS->CloseEvent(IpSb->Config2State.DhcpDoneEvent);
      IpSb->Config2State.DhcpDoneEvent = nullptr;
    }
    return Status;
  }
  // With children named, only those instances go; the service itself stays, even if its list
  // becomes empty.
  if (NumberOfChildren != 0) {
    IP4_DESTROY_CONTEXT Destroy = {ServiceBinding, NumberOfChildren, ChildHandleBuffer};
    return NetListDrain(&IpSb->ChildList, DestroyListedChild, &Destroy, nullptr);
  }
  // The null test is needed because an earlier rebuild that ran out of memory leaves the service
  // without a primary interface.
  if (IpSb->PrimaryInterface != nullptr && ControllerHandle == IpSb->PrimaryInterface->ArpChild) {
    // The ARP driver is going away: the service stays, on a new interface without an address.
    Ip4ServiceRebuildPrimary(IpSb);
    return EFI_SUCCESS;
  }
  // The service goes only when no instance is left on it; otherwise this call changes nothing and
  // still returns success.
  if (IsListEmpty(&IpSb->ChildList)) {
    return ReleaseService(IpSb);
  }
  return EFI_SUCCESS;
}
