// IP4_PACKET_INFO: what the IPv4 layer knows about one received datagram or fragment, kept in
// the first 56 bytes of the packet's ProtocolData from the header check to delivery. Relies on
// netlib's packet record.
#pragma once

#include "netrune/netlib/packet.h"

struct IP4_PACKET_INFO {
  UINTN LinkFlags;    // IP4_LINK_FLAG_* reported with the frame
  INTN Cast;          // IP4_CAST_* value: how the datagram is addressed to this host
  INTN Start;         // offset of this packet's payload within the datagram
  INTN End;           // Start + Length
  INTN Length;        // payload bytes in this packet
  UINT32 Life;        // seconds a queued datagram may wait for a receive token; 0: no limit
  EFI_STATUS Status;  // given to the application: EFI_SUCCESS, or EFI_ICMP_ERROR
};

#define IP4_PACKET_INFO_SIZE 56u
static_assert(sizeof(IP4_PACKET_INFO) <= IP4_PACKET_INFO_SIZE,
              "the IPv4 layer's record lies in the first 56 bytes of ProtocolData");
static_assert(IP4_PACKET_INFO_SIZE <= NET_PACKET_PROTOCOL_DATA_SIZE, "inside ProtocolData");

inline IP4_PACKET_INFO *Ip4PacketInfo(NET_PACKET *Packet) {
  return (IP4_PACKET_INFO *)Packet->ProtocolData;
}
