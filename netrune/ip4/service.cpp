// The per-controller IPv4 service: its creation in a fixed order (route table, tick, MNP child
// configured for IPv4, link mode, IGMP, MAC text, primary interface, configuration policy,
// payload size), its release, and the rebuild of the primary interface when its ARP child goes.
// Relies on the link interface, route tables, reassembly, IGMP, the configuration policy and
// netlib's service-child and interface helpers.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/wire/ethernet.h"
#include "common/wire/ipv4.h"
#include "netrune/config/config2.h"
#include "netrune/config/config2_internal.h"
#include "netrune/ip4/driver.h"
#include "netrune/ip4/igmp.h"
#include "netrune/ip4/instance.h"
#include "netrune/ip4/link_interface.h"
#include "netrune/ip4/reassembly.h"
#include "netrune/ip4/route_table.h"
#include "netrune/netlib/interface_info.h"
#include "netrune/netlib/service_child.h"

namespace {

// The VLAN tag a tagged controller's frames carry takes from the payload.
#define IP4_VLAN_TAG_SIZE 4u

// The MNP child's configuration; promiscuous reception then follows the instances.
constexpr EFI_MANAGED_NETWORK_CONFIG_DATA kIp4MnpConfig = {
    0,                   // ReceivedQueueTimeoutValue
    0,                   // TransmitQueueTimeoutValue
    ETHERNET_TYPE_IPV4,  // ProtocolTypeFilter
    TRUE,                // EnableUnicastReceive
    TRUE,                // EnableMulticastReceive
    TRUE,                // EnableBroadcastReceive
    FALSE,               // EnablePromiscuousReceive
    TRUE,                // FlushQueuesOnReset
    FALSE,               // EnableReceiveTimestamps
    FALSE,               // DisableBackgroundPolling
};

VOID InitServiceRecord(IP4_SERVICE_BLOCK *IpSb, EFI_HANDLE ControllerHandle,
                       EFI_HANDLE DriverBindingHandle) {
  IpSb->Signature = IP4_SERVICE_SIGNATURE;
  IpSb->ServiceBindingProtocol.CreateChild = Ip4ServiceBindingCreateChild;
  IpSb->ServiceBindingProtocol.DestroyChild = Ip4ServiceBindingDestroyChild;
  IpSb->ServiceState = IP4_SB_UNCONFIGURED;
  InitializeListHead(&IpSb->ChildList);
  InitializeListHead(&IpSb->InterfaceList);
  Ip4ReassemblyTableInit(&IpSb->Reassembly);
  Ip4IgmpStateInit(&IpSb->IgmpState);
  IpSb->ControllerHandle = ControllerHandle;
  IpSb->DriverBindingHandle = DriverBindingHandle;
  IpSb->MnpConfig = kIp4MnpConfig;
  IpSb->MediaConnected = TRUE;
}

}  // namespace

EFI_STATUS Ip4ServiceCreate(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverBindingHandle,
                            IP4_SERVICE_BLOCK **Service) {
  ASSERT(Service != nullptr);
  IP4_SERVICE_BLOCK *IpSb = (IP4_SERVICE_BLOCK *)AllocateZeroPool(sizeof(IP4_SERVICE_BLOCK));
  if (IpSb == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InitServiceRecord(IpSb, ControllerHandle, DriverBindingHandle);

  // Each step below leaves what it made in the record, where the release finds it.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  IpSb->PrimaryRouteTable = Ip4RtTableCreate();
  if (IpSb->PrimaryRouteTable == nullptr) {
    goto OnError;
  }
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4ServiceTick, IpSb,
                            &IpSb->TickTimer);
  if (EFI_ERROR(Status)) {
    IpSb->TickTimer = nullptr;
    goto OnError;
  }
  Status = NetServiceChildCreate(ControllerHandle, DriverBindingHandle,
                                 &kEfiManagedNetworkServiceBindingProtocolGuid, &IpSb->MnpChild);
  if (EFI_ERROR(Status)) {
    IpSb->MnpChild = nullptr;
    goto OnError;
  }
  Status = gBS->OpenProtocol(IpSb->MnpChild, &kEfiManagedNetworkProtocolGuid,
                             (VOID **)&IpSb->ManagedNetwork, DriverBindingHandle, ControllerHandle,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    IpSb->ManagedNetwork = nullptr;
    goto OnError;
  }
  Status = Ip4ServiceApplyMnpConfig(IpSb, TRUE);
  if (EFI_ERROR(Status)) {
    goto OnError;
  }
  Status = IpSb->ManagedNetwork->GetModeData(IpSb->ManagedNetwork, nullptr, &IpSb->LinkMode);
  if (EFI_ERROR(Status)) {
    goto OnError;
  }
  Status = Ip4IgmpStart(IpSb);
  if (EFI_ERROR(Status)) {
    goto OnError;
  }
  Status = NetMacText(ControllerHandle, DriverBindingHandle, &IpSb->MacAddressText);
  if (EFI_ERROR(Status)) {
    IpSb->MacAddressText = nullptr;
    goto OnError;
  }
  IpSb->PrimaryInterface =
      Ip4LinkCreate(IpSb->ManagedNetwork, ControllerHandle, DriverBindingHandle);
  if (IpSb->PrimaryInterface == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnError;
  }
  InsertHeadList(&IpSb->InterfaceList, &IpSb->PrimaryInterface->ServiceLink);
  ZeroMem(&IpSb->Config2State, sizeof(IpSb->Config2State));
  Status = Ip4Config2StateInit(&IpSb->Config2State);
  if (EFI_ERROR(Status)) {
    goto OnError;
  }

  IpSb->MaxPayloadSize = IpSb->LinkMode.MaxPacketSize - IPV4_MIN_HEADER_SIZE;
  if (NetVlanIdOf(ControllerHandle) != 0) {
    IpSb->MaxPayloadSize -= IP4_VLAN_TAG_SIZE;
  }
  IpSb->DefaultMaxPayloadSize = IpSb->MaxPayloadSize;
  *Service = IpSb;
  return EFI_SUCCESS;

OnError:
  Ip4ServiceRelease(IpSb);
  FreePool(IpSb);
  return Status;
}

EFI_STATUS Ip4ServiceRelease(IP4_SERVICE_BLOCK *IpSb) {
  ASSERT(IpSb != nullptr);
  if (IpSb->PrimaryInterface != nullptr) {
    EFI_STATUS Status = Ip4LinkRelease(IpSb->PrimaryInterface, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    IpSb->PrimaryInterface = nullptr;
  }
  if (IpSb->PrimaryRouteTable != nullptr) {
    Ip4RtTableRelease(IpSb->PrimaryRouteTable);
    IpSb->PrimaryRouteTable = nullptr;
  }
  Ip4ReassemblyTableClean(&IpSb->Reassembly);
  // The group records go with the service; the MNP's filter goes with its child below.
  Ip4IgmpCleanUp(IpSb);

  if (IpSb->MnpChild != nullptr) {
    if (IpSb->ManagedNetwork != nullptr) {
      gBS->CloseProtocol(IpSb->MnpChild, &kEfiManagedNetworkProtocolGuid, IpSb->DriverBindingHandle,
                         IpSb->ControllerHandle);
      IpSb->ManagedNetwork = nullptr;
    }
    NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->DriverBindingHandle,
                           &kEfiManagedNetworkServiceBindingProtocolGuid, IpSb->MnpChild);
    IpSb->MnpChild = nullptr;
  }
  if (IpSb->TickTimer != nullptr) {
    gBS->SetTimer(IpSb->TickTimer, TimerCancel, 0);
    gBS->CloseEvent(IpSb->TickTimer);
    IpSb->TickTimer = nullptr;
  }
  if (IpSb->ReconfigureEvent != nullptr) {
    gBS->CloseEvent(IpSb->ReconfigureEvent);
    IpSb->ReconfigureEvent = nullptr;
  }
  IpSb->Reconfiguring = FALSE;
  FreePool(IpSb->MacAddressText);
  IpSb->MacAddressText = nullptr;
  Ip4Config2StateCleanup(&IpSb->Config2State);
  return EFI_SUCCESS;
}

VOID Ip4ServiceRebuildPrimary(IP4_SERVICE_BLOCK *IpSb) {
  // The interface goes with its receive request and the table with every route in it; the new
  // ones receive at once and wait for an address.
  if (EFI_ERROR(Ip4Config2ReplacePrimary(IpSb))) {
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "Ip4: the primary interface could not be rebuilt\n");
    return;
  }
  IpSb->ServiceState = IP4_SB_UNCONFIGURED;
}
