// Ip4IcmpSendEchoReply (icmp.h): the reply to an echo request, built in a contiguous copy of the
// request (the request's bytes may still be shared with the link's frame) and sent like any
// datagram of the driver's own. Relies on the packet buffer, the checksum, the transmit path and
// the destination classification.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/memory.h"
#include "common/wire/icmp.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/icmp.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/transmit.h"
#include "netrune/netlib/checksum.h"

namespace {

// A reply may go only to one host: never to an unset, broadcast or multicast source, which
// would turn one forged request into a reply to every host on the link.
BOOLEAN IsUnicastPeer(IP4_SERVICE_BLOCK *IpSb, UINT32 Address) {
  if (Address == 0 || Address == IP4_ALL_ONES_ADDRESS || Ip4IsMulticast(Address)) {
    return FALSE;
  }
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *Interface =
        CR(Link, IP4_LINK_INTERFACE, ServiceLink, IP4_LINK_INTERFACE_SIGNATURE);
    if (Interface->Configured && Interface->StationAddress != 0 &&
        Ip4ClassifyOnInterface(Address, Interface) > IP4_CAST_MULTICAST) {
      return FALSE;
    }
  }
  return TRUE;
}

// Turns the request in Message (Length contiguous bytes) into the reply: type 0, the rest kept.
// A request whose checksum was checked sums to zero, so the reply's checksum follows from the
// type's change alone (RFC 1624); one sent without a checksum gets it computed in full.
VOID MakeReply(UINT8 *Message, UINT32 Length) {
  UINT16 Checksum = WireRead16(Message + ICMP_CHECKSUM_OFFSET);
  Message[ICMP_TYPE_OFFSET] = ICMP_TYPE_ECHO_REPLY;
  if (Checksum != 0) {
    // The type is the high byte of the message's first word.
    UINT16 Lowered = (UINT16)((ICMP_TYPE_ECHO_REQUEST - ICMP_TYPE_ECHO_REPLY) << 8);
    WireWrite16(Message + ICMP_CHECKSUM_OFFSET, NetChecksumAdd(Checksum, Lowered));
    return;
  }
  UINT16 Sum = (UINT16)~NetChecksumBuffer(Message, Length);
  CopyMem(Message + ICMP_CHECKSUM_OFFSET, &Sum, sizeof(Sum));  // already in network order
}

}  // namespace

EFI_STATUS Ip4IcmpSendEchoReply(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header,
                                NET_PACKET *Packet) {
  ASSERT(IpSb != nullptr && Header != nullptr && Packet != nullptr);
  ASSERT(Packet->TotalSize >= ICMP_HEADER_SIZE);
  UINT32 Requester = Ip4HeaderSource(Header);
  EFI_STATUS Status;
  EFI_IP4_HEADER ReplyHeader = {};
  NET_PACKET *Reply = nullptr;
  if (!IsUnicastPeer(IpSb, Requester)) {
    Ip4CountDrop(IpSb, Ip4DropIcmpEchoBadSource);
    Status = EFI_INVALID_PARAMETER;
    goto OnDone;
  }
  Reply = NetPacketDuplicate(Packet, nullptr, IP4_TRANSMIT_HEAD_SPACE);
  if (Reply == nullptr) {
    Ip4CountDrop(IpSb, Ip4DropNoResources);
    Status = EFI_OUT_OF_RESOURCES;
    goto OnDone;
  }
  MakeReply(NetPacketGetByte(Reply, 0, nullptr), Reply->TotalSize);

  ReplyHeader.TimeToLive = IPV4_DEFAULT_TTL;
  ReplyHeader.Protocol = IPV4_PROTOCOL_ICMP;
  // Source 0: the transmit path puts in the address of the interface the reply leaves by.
  Ip4HeaderSetDestination(&ReplyHeader, Requester);
  Status = Ip4SendDatagram(IpSb, nullptr, Reply, &ReplyHeader, nullptr, 0, 0, Ip4SystemPacketSent,
                           nullptr);
  if (EFI_ERROR(Status)) {
    DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4: echo reply not sent: %r\n", Status);
    NetPacketFree(Reply);
  }
OnDone:
  NetPacketFree(Packet);
  return Status;
}
