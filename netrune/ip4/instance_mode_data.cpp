// GetModeData: what an instance reports of itself (its configuration with the address it got,
// its groups, its routes as one array, the ICMP types the driver handles) and of the managed
// network below it. Relies on the route export, the ICMP type table and the MNP.
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/icmp.h"
#include "netrune/ip4/instance.h"
#include "netrune/ip4/route_table.h"

EFI_STATUS EFIAPI Ip4GetModeData(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_PROTOCOL_INSTANCE *Instance = IP4_INSTANCE_FROM_PROTOCOL(This);
  IP4_SERVICE_BLOCK *IpSb = Instance->OwnerService;
  TplGuard Guard(TPL_CALLBACK);

  if (Ip4ModeData != nullptr) {
    ZeroMem(Ip4ModeData, sizeof(*Ip4ModeData));
    Ip4ModeData->IsStarted = Instance->InstanceState == IP4_INSTANCE_CONFIGURED;
    Ip4ModeData->MaxPacketSize = IpSb->MaxPayloadSize;
    CopyMem(&Ip4ModeData->ConfigData, &Instance->ActiveConfig, sizeof(Ip4ModeData->ConfigData));
    Ip4ModeData->GroupCount = Instance->JoinedGroupCount;
    Ip4ModeData->GroupTable = Instance->JoinedGroups;
    Ip4ModeData->IcmpTypeCount = IP4_ICMP_SUPPORTED_TYPE_COUNT;
    // The record's field is writable by its type only: callers read the table.
    Ip4ModeData->IcmpTypeList = const_cast<EFI_IP4_ICMP_TYPE *>(Ip4IcmpSupportedTypes);

    if (Ip4ModeData->IsStarted) {
      // A default-address instance reports the address the service got for it.
      const IP4_LINK_INTERFACE *Interface = Instance->BoundInterface;
      Ip4ModeData->ConfigData.StationAddress = Ip4NetworkAddress(Interface->StationAddress);
      Ip4ModeData->ConfigData.SubnetMask = Ip4NetworkAddress(Interface->SubnetMask);
      Ip4ModeData->IsConfigured = Interface->Configured;
      EFI_STATUS Status = Ip4RtExportTable(Instance);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Ip4ModeData->RouteCount = Instance->RouteSnapshotCount;
      Ip4ModeData->RouteTable = Instance->RouteSnapshot;
    }
  }
  return IpSb->ManagedNetwork->GetModeData(IpSb->ManagedNetwork, MnpConfigData, SnpModeData);
}
