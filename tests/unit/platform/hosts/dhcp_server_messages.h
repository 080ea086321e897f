// What a DHCP server sends, for the tests of netrune-host's DHCP4 service: a reply message to a
// client's transaction with the options given, inside a UDP datagram from port 67 to 68
// checksummed for its addresses, and that datagram inside an Ethernet frame with its IPv4
// header (for a server on the in-memory hub). Host test code; relies on common/wire and
// netlib's checksum.
#pragma once

#include <cstring>
#include <vector>

#include "common/wire/dhcp.h"
#include "common/wire/ethernet.h"
#include "common/wire/ipv4.h"
#include "netrune/netlib/checksum.h"
#include "platform/core/snp/simulated_nic.h"

namespace dhcp_server {

inline void StoreSum(UINT8 *Field, const std::vector<UINT8> &Bytes) {
  UINT16 Sum =
      static_cast<UINT16>(~NetChecksumBuffer(Bytes.data(), static_cast<UINT32>(Bytes.size())));
  std::memcpy(Field, &Sum, sizeof(Sum));
}

// A reply of Type to transaction Xid of the client Mac, offering Offered, with Options after
// the message type (the options field's end included by the caller).
inline std::vector<UINT8> Reply(UINT8 Type, UINT32 Xid, const MacBytes &Mac,
                                const EFI_IPv4_ADDRESS &Offered,
                                const std::vector<UINT8> &Options) {
  std::vector<UINT8> Message(DHCP_OPTIONS_OFFSET, 0);
  Message[DHCP_OP_OFFSET] = DHCP_OP_BOOTREPLY;
  Message[DHCP_HTYPE_OFFSET] = DHCP_HTYPE_ETHERNET;
  Message[DHCP_HLEN_OFFSET] = static_cast<UINT8>(Mac.size());
  WireWrite32(Message.data() + DHCP_XID_OFFSET, Xid);
  std::memcpy(Message.data() + DHCP_YIADDR_OFFSET, Offered.Addr, 4);
  std::memcpy(Message.data() + DHCP_CHADDR_OFFSET, Mac.data(), Mac.size());
  WireWrite32(Message.data() + DHCP_MAGIC_OFFSET, DHCP_MAGIC_COOKIE);
  Message.insert(Message.end(), {DHCP_OPTION_MESSAGE_TYPE, 1, Type});
  Message.insert(Message.end(), Options.begin(), Options.end());
  return Message;
}

// The options of a lease from Server: its identifier, a /24 mask, the routers and DNS servers
// given (none: no such option), the lease time, and the end option.
inline std::vector<UINT8> LeaseOptions(const EFI_IPv4_ADDRESS &Server,
                                       const std::vector<EFI_IPv4_ADDRESS> &Routers,
                                       const std::vector<EFI_IPv4_ADDRESS> &Dns, UINT32 LeaseTime) {
  std::vector<UINT8> Out = {DHCP_OPTION_SERVER_ID, 4};
  Out.insert(Out.end(), Server.Addr, Server.Addr + 4);
  Out.insert(Out.end(), {DHCP_OPTION_SUBNET_MASK, 4, 255, 255, 255, 0});
  for (auto [Code, List] : {std::make_pair(UINT8{DHCP_OPTION_ROUTER}, &Routers),
                            std::make_pair(UINT8{DHCP_OPTION_DNS_SERVERS}, &Dns)}) {
    if (List->empty()) {
      continue;
    }
    Out.push_back(Code);
    Out.push_back(static_cast<UINT8>(4 * List->size()));
    for (const EFI_IPv4_ADDRESS &Address : *List) {
      Out.insert(Out.end(), Address.Addr, Address.Addr + 4);
    }
  }
  Out.insert(Out.end(), {DHCP_OPTION_LEASE_TIME, 4});
  Out.resize(Out.size() + 4);
  WireWrite32(Out.data() + Out.size() - 4, LeaseTime);
  Out.push_back(DHCP_OPTION_END);
  return Out;
}

// Message in a UDP datagram from the server port to the client port, from Source to
// Destination.
inline std::vector<UINT8> ServerDatagram(const std::vector<UINT8> &Message,
                                         const EFI_IPv4_ADDRESS &Source,
                                         const EFI_IPv4_ADDRESS &Destination) {
  std::vector<UINT8> Out(UDP_HEADER_SIZE);
  WireWrite16(Out.data() + UDP_SOURCE_PORT_OFFSET, UDP_PORT_DHCP_SERVER);
  WireWrite16(Out.data() + UDP_DESTINATION_PORT_OFFSET, UDP_PORT_DHCP_CLIENT);
  WireWrite16(Out.data() + UDP_LENGTH_OFFSET,
              static_cast<UINT16>(UDP_HEADER_SIZE + Message.size()));
  Out.insert(Out.end(), Message.begin(), Message.end());
  std::vector<UINT8> Pseudo(12);
  std::memcpy(Pseudo.data(), Source.Addr, 4);
  std::memcpy(Pseudo.data() + 4, Destination.Addr, 4);
  Pseudo[9] = IPV4_PROTOCOL_UDP;
  WireWrite16(Pseudo.data() + 10, static_cast<UINT16>(Out.size()));
  Pseudo.insert(Pseudo.end(), Out.begin(), Out.end());
  StoreSum(Out.data() + UDP_CHECKSUM_OFFSET, Pseudo);
  return Out;
}

// Datagram (UDP) broadcast from the server's MAC and address, as one frame.
inline Frame BroadcastFrame(const MacBytes &ServerMac, const EFI_IPv4_ADDRESS &Server,
                            const std::vector<UINT8> &Datagram) {
  Frame Out(ETHERNET_HEADER_SIZE + IPV4_MIN_HEADER_SIZE, 0);
  std::memset(Out.data() + ETHERNET_DESTINATION_OFFSET, 0xFF, ETHERNET_ADDRESS_SIZE);
  std::memcpy(Out.data() + ETHERNET_SOURCE_OFFSET, ServerMac.data(), ETHERNET_ADDRESS_SIZE);
  EthernetSetTypeField(Out.data(), ETHERNET_TYPE_IPV4);
  UINT8 *Header = Out.data() + ETHERNET_HEADER_SIZE;
  Header[IPV4_VERSION_IHL_OFFSET] = (IPV4_VERSION << 4) | (IPV4_MIN_HEADER_SIZE / 4);
  WireWrite16(Header + IPV4_TOTAL_LENGTH_OFFSET,
              static_cast<UINT16>(IPV4_MIN_HEADER_SIZE + Datagram.size()));
  Header[IPV4_TTL_OFFSET] = IPV4_DEFAULT_TTL;
  Header[IPV4_PROTOCOL_OFFSET] = IPV4_PROTOCOL_UDP;
  std::memcpy(Header + IPV4_SOURCE_OFFSET, Server.Addr, 4);
  std::memset(Header + IPV4_DESTINATION_OFFSET, 0xFF, 4);
  StoreSum(Header + IPV4_CHECKSUM_OFFSET,
           std::vector<UINT8>(Header, Header + IPV4_MIN_HEADER_SIZE));
  Out.insert(Out.end(), Datagram.begin(), Datagram.end());
  return Out;
}

}  // namespace dhcp_server
