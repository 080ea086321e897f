// Ip4IcmpReceive (icmp_receive.h) as far as delivery needs it: the message's length and
// checksum are checked, error messages go to the instances marked EFI_ICMP_ERROR, queries other
// than echo requests go to them unmarked; echo requests, redirects and unknown types are
// dropped. Relies on the ICMP wire format, the checksum and the delivery to instances.
#include "netrune/ip4/icmp_receive.h"

#include "common/debug/debug.h"
#include "common/wire/icmp.h"
#include "netrune/ip4/delivery.h"
#include "netrune/netlib/checksum.h"

namespace {

EFI_STATUS Drop(IP4_SERVICE_BLOCK *IpSb, NET_PACKET *Packet) {
  NetPacketFree(Packet);
  Ip4CountDrop(IpSb, Ip4DropIcmp);
  return EFI_INVALID_PARAMETER;
}

}  // namespace

EFI_STATUS Ip4IcmpReceive(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet) {
  ASSERT(IpSb != nullptr && Header != nullptr && Packet != nullptr);
  UINT8 Fixed[ICMP_FIXED_SIZE];
  if (NetPacketCopy(Packet, 0, ICMP_FIXED_SIZE, Fixed) != ICMP_FIXED_SIZE) {
    return Drop(IpSb, Packet);
  }
  UINT8 Type = Fixed[ICMP_TYPE_OFFSET];
  if (WireRead16(Fixed + ICMP_CHECKSUM_OFFSET) != 0 && (UINT16)~NetPacketChecksum(Packet) != 0) {
    return Drop(IpSb, Packet);
  }
  if (IcmpIsErrorType(Type) && Type != ICMP_TYPE_REDIRECT &&
      Packet->TotalSize >= ICMP_ERROR_MIN_SIZE) {
    Ip4PacketInfo(Packet)->Status = EFI_ICMP_ERROR;
    return Ip4DeliverToInstances(IpSb, Header, Packet, nullptr, 0);
  }
  if (IcmpIsQueryType(Type) && Type != ICMP_TYPE_ECHO_REQUEST &&
      Packet->TotalSize >= ICMP_HEADER_SIZE) {
    return Ip4DeliverToInstances(IpSb, Header, Packet, nullptr, 0);
  }
  return Drop(IpSb, Packet);
}
