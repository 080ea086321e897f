// Ip4IcmpReceive, Ip4IcmpHandleError and Ip4IcmpHandleQuery (icmp.h): a received ICMP message's
// length, type and checksum, then by class to the redirect, the echo reply or the delivery to
// instances. Every length is checked before a byte past it is read. Relies on the ICMP wire
// format, the checksum, the type table and the delivery to instances.
#include "common/debug/debug.h"
#include "common/wire/icmp.h"
#include "netrune/ip4/delivery.h"
#include "netrune/ip4/icmp.h"
#include "netrune/netlib/checksum.h"

namespace {

EFI_STATUS Drop(IP4_SERVICE_BLOCK *IpSb, NET_PACKET *Packet, IP4_DROP_REASON Reason) {
  NetPacketFree(Packet);
  Ip4CountDrop(IpSb, Reason);
  return EFI_INVALID_PARAMETER;
}

}  // namespace

EFI_STATUS Ip4IcmpReceive(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet) {
  ASSERT(IpSb != nullptr && Header != nullptr && Packet != nullptr);
  UINT8 Fixed[ICMP_FIXED_SIZE];
  if (NetPacketCopy(Packet, 0, ICMP_FIXED_SIZE, Fixed) != ICMP_FIXED_SIZE) {
    return Drop(IpSb, Packet, Ip4DropIcmpTooShort);
  }
  UINT8 Type = Fixed[ICMP_TYPE_OFFSET];
  if (Type >= IP4_ICMP_TYPE_CLASS_COUNT) {
    return Drop(IpSb, Packet, Ip4DropIcmpUnknownType);
  }
  // A sender may leave the checksum out (0); the message is then taken as it is.
  if (WireRead16(Fixed + ICMP_CHECKSUM_OFFSET) != 0 && (UINT16)~NetPacketChecksum(Packet) != 0) {
    return Drop(IpSb, Packet, Ip4DropIcmpBadChecksum);
  }
  switch (Ip4IcmpTypeClass[Type]) {
    case IP4_ICMP_CLASS_ERROR:
      return Ip4IcmpHandleError(IpSb, Header, Packet);
    case IP4_ICMP_CLASS_QUERY:
      return Ip4IcmpHandleQuery(IpSb, Header, Packet);
    default:
      return Drop(IpSb, Packet, Ip4DropIcmpUnknownType);
  }
}

EFI_STATUS Ip4IcmpHandleError(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet) {
  ASSERT(IpSb != nullptr && Header != nullptr && Packet != nullptr);
  // The delivery matches an error by the protocol of the quoted header, so the whole of it must
  // be there.
  UINT8 Message[ICMP_ERROR_MIN_SIZE];
  if (NetPacketCopy(Packet, 0, ICMP_ERROR_MIN_SIZE, Message) != ICMP_ERROR_MIN_SIZE) {
    return Drop(IpSb, Packet, Ip4DropIcmpTooShort);
  }
  if (Message[ICMP_TYPE_OFFSET] == ICMP_TYPE_REDIRECT) {
    return Ip4IcmpHandleRedirect(IpSb, Header, Packet, Message);
  }
  Ip4PacketInfo(Packet)->Status = EFI_ICMP_ERROR;
  return Ip4DeliverToInstances(IpSb, Header, Packet, nullptr, 0);
}

EFI_STATUS Ip4IcmpHandleQuery(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet) {
  ASSERT(IpSb != nullptr && Header != nullptr && Packet != nullptr);
  if (Packet->TotalSize < ICMP_HEADER_SIZE) {
    return Drop(IpSb, Packet, Ip4DropIcmpTooShort);
  }
  if (*NetPacketGetByte(Packet, ICMP_TYPE_OFFSET, nullptr) == ICMP_TYPE_ECHO_REQUEST) {
    return Ip4IcmpSendEchoReply(IpSb, Header, Packet);
  }
  return Ip4DeliverToInstances(IpSb, Header, Packet, nullptr, 0);
}
