// Ip4IgmpReceive (igmp_receive.h) until queries and reports are acted on: the message is
// counted and freed, as IGMP is never delivered to instances. Relies on the drop counters.
#include "netrune/ip4/igmp_receive.h"

#include "common/debug/debug.h"

EFI_STATUS Ip4IgmpReceive(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet) {
  ASSERT(IpSb != nullptr && Header != nullptr && Packet != nullptr);
  NetPacketFree(Packet);
  Ip4CountDrop(IpSb, Ip4DropIgmp);
  return EFI_INVALID_PARAMETER;
}
