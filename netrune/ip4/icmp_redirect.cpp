// Ip4IcmpHandleRedirect (icmp.h): a redirect changes where the instances of one interface send
// datagrams for the quoted destination, and only when it comes from the gateway they use for
// it now; the service's default table, its cache and the routes stay as they are. Relies on the
// interface lookup, the route caches and the ICMP wire format.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/wire/icmp.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/icmp.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/route_table.h"

EFI_STATUS Ip4IcmpHandleRedirect(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header,
                                 NET_PACKET *Packet, const UINT8 *Message) {
  ASSERT(IpSb != nullptr && Header != nullptr && Packet != nullptr && Message != nullptr);
  UINT32 Gateway = WireRead32(Message + ICMP_REDIRECT_GATEWAY_OFFSET);
  UINT32 Source = WireRead32(Message + ICMP_ERROR_QUOTED_SOURCE_OFFSET);
  UINT32 Destination = WireRead32(Message + ICMP_ERROR_QUOTED_DESTINATION_OFFSET);
  UINT32 Sender = Ip4HeaderSource(Header);
  NetPacketFree(Packet);

  // The redirect must concern a datagram sent from one of our addresses, and point at a
  // gateway that address can reach directly.
  IP4_LINK_INTERFACE *Interface = Ip4LookupInterfaceByAddress(IpSb, Source);
  if (Interface == nullptr ||
      ((Gateway ^ Interface->StationAddress) & Interface->SubnetMask) != 0) {
    Ip4CountDrop(IpSb, Ip4DropIcmpRedirectRefused);
    return EFI_INVALID_PARAMETER;
  }

  BOOLEAN Changed = FALSE;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Interface->IpInstances) {
    IP4_PROTOCOL_INSTANCE *Instance =
        CR(Link, IP4_PROTOCOL_INSTANCE, InterfaceLink, IP4_PROTOCOL_SIGNATURE);
    if (Instance->PrivateRoutes == nullptr) {
      continue;
    }
    IP4_RT_CACHE_ENTRY *Entry = Ip4RtCacheFind(Instance->PrivateRoutes, Destination, Source);
    if (Entry == nullptr) {
      continue;
    }
    // Anyone else on the link could claim to be a router; only the one in use may reroute.
    if (Entry->NextHop == Sender) {
      Entry->NextHop = Gateway;
      Changed = TRUE;
    }
    Ip4RtCacheEntryRelease(Entry);
  }
  if (!Changed) {
    Ip4CountDrop(IpSb, Ip4DropIcmpRedirectNoMatch);
  }
  return EFI_SUCCESS;
}
