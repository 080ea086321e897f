// Ip4IgmpSendMessage and Ip4IgmpSendReport (igmp.h): one IGMP message in a packet of its own,
// sent to the link with TTL 1 and the router-alert option like any datagram of the driver's.
// Relies on the IGMP wire format, the checksum and the transmit path.
#include "common/debug/debug.h"
#include "common/lib/memory.h"
#include "common/wire/igmp.h"
#include "netrune/ip4/igmp.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/transmit.h"
#include "netrune/netlib/checksum.h"

const UINT8 Ip4RouterAlertOption[IPV4_OPTION_ROUTER_ALERT_SIZE] = {
    IPV4_OPTION_ROUTER_ALERT, IPV4_OPTION_ROUTER_ALERT_SIZE, 0, 0};

EFI_STATUS Ip4IgmpSendMessage(IP4_SERVICE_BLOCK *IpSb, UINT32 Destination, UINT8 Type,
                              UINT32 Group) {
  ASSERT(IpSb != nullptr);
  NET_PACKET *Packet = NetPacketAlloc(IP4_TRANSMIT_HEAD_SPACE + IGMP_MESSAGE_SIZE);
  if (Packet == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  NetPacketReserve(Packet, IP4_TRANSMIT_HEAD_SPACE);
  UINT8 *Message = NetPacketAllocSpace(Packet, IGMP_MESSAGE_SIZE, FALSE);
  ASSERT(Message != nullptr);
  ZeroMem(Message, IGMP_MESSAGE_SIZE);
  Message[IGMP_TYPE_OFFSET] = Type;
  WireWrite32(Message + IGMP_GROUP_OFFSET, Group);
  UINT16 Checksum = (UINT16)~NetChecksumBuffer(Message, IGMP_MESSAGE_SIZE);
  CopyMem(Message + IGMP_CHECKSUM_OFFSET, &Checksum, sizeof(Checksum));  // network order

  EFI_IP4_HEADER Header = {};
  Header.TimeToLive = IGMP_TIME_TO_LIVE;
  Header.Protocol = IPV4_PROTOCOL_IGMP;
  Ip4HeaderSetDestination(&Header, Destination);
  // The transmit path may hand the options to IPsec, which takes them as its own to replace.
  UINT8 Options[IPV4_OPTION_ROUTER_ALERT_SIZE];
  CopyMem(Options, Ip4RouterAlertOption, sizeof(Options));
  EFI_STATUS Status = Ip4SendDatagram(IpSb, nullptr, Packet, &Header, Options, sizeof(Options), 0,
                                      Ip4SystemPacketSent, nullptr);
  if (EFI_ERROR(Status)) {
    DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4: IGMP message %x not sent: %r\n", (UINT32)Type, Status);
    NetPacketFree(Packet);
  }
  return Status;
}

EFI_STATUS Ip4IgmpSendReport(IP4_SERVICE_BLOCK *IpSb, UINT32 Group) {
  ASSERT(IpSb != nullptr);
  UINT8 Type = IpSb->IgmpState.V1RouterPresent != 0 ? IGMP_TYPE_V1_MEMBERSHIP_REPORT
                                                    : IGMP_TYPE_V2_MEMBERSHIP_REPORT;
  return Ip4IgmpSendMessage(IpSb, Group, Type, Group);
}
