// Applying a station address to the service's primary interface (with the direct route of its
// subnet, and the default route through a router for a lease), and the manual-address item that
// applies the first address of its list. Addresses are host order here. Relies on the link
// interface, the route table, netlib's address helpers and config2_internal.h.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/config/config2_internal.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/link_interface.h"
#include "netrune/ip4/route_table.h"
#include "netrune/netlib/address.h"

BOOLEAN Ip4Config2AddressUsable(UINT32 StationAddress, UINT32 SubnetMask) {
  if (NetPrefixLength(SubnetMask) >= NET_PREFIX_MASK_COUNT) {
    return FALSE;
  }
  return StationAddress == 0 || NetAddressClass(StationAddress) <= NET_CLASS_C;
}

EFI_STATUS Ip4Config2ApplyAddress(IP4_SERVICE_BLOCK *IpSb, UINT32 StationAddress,
                                  UINT32 SubnetMask) {
  if (!Ip4Config2AddressUsable(StationAddress, SubnetMask)) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_LINK_INTERFACE *Interface = IpSb->PrimaryInterface;
  if (Interface != nullptr && Interface->StationAddress == StationAddress &&
      Interface->SubnetMask == SubnetMask) {
    IpSb->ServiceState = IP4_SB_CONFIGURED;
    return EFI_SUCCESS;
  }
  // A service left without a primary interface by a failed rebuild gets one now.
  if (IpSb->Reconfiguring || Interface == nullptr || IpSb->PrimaryRouteTable == nullptr) {
    EFI_STATUS Status = Ip4Config2ReplacePrimary(IpSb);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Interface = IpSb->PrimaryInterface;
  }
  if (IpSb->ServiceState == IP4_SB_CONFIGURED) {
    IpSb->ServiceState = IP4_SB_UNCONFIGURED;
  }
  EFI_STATUS Status = Ip4LinkConfigure(Interface, StationAddress, SubnetMask);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Instances sharing the interface reach the new ARP child as its children.
  if (Interface->ArpChild != nullptr) {
    LIST_ENTRY *Entry;
    LIST_FOR_EACH(Entry, &Interface->IpInstances) {
      IP4_PROTOCOL_INSTANCE *IpInstance = BASE_CR(Entry, IP4_PROTOCOL_INSTANCE, InterfaceLink);
      VOID *Arp = nullptr;
      Status = gBS->OpenProtocol(Interface->ArpChild, &kEfiArpProtocolGuid, &Arp,
                                 IpSb->DriverBindingHandle, IpInstance->ChildHandle,
                                 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }

  Ip4RtAdd(IpSb->PrimaryRouteTable, StationAddress, SubnetMask, 0);
  // A table made anew above has lost the routes of the gateways set by hand.
  Ip4Config2AddGatewayRoutes(&IpSb->Config2State);
  IpSb->ServiceState = IP4_SB_CONFIGURED;
  IpSb->Reconfiguring = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS Ip4Config2ApplyAddressAndRouter(IP4_CONFIG2_STATE *Instance, UINT32 StationAddress,
                                           UINT32 SubnetMask, UINT32 Router) {
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  EFI_STATUS Status = Ip4Config2ApplyAddress(IpSb, StationAddress, SubnetMask);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Router != 0) {
    Ip4RtAdd(IpSb->PrimaryRouteTable, 0, 0, Router);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Ip4Config2SetManualAddress(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Instance->CurrentPolicy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  // Only the first address is applied; the whole list is kept and saved.
  EFI_IP4_CONFIG2_MANUAL_ADDRESS First;
  CopyMem(&First, Data, sizeof(First));
  UINT32 StationAddress = Ip4HostAddress(First.Address);
  UINT32 SubnetMask = Ip4HostAddress(First.SubnetMask);
  // Refused before anything changes: the interface would take such an address only by breaking.
  if (!Ip4Config2AddressUsable(StationAddress, SubnetMask)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Ip4Config2VariableFits(Instance, Ip4Config2DataTypeManualAddress, DataSize)) {
    return EFI_OUT_OF_RESOURCES;
  }

  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeManualAddress];
  VOID *Copy = AllocateCopyPool(DataSize, Data);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  FreePool(Item->Data);
  Item->Data = Copy;
  Item->DataSize = DataSize;
  Item->Status = EFI_NOT_READY;

  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  IpSb->Reconfiguring = TRUE;
  if (!EFI_ERROR(Ip4Config2ApplyAddress(IpSb, StationAddress, SubnetMask))) {
    Item->Status = EFI_SUCCESS;
  } else {
    // The item stays refused (EFI_NOT_READY) with nothing in it until the policy changes.
    FreePool(Item->Data);
    Item->Data = nullptr;
    Item->DataSize = 0;
  }
  return EFI_SUCCESS;
}
