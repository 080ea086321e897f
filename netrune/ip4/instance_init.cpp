// An instance's life outside its members: the protocol template, the set-up CreateChild makes,
// the reset that Configure with no data and DestroyChild run, and the received traffic given
// back before the record goes. Relies on the link interface, the route tables, the group
// change and the receive wraps of delivery.h.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/ip4/delivery.h"
#include "netrune/ip4/instance.h"
#include "netrune/ip4/route_table.h"

const EFI_IP4_PROTOCOL kIp4ProtocolTemplate = {
    Ip4GetModeData, Ip4Configure, Ip4Groups, Ip4Routes, Ip4Transmit, Ip4Receive, Ip4Cancel, Ip4Poll,
};

VOID Ip4InstanceInit(IP4_SERVICE_BLOCK *Service, IP4_PROTOCOL_INSTANCE *Instance) {
  ASSERT(Service != nullptr && Instance != nullptr);
  ZeroMem(Instance, sizeof(*Instance));
  Instance->Signature = IP4_PROTOCOL_SIGNATURE;
  CopyMem(&Instance->Ip4Protocol, &kIp4ProtocolTemplate, sizeof(Instance->Ip4Protocol));
  Instance->InstanceState = IP4_INSTANCE_UNCONFIGURED;
  Instance->OwnerService = Service;
  InitializeListHead(&Instance->ChildLink);
  InitializeListHead(&Instance->ReceivedQueue);
  InitializeListHead(&Instance->DeliveredQueue);
  InitializeListHead(&Instance->InterfaceLink);
  NetItemMapInit(&Instance->ReceiveTokens);
  NetItemMapInit(&Instance->TransmitTokens);
  EfiInitializeLock(&Instance->DeliveryLock, TPL_NOTIFY);
}

EFI_STATUS Ip4InstanceReset(IP4_PROTOCOL_INSTANCE *Instance) {
  ASSERT(Instance != nullptr);
  if (EFI_ERROR(Ip4InstanceCancelTokens(Instance, nullptr))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(Ip4InstanceGroupChange(Instance, FALSE, nullptr))) {
    return EFI_DEVICE_ERROR;
  }

  // Received datagrams stay where they are: the tick ages those with a lifetime, and a
  // delivered one belongs to the application until it recycles it.
  IP4_LINK_INTERFACE *Interface = Instance->BoundInterface;
  if (Interface != nullptr) {
    RemoveEntryList(&Instance->InterfaceLink);
    InitializeListHead(&Instance->InterfaceLink);
    if (Interface->ArpProtocol != nullptr) {
      gBS->CloseProtocol(Interface->ArpChild, &kEfiArpProtocolGuid,
                         Instance->OwnerService->DriverBindingHandle, Instance->ChildHandle);
    }
    Ip4LinkRelease(Interface, Instance);
    Instance->BoundInterface = nullptr;
  }

  if (Instance->PrivateRoutes != nullptr) {
    if (Instance->PrivateRoutes->Next != nullptr) {
      Ip4RtTableRelease(Instance->PrivateRoutes->Next);
    }
    Ip4RtTableRelease(Instance->PrivateRoutes);
    Instance->PrivateRoutes = nullptr;
  }

  FreePool(Instance->RouteSnapshot);
  Instance->RouteSnapshot = nullptr;
  Instance->RouteSnapshotCount = 0;
  FreePool(Instance->JoinedGroups);
  Instance->JoinedGroups = nullptr;
  Instance->JoinedGroupCount = 0;

  NetItemMapClean(&Instance->ReceiveTokens);
  NetItemMapClean(&Instance->TransmitTokens);
  return EFI_SUCCESS;
}

VOID Ip4InstanceDropReceived(IP4_PROTOCOL_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->ReceivedQueue)) {
    LIST_ENTRY *Link = GetFirstNode(&Instance->ReceivedQueue);
    RemoveEntryList(Link);
    NetPacketFree(CR(Link, NET_PACKET, List, NET_PACKET_SIGNATURE));
  }
  // The recycle event of each wrap frees it and its packet, as the application would have.
  while (!IsListEmpty(&Instance->DeliveredQueue)) {
    IP4_RECEIVE_WRAP *Wrap =
        BASE_CR(GetFirstNode(&Instance->DeliveredQueue), IP4_RECEIVE_WRAP, Link);
    DEBUG_MSG(DEBUG_LEVEL_WARNING, "Ip4: a delivered datagram was never recycled\n");
    Ip4ReceiveWrapRecycle(Wrap->RxData.RecycleSignal, Wrap);
  }
}
