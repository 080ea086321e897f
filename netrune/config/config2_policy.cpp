// The policy item and what a change of policy does to the service: the manual address, gateways
// and DNS servers cleared when DHCP takes over, the DHCP child destroyed when the static policy
// does, and the primary interface with its route table rebuilt either way. Relies on the link
// interface, the route table, the receive path (its callback and reassembly table) and
// config2_internal.h.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/config/config2_internal.h"
#include "netrune/ip4/link_interface.h"
#include "netrune/ip4/reassembly.h"
#include "netrune/ip4/receive.h"
#include "netrune/ip4/route_table.h"

namespace {

// Lets go of the primary interface and route table; routes added for gateways or by DHCP go
// with the table. Instances bound to the interface or chained to the table keep them alive.
VOID Ip4Config2DropPrimary(IP4_SERVICE_BLOCK *IpSb) {
  if (IpSb->PrimaryRouteTable != nullptr) {
    Ip4RtTableRelease(IpSb->PrimaryRouteTable);
    IpSb->PrimaryRouteTable = nullptr;
  }
  if (IpSb->PrimaryInterface != nullptr) {
    Ip4LinkStopReceive(IpSb->PrimaryInterface);
    Ip4LinkRelease(IpSb->PrimaryInterface, nullptr);
    IpSb->PrimaryInterface = nullptr;
  }
}

}  // namespace

EFI_STATUS Ip4Config2ReplacePrimary(IP4_SERVICE_BLOCK *IpSb) {
  Ip4Config2DropPrimary(IpSb);

  IP4_LINK_INTERFACE *Interface =
      Ip4LinkCreate(IpSb->ManagedNetwork, IpSb->ControllerHandle, IpSb->DriverBindingHandle);
  if (Interface == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  IP4_RT_TABLE *RtTable = Ip4RtTableCreate();
  if (RtTable == nullptr) {
    Ip4LinkRelease(Interface, nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  IpSb->PrimaryInterface = Interface;
  InsertHeadList(&IpSb->InterfaceList, &Interface->ServiceLink);
  IpSb->PrimaryRouteTable = RtTable;
  Ip4LinkStartReceive(Interface, nullptr, Ip4ReceiveFrame, IpSb);
  return EFI_SUCCESS;
}

VOID Ip4Config2RebuildPrimary(IP4_CONFIG2_STATE *Instance, EFI_IP4_CONFIG2_POLICY Policy) {
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  Ip4Config2DropPrimary(IpSb);
  Ip4ReassemblyTableClean(&IpSb->Reassembly);
  if (EFI_ERROR(Ip4Config2ReplacePrimary(IpSb))) {
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "Ip4Config2: no memory for a new primary interface\n");
    return;
  }
  // The new interface has no address. An acquisition under way went with its DHCP child (the
  // change to the static policy destroyed it): left ACQUIRING, the service would never ask again.
  if (IpSb->ServiceState == IP4_SB_CONFIGURED || IpSb->ServiceState == IP4_SB_ACQUIRING) {
    IpSb->ServiceState = IP4_SB_UNCONFIGURED;
  }
  if (Policy == Ip4Config2PolicyDhcp) {
    IpSb->Reconfiguring = TRUE;
    Ip4Config2StartDhcp(Instance);
  }
}

EFI_STATUS Ip4Config2SetPolicy(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data) {
  if (DataSize != sizeof(EFI_IP4_CONFIG2_POLICY)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  EFI_IP4_CONFIG2_POLICY NewPolicy;
  CopyMem(&NewPolicy, Data, sizeof(NewPolicy));
  if (NewPolicy >= Ip4Config2PolicyMax) {
    return EFI_INVALID_PARAMETER;
  }
  if (NewPolicy == Instance->CurrentPolicy) {
    return EFI_ABORTED;
  }

  if (NewPolicy == Ip4Config2PolicyDhcp) {
    // What was set by hand does not survive DHCP.
    static const EFI_IP4_CONFIG2_DATA_TYPE kCleared[] = {
        Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer};
    for (EFI_IP4_CONFIG2_DATA_TYPE Type : kCleared) {
      IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Type];
      FreePool(Item->Data);
      Item->Data = nullptr;
      Item->DataSize = 0;
      Item->Status = EFI_NOT_FOUND;
      Ip4Config2SignalWatchers(Item);
    }
  } else {
    if (Instance->Dhcp4Child != nullptr) {
      Ip4Config2DestroyDhcpChild(Instance);
    }
    if (Instance->DhcpDoneEvent != nullptr) {
      gBS->CloseEvent(Instance->DhcpDoneEvent);
      Instance->DhcpDoneEvent = nullptr;
    }
  }

  // In force before the rebuild, which starts acquisition under the DHCP policy.
  Instance->CurrentPolicy = NewPolicy;
  Ip4Config2RebuildPrimary(Instance, NewPolicy);
  return EFI_SUCCESS;
}
