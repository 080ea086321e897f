// Address classification and interface lookup over a service's interface list, and the
// multicast MAC mapping through the managed network. Relies on destination_cast.h, the IGMP group
// lookup and byte_order.h.
#include "netrune/ip4/destination_cast.h"

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/memory.h"
#include "netrune/ip4/byte_order.h"

namespace {

IP4_LINK_INTERFACE *InterfaceOf(LIST_ENTRY *Link) {
  return CR(Link, IP4_LINK_INTERFACE, ServiceLink, IP4_LINK_INTERFACE_SIGNATURE);
}

}  // namespace

namespace {

// What a destination that no interface owns may still be to us: a local broadcast from a
// neighbour, or a group some instance joined. Apart from the loop over the interfaces, which
// settles most datagrams without a call.
__attribute__((noinline)) INTN ClassifyNotOwned(IP4_SERVICE_BLOCK *IpSb, UINT32 Destination,
                                                UINT32 Source, INTN Base) {
  if (Destination == IP4_ALL_ONES_ADDRESS) {
    IP4_LINK_INTERFACE *Interface = Ip4LookupInterfaceBySubnet(IpSb, Source);
    if (Interface != nullptr && Ip4ClassifyOnInterface(Source, Interface) <= IP4_CAST_MULTICAST) {
      return IP4_CAST_LOCAL_BROADCAST;
    }
  } else if (Ip4IsMulticast(Destination) &&
             Ip4IgmpFindGroup(&IpSb->IgmpState, Destination) != nullptr) {
    return IP4_CAST_MULTICAST;
  }
  return Base;
}

}  // namespace

INTN Ip4ClassifyDestination(IP4_SERVICE_BLOCK *IpSb, UINT32 Destination, UINT32 Source) {
  ASSERT(IpSb != nullptr);
  INTN Base = IpSb->MnpConfig.EnablePromiscuousReceive ? IP4_CAST_PROMISCUOUS : IP4_CAST_NONE;

  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = InterfaceOf(Link);
    // A source that is one of this interface's broadcasts makes nothing local to it.
    if (!Interface->Configured || Ip4ClassifyOnInterface(Source, Interface) > IP4_CAST_MULTICAST) {
      continue;
    }
    INTN Class = Ip4ClassifyOnInterface(Destination, Interface);
    if (Class > Base) {
      return Class;
    }
  }
  return ClassifyNotOwned(IpSb, Destination, Source, Base);
}

IP4_LINK_INTERFACE *Ip4LookupInterfaceByAddress(IP4_SERVICE_BLOCK *IpSb, UINT32 Address) {
  ASSERT(IpSb != nullptr);
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = InterfaceOf(Link);
    if (Interface->Configured && Interface->StationAddress == Address) {
      return Interface;
    }
  }
  return nullptr;
}

IP4_LINK_INTERFACE *Ip4LookupInterfaceBySubnet(IP4_SERVICE_BLOCK *IpSb, UINT32 Address) {
  ASSERT(IpSb != nullptr);
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = InterfaceOf(Link);
    if (Interface->Configured &&
        ((Address ^ Interface->StationAddress) & Interface->SubnetMask) == 0) {
      return Interface;
    }
  }
  return nullptr;
}

IP4_LINK_INTERFACE *Ip4LookupInterfaceByStation(IP4_SERVICE_BLOCK *IpSb, UINT32 Address,
                                                UINT32 Mask) {
  ASSERT(IpSb != nullptr);
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = InterfaceOf(Link);
    if (Interface->Configured && Interface->StationAddress == Address &&
        Interface->SubnetMask == Mask) {
      return Interface;
    }
  }
  return nullptr;
}

EFI_STATUS Ip4MulticastToMac(EFI_MANAGED_NETWORK_PROTOCOL *ManagedNetwork, UINT32 Group,
                             EFI_MAC_ADDRESS *Mac) {
  ASSERT(ManagedNetwork != nullptr && Mac != nullptr);
  EFI_IP_ADDRESS Address;
  ZeroMem(&Address, sizeof(Address));
  Address.v4 = Ip4NetworkAddress(Group);
  return ManagedNetwork->McastIpToMac(ManagedNetwork, FALSE, &Address, Mac);
}
