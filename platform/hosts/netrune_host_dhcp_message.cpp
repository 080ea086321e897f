// The DHCP messages of netrune-host's DHCP4 service: building the client's two messages and
// reading a server's reply, every length checked against the bytes there. Relies on
// common/wire (DHCP, UDP, IPv4) and netlib's checksum.
#include "platform/hosts/netrune_host_dhcp_message.h"

#include <cstring>

#include "common/wire/dhcp.h"
#include "common/wire/ipv4.h"
#include "netrune/netlib/checksum.h"

namespace {

// Old BOOTP relays drop shorter messages; the options are padded up to it.
const size_t kMinimumMessage = 300;
// Plays two parts: the mark of an address not given, which leaves its option out of a message, and
// the source in the pseudo header of what is sent.
const EFI_IPv4_ADDRESS kUnset = {{0, 0, 0, 0}};
const EFI_IPv4_ADDRESS kBroadcast = {{255, 255, 255, 255}};

// The one's-complement sum of the pseudo header and the UDP datagram.
UINT16 UdpSum(const EFI_IPv4_ADDRESS &Source, const EFI_IPv4_ADDRESS &Destination,
              const UINT8 *Datagram, size_t Length) {
  // Zero-filled, so byte 8 of the 12-byte pseudo header stays 0 as UDP requires.
  std::vector<UINT8> Bytes(12 + Length);
  std::memcpy(Bytes.data(), Source.Addr, 4);
  std::memcpy(Bytes.data() + 4, Destination.Addr, 4);
  Bytes[9] = IPV4_PROTOCOL_UDP;
  WireWrite16(Bytes.data() + 10, static_cast<UINT16>(Length));
  std::memcpy(Bytes.data() + 12, Datagram, Length);
  // The sum comes back uncomplemented: a datagram summed with its own valid checksum gives 0xFFFF,
  // and a sender must store the complement.
  return NetChecksumBuffer(Bytes.data(), static_cast<UINT32>(Bytes.size()));
}

// Length must fit the single length byte, so at most 255. Data must not point into *Out, which may
// move its storage as it grows.
void AddOption(std::vector<UINT8> *Out, UINT8 Code, const UINT8 *Data, size_t Length) {
  Out->push_back(Code);
  Out->push_back(static_cast<UINT8>(Length));
  Out->insert(Out->end(), Data, Data + Length);
}

}  // namespace

// The names stand in the order of DhcpDropReason, so a new reason needs its text at the same
// place. A number past the last gives "unknown".
const char *DhcpDropReasonName(UINT32 Reason) {
  static const char *const kNames[DhcpDropReasonCount] = {
      "not UDP from the server port to the client port", "bad UDP length or checksum",
      "not a DHCP reply", "another transaction or client", "bad options"};
  return Reason < DhcpDropReasonCount ? kNames[Reason] : "unknown";
}

// Length is the end offset within Bytes, not a count from Offset. Spans are appended as they are
// found, so after false *Options may still hold those before the bad one. With the bytes 53, 1, 5,
// 255 at offset 240, it adds {53, 1, 242}, moves to 243 and ends there with true.
bool ScanDhcpOptions(const UINT8 *Bytes, size_t Offset, size_t Length,
                     std::vector<DhcpOptionSpan> *Options) {
  size_t At = Offset;
  while (At < Length) {
    UINT8 Code = Bytes[At];
    if (Code == DHCP_OPTION_END) {
      return true;
    }
    // Pad is one byte with no length byte after it, so it must be handled before Bytes[At + 1] is
    // read as a length.
    if (Code == DHCP_OPTION_PAD) {
      At++;
      continue;
    }
    // The first test keeps the read of the length byte in the second one inside the field.
    if (At + DHCP_OPTION_HEADER_SIZE > Length ||
        At + DHCP_OPTION_HEADER_SIZE + Bytes[At + 1] > Length) {
      return false;
    }
    Options->push_back({Code, Bytes[At + 1], At + DHCP_OPTION_HEADER_SIZE});
    At += DHCP_OPTION_HEADER_SIZE + Bytes[At + 1];
  }
  return false;
}

bool ReadDhcpDatagram(const std::vector<UINT8> &Datagram, const EFI_IPv4_ADDRESS &Source,
                      const EFI_IPv4_ADDRESS &Destination, std::vector<UINT8> *Message,
                      DhcpDropReason *Reason) {
  // The size test comes first because the port reads need a whole UDP header.
  if (Datagram.size() < UDP_HEADER_SIZE ||
      WireRead16(Datagram.data() + UDP_SOURCE_PORT_OFFSET) != UDP_PORT_DHCP_SERVER ||
      WireRead16(Datagram.data() + UDP_DESTINATION_PORT_OFFSET) != UDP_PORT_DHCP_CLIENT) {
    *Reason = DhcpDropNotUdpToClient;
    return false;
  }
  size_t Length = WireRead16(Datagram.data() + UDP_LENGTH_OFFSET);
  // A checksum field of 0 means the sender made none, so there is nothing to verify.
  bool Summed = WireRead16(Datagram.data() + UDP_CHECKSUM_OFFSET) != 0;
  // Length comes from the sender, so it is bounded by the bytes received before UdpSum reads that
  // many.
  if (Length < UDP_HEADER_SIZE || Length > Datagram.size() ||
      (Summed && UdpSum(Source, Destination, Datagram.data(), Length) != 0xFFFF)) {
    *Reason = DhcpDropBadUdp;
    return false;
  }
  // Bytes after the UDP length are left out. A length of 308 gives a message of 300 bytes; a
  // length of 8 gives an empty one, which ReadDhcpReply turns down by its size.
  Message->assign(Datagram.begin() + UDP_HEADER_SIZE,
                  Datagram.begin() + static_cast<std::ptrdiff_t>(Length));
  return true;
}

bool ReadDhcpReply(const std::vector<UINT8> &Message, UINT32 Xid, const MacBytes &Mac,
                   DhcpReply *Reply, DhcpDropReason *Reason) {
  const UINT8 *Bytes = Message.data();
  // Once the size passes, the fixed fields read below, up to the cookie, lie inside the message.
  if (Message.size() < DHCP_OPTIONS_OFFSET || Bytes[DHCP_OP_OFFSET] != DHCP_OP_BOOTREPLY ||
      WireRead32(Bytes + DHCP_MAGIC_OFFSET) != DHCP_MAGIC_COOKIE) {
    *Reason = DhcpDropNotReply;
    return false;
  }
  if (WireRead32(Bytes + DHCP_XID_OFFSET) != Xid ||
      std::memcmp(Bytes + DHCP_CHADDR_OFFSET, Mac.data(), Mac.size()) != 0) {
    *Reason = DhcpDropNotOurs;
    return false;
  }
  std::vector<DhcpOptionSpan> Options;
  if (!ScanDhcpOptions(Bytes, DHCP_OPTIONS_OFFSET, Message.size(), &Options)) {
    *Reason = DhcpDropBadOptions;
    return false;
  }
  *Reply = DhcpReply{};
  std::memcpy(Reply->YourAddress.Addr, Bytes + DHCP_YIADDR_OFFSET, 4);
  // Options are taken in order, so a repeated one overwrites the earlier value. One of the wrong
  // length is passed over and leaves the field as it was, except the message type, which falls to
  // 0.
  for (const DhcpOptionSpan &Option : Options) {
    const UINT8 *Data = Bytes + Option.DataOffset;
    switch (Option.Code) {
      case DHCP_OPTION_MESSAGE_TYPE:
        Reply->MessageType = Option.Length == 1 ? Data[0] : 0;
        break;
      case DHCP_OPTION_SERVER_ID:
        if (Option.Length == 4) {
          std::memcpy(Reply->ServerId.Addr, Data, 4);
        }
        break;
      case DHCP_OPTION_SUBNET_MASK:
        if (Option.Length == 4) {
          std::memcpy(Reply->SubnetMask.Addr, Data, 4);
          Reply->HasMask = true;
        }
        break;
      case DHCP_OPTION_ROUTER:
        // The first of the routers listed.
        if (Option.Length >= 4 && Option.Length % 4 == 0) {
          std::memcpy(Reply->Router.Addr, Data, 4);
          Reply->HasRouter = true;
        }
        break;
      case DHCP_OPTION_LEASE_TIME:
        if (Option.Length == 4) {
          Reply->LeaseTime = WireRead32(Data);
        }
        break;
      default:
        break;
    }
  }
  // A type of 0 stands for a missing or malformed option. *Reply has already been overwritten
  // here, so callers must go by the return value.
  if (Reply->MessageType == 0) {
    *Reason = DhcpDropBadOptions;
    return false;
  }
  return true;
}

std::vector<UINT8> BuildDhcpRequestDatagram(UINT8 MessageType, UINT32 Xid, const MacBytes &Mac,
                                            const EFI_IPv4_ADDRESS &Requested,
                                            const EFI_IPv4_ADDRESS &Server,
                                            const std::vector<UINT8> &Wanted) {
  std::vector<UINT8> Out(UDP_HEADER_SIZE + DHCP_OPTIONS_OFFSET, 0);
  // Points into Out's storage, which AddOption may reallocate: the fixed fields must all be
  // written before the first option is added.
  UINT8 *Message = Out.data() + UDP_HEADER_SIZE;
  Message[DHCP_OP_OFFSET] = DHCP_OP_BOOTREQUEST;
  Message[DHCP_HTYPE_OFFSET] = DHCP_HTYPE_ETHERNET;
  Message[DHCP_HLEN_OFFSET] = static_cast<UINT8>(Mac.size());
  WireWrite32(Message + DHCP_XID_OFFSET, Xid);
  // Without an address the client cannot take a unicast answer: the server broadcasts.
  WireWrite16(Message + DHCP_FLAGS_OFFSET, DHCP_FLAG_BROADCAST);
  std::memcpy(Message + DHCP_CHADDR_OFFSET, Mac.data(), Mac.size());
  WireWrite32(Message + DHCP_MAGIC_OFFSET, DHCP_MAGIC_COOKIE);
  AddOption(&Out, DHCP_OPTION_MESSAGE_TYPE, &MessageType, 1);
  // A DISCOVER passes 0 for both addresses, so neither option is sent.
  if (std::memcmp(Requested.Addr, kUnset.Addr, 4) != 0) {
    AddOption(&Out, DHCP_OPTION_REQUESTED_ADDRESS, Requested.Addr, 4);
  }
  if (std::memcmp(Server.Addr, kUnset.Addr, 4) != 0) {
    AddOption(&Out, DHCP_OPTION_SERVER_ID, Server.Addr, 4);
  }
  if (!Wanted.empty()) {
    AddOption(&Out, DHCP_OPTION_PARAMETER_REQUEST_LIST, Wanted.data(), Wanted.size());
  }
  // The end option goes before the padding, as a reader stops there. With no addresses and an
  // empty Wanted, the message is 240 + 3 + 1 = 244 bytes, padded to 300, and the datagram is 308.
  Out.push_back(DHCP_OPTION_END);
  if (Out.size() < UDP_HEADER_SIZE + kMinimumMessage) {
    Out.resize(UDP_HEADER_SIZE + kMinimumMessage, DHCP_OPTION_PAD);
  }
  WireWrite16(Out.data() + UDP_SOURCE_PORT_OFFSET, UDP_PORT_DHCP_CLIENT);
  WireWrite16(Out.data() + UDP_DESTINATION_PORT_OFFSET, UDP_PORT_DHCP_SERVER);
  // Must follow the padding, since the length counts it.
  WireWrite16(Out.data() + UDP_LENGTH_OFFSET, static_cast<UINT16>(Out.size()));
  // Summed last, over the final bytes, while the checksum field is still 0 from the initial fill.
  UINT16 Sum = static_cast<UINT16>(~UdpSum(kUnset, kBroadcast, Out.data(), Out.size()));
  // A sum of 0 goes out as all ones: 0 says that there is no checksum.
  Sum = Sum == 0 ? 0xFFFF : Sum;
  std::memcpy(Out.data() + UDP_CHECKSUM_OFFSET, &Sum, sizeof(Sum));
  return Out;
}
