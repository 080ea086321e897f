// What an address means to one IPv4 service: an interface's own address or one of its
// broadcasts, the reception class of an incoming datagram's destination, which configured
// interface owns an address or subnet, and a multicast group's MAC. Reads the interface list
// and IGMP state, changes nothing. Addresses are host order. Relies on the service record and
// link_interface.h.
#pragma once

#include "common/debug/debug.h"
#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/link_interface.h"

// Reception classes; a larger value is a more specific reason, values above IP4_CAST_MULTICAST
// are broadcasts.
#define IP4_CAST_NONE 0
#define IP4_CAST_PROMISCUOUS 1
#define IP4_CAST_LOCAL_HOST 2
#define IP4_CAST_MULTICAST 3
#define IP4_CAST_LOCAL_BROADCAST 4
#define IP4_CAST_SUBNET_BROADCAST 5
#define IP4_CAST_NET_BROADCAST 6

// LOCAL_HOST, SUBNET_BROADCAST, NET_BROADCAST or NONE, tested in that order. Inline: every
// received datagram is classified against each interface, some twice.
inline INTN Ip4ClassifyOnInterface(UINT32 Address, const IP4_LINK_INTERFACE *Interface) {
  ASSERT(Interface != nullptr);
  if (Address == Interface->StationAddress) {
    return IP4_CAST_LOCAL_HOST;
  }
  if (Address == Interface->SubnetBroadcastAddress) {
    return IP4_CAST_SUBNET_BROADCAST;
  }
  if (Address == Interface->NetworkBroadcastAddress) {
    return IP4_CAST_NET_BROADCAST;
  }
  return IP4_CAST_NONE;
}

// The class of an incoming datagram to Destination from Source.
INTN Ip4ClassifyDestination(IP4_SERVICE_BLOCK *IpSb, UINT32 Destination, UINT32 Source);

// The first Configured interface (from the head of the list, so the primary one wins) with that
// station address / whose subnet holds Address / with exactly that address and mask; or none.
IP4_LINK_INTERFACE *Ip4LookupInterfaceByAddress(IP4_SERVICE_BLOCK *IpSb, UINT32 Address);
IP4_LINK_INTERFACE *Ip4LookupInterfaceBySubnet(IP4_SERVICE_BLOCK *IpSb, UINT32 Address);
IP4_LINK_INTERFACE *Ip4LookupInterfaceByStation(IP4_SERVICE_BLOCK *IpSb, UINT32 Address,
                                                UINT32 Mask);

// The multicast MAC of Group (host order) as the managed network maps it; its status.
EFI_STATUS Ip4MulticastToMac(EFI_MANAGED_NETWORK_PROTOCOL *ManagedNetwork, UINT32 Group,
                             EFI_MAC_ADDRESS *Mac);
