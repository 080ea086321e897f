// Routes: the routes an application adds to or deletes from its instance's own table, which
// is looked up before the service's. Relies on the route table and the address helpers.
#include "common/lib/lock.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/instance.h"
#include "netrune/ip4/route_table.h"
#include "netrune/netlib/address.h"

EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                            EFI_IPv4_ADDRESS *SubnetAddress, EFI_IPv4_ADDRESS *SubnetMask,
                            EFI_IPv4_ADDRESS *GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr ||
      GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_PROTOCOL_INSTANCE *Instance = IP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  EFI_STATUS Status = Ip4InstanceReadyStatus(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Subnet = Ip4HostAddress(*SubnetAddress);
  UINT32 Mask = Ip4HostAddress(*SubnetMask);
  UINT32 Gateway = Ip4HostAddress(*GatewayAddress);
  if (NetPrefixLength(Mask) >= NET_PREFIX_MASK_COUNT) {
    return EFI_INVALID_PARAMETER;
  }
  // A gateway must be a neighbour on the bound subnet (the station address itself included).
  const IP4_LINK_INTERFACE *Interface = Instance->BoundInterface;
  if (Gateway != 0 &&
      ((Gateway & Interface->SubnetMask) != (Interface->StationAddress & Interface->SubnetMask) ||
       Ip4ClassifyOnInterface(Gateway, Interface) > IP4_CAST_LOCAL_HOST)) {
    return EFI_INVALID_PARAMETER;
  }
  return DeleteRoute ? Ip4RtDelete(Instance->PrivateRoutes, Subnet, Mask, Gateway)
                     : Ip4RtAdd(Instance->PrivateRoutes, Subnet, Mask, Gateway);
}
