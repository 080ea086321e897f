// The DHCP messages of netrune-host's DHCP4 service: what it sends (a DISCOVER and a REQUEST in
// a UDP datagram whose checksum is right for 0.0.0.0 to 255.255.255.255, the broadcast flag,
// the options asked for) and how it reads a reply, with a table of the replies it lets go and
// why.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/wire/dhcp.h"
#include "netrune/netlib/checksum.h"
#include "platform/hosts/netrune_host_dhcp_message.h"
#include "tests/unit/platform/hosts/dhcp_server_messages.h"

namespace {

// Checks the DHCP message code without a driver or a hub: the datagrams the client builds, a good
// acknowledgement, and a table of spoiled replies. Replies come from the dhcp_server helpers,
// wrapped here with one fixed transaction, client and server. Reading has two stages,
// ReadDhcpDatagram for the UDP layer and then ReadDhcpReply for the message it extracted, and both
// report a refusal through the same Reason variable. The table depends on that order: damage meant
// for the second stage must leave the UDP length and checksum right.
const MacBytes kMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
const EFI_IPv4_ADDRESS kServer = {{10, 92, 0, 1}};
const EFI_IPv4_ADDRESS kOffered = {{10, 92, 0, 55}};
const EFI_IPv4_ADDRESS kBroadcast = {{255, 255, 255, 255}};
const EFI_IPv4_ADDRESS kUnset = {{0, 0, 0, 0}};
const UINT32 kXid = 0x1234ABCD;

// Sums the IPv4 pseudo-header and the datagram with its checksum field left in place. A right
// checksum is the complement of the sum of everything else, so the total in one's complement is
// 0xFFFF.
bool UdpSumGood(const EFI_IPv4_ADDRESS &Source, const EFI_IPv4_ADDRESS &Destination,
                const std::vector<UINT8> &Datagram) {
  std::vector<UINT8> Bytes(12);
  std::memcpy(Bytes.data(), Source.Addr, 4);
  std::memcpy(Bytes.data() + 4, Destination.Addr, 4);
  // Protocol 17 is UDP; byte 8 before it stays zero, as the pseudo-header requires.
  Bytes[9] = 17;
  WireWrite16(Bytes.data() + 10, static_cast<UINT16>(Datagram.size()));
  Bytes.insert(Bytes.end(), Datagram.begin(), Datagram.end());
  return NetChecksumBuffer(Bytes.data(), static_cast<UINT32>(Bytes.size())) == 0xFFFF;
}

// A server's reply to kXid for kMac as a UDP datagram from port 67 to 68, checksummed.
std::vector<UINT8> ServerDatagram(const std::vector<UINT8> &Message) {
  return dhcp_server::ServerDatagram(Message, kServer, kBroadcast);
}

std::vector<UINT8> Reply(UINT8 Type, const std::vector<UINT8> &Options) {
  return dhcp_server::Reply(Type, kXid, kMac, kOffered, Options);
}

// Two routers are listed so that the test of the lease can tell the first from the last.
const std::vector<UINT8> kLeaseOptions =
    dhcp_server::LeaseOptions(kServer, {kServer, {{10, 92, 0, 254}}}, {kServer}, 3600);

TEST(NetruneHostDhcp, TheClientsMessagesAreWhatAServerExpects) {
  // The option codes asked for: subnet mask, router and DNS servers.
  std::vector<UINT8> Wanted = {1, 3, 6};
  // A discover has no address or server to name yet, so both are passed unset, and the options
  // read back below must not contain them.
  std::vector<UINT8> Discover =
      BuildDhcpRequestDatagram(DHCP_MESSAGE_DISCOVER, kXid, kMac, kUnset, kUnset, Wanted);
  std::vector<UINT8> Request =
      BuildDhcpRequestDatagram(DHCP_MESSAGE_REQUEST, kXid, kMac, kOffered, kServer, Wanted);
  for (const std::vector<UINT8> *Datagram : {&Discover, &Request}) {
    ASSERT_GE(Datagram->size(), UDP_HEADER_SIZE + 300u) << "padded to the BOOTP minimum";
    EXPECT_EQ(WireRead16(Datagram->data() + UDP_SOURCE_PORT_OFFSET), UDP_PORT_DHCP_CLIENT);
    EXPECT_EQ(WireRead16(Datagram->data() + UDP_DESTINATION_PORT_OFFSET), UDP_PORT_DHCP_SERVER);
    EXPECT_EQ(WireRead16(Datagram->data() + UDP_LENGTH_OFFSET), Datagram->size());
    EXPECT_TRUE(UdpSumGood(kUnset, kBroadcast, *Datagram));
    const UINT8 *Message = Datagram->data() + UDP_HEADER_SIZE;
    EXPECT_EQ(Message[DHCP_OP_OFFSET], DHCP_OP_BOOTREQUEST);
    EXPECT_EQ(WireRead32(Message + DHCP_XID_OFFSET), kXid);
    EXPECT_EQ(WireRead16(Message + DHCP_FLAGS_OFFSET), DHCP_FLAG_BROADCAST);
    EXPECT_EQ(std::memcmp(Message + DHCP_CHADDR_OFFSET, kMac.data(), kMac.size()), 0);
  }
  // The options, read back as a server reads them.
  auto OptionsOf = [](const std::vector<UINT8> &Datagram) {
    std::vector<UINT8> Message(Datagram.begin() + UDP_HEADER_SIZE, Datagram.end());
    std::vector<DhcpOptionSpan> Spans;
    EXPECT_TRUE(ScanDhcpOptions(Message.data(), DHCP_OPTIONS_OFFSET, Message.size(), &Spans));
    std::vector<std::vector<UINT8>> Out;
    for (const DhcpOptionSpan &Span : Spans) {
      // Each option is flattened to its code followed by its data, without the length byte: 50, 4,
      // 10, 92, 0, 55 on the wire becomes {50, 10, 92, 0, 55}.
      std::vector<UINT8> Option = {Span.Code};
      Option.insert(Option.end(), Message.begin() + static_cast<long>(Span.DataOffset),
                    Message.begin() + static_cast<long>(Span.DataOffset + Span.Length));
      Out.push_back(Option);
    }
    return Out;
  };
  EXPECT_EQ(OptionsOf(Discover),
            (std::vector<std::vector<UINT8>>{{DHCP_OPTION_MESSAGE_TYPE, DHCP_MESSAGE_DISCOVER},
                                             {DHCP_OPTION_PARAMETER_REQUEST_LIST, 1, 3, 6}}));
  EXPECT_EQ(OptionsOf(Request),
            (std::vector<std::vector<UINT8>>{{DHCP_OPTION_MESSAGE_TYPE, DHCP_MESSAGE_REQUEST},
                                             {DHCP_OPTION_REQUESTED_ADDRESS, 10, 92, 0, 55},
                                             {DHCP_OPTION_SERVER_ID, 10, 92, 0, 1},
                                             {DHCP_OPTION_PARAMETER_REQUEST_LIST, 1, 3, 6}}));
}

TEST(NetruneHostDhcp, AnAcknowledgementGivesTheLease) {
  std::vector<UINT8> Message;
  // The count serves as a start value that is no real reason, so a refusal that forgot to set one
  // would show up in comparisons like those of the table below.
  DhcpDropReason Reason = DhcpDropReasonCount;
  ASSERT_TRUE(ReadDhcpDatagram(ServerDatagram(Reply(DHCP_MESSAGE_ACK, kLeaseOptions)), kServer,
                               kBroadcast, &Message, &Reason));
  DhcpReply Got;
  ASSERT_TRUE(ReadDhcpReply(Message, kXid, kMac, &Got, &Reason));
  EXPECT_EQ(Got.MessageType, DHCP_MESSAGE_ACK);
  EXPECT_EQ(std::memcmp(Got.YourAddress.Addr, kOffered.Addr, 4), 0);
  EXPECT_EQ(std::memcmp(Got.ServerId.Addr, kServer.Addr, 4), 0);
  EXPECT_TRUE(Got.HasMask);
  EXPECT_EQ(Got.SubnetMask.Addr[2], 255);
  EXPECT_TRUE(Got.HasRouter);
  EXPECT_EQ(std::memcmp(Got.Router.Addr, kServer.Addr, 4), 0) << "the first router listed";
  EXPECT_EQ(Got.LeaseTime, 3600u);
}

struct Refused {
  const char *What;
  // Damages a good offer datagram in place; Reason is what the two reading stages must then
  // report.
  std::function<void(std::vector<UINT8> *Datagram)> Spoil;
  DhcpDropReason Reason;
};

TEST(NetruneHostDhcp, RepliesThatAreNotForUsOrDoNotParseAreLetGoWithTheReason) {
  auto Message = [](std::vector<UINT8> *D) { return D->data() + UDP_HEADER_SIZE; };
  // Wraps the altered message in a new UDP header, so that length and checksum are right again and
  // the refusal comes from the message itself.
  auto Resum = [](std::vector<UINT8> *D) {
    *D = ServerDatagram(std::vector<UINT8>(D->begin() + UDP_HEADER_SIZE, D->end()));
  };
  const Refused kCases[] = {
      {"shorter than a UDP header", [](std::vector<UINT8> *D) { D->resize(6); },
       DhcpDropNotUdpToClient},
      {"to another port",
       [](std::vector<UINT8> *D) { WireWrite16(D->data() + UDP_DESTINATION_PORT_OFFSET, 69); },
       DhcpDropNotUdpToClient},
      {"a UDP length beyond the data",
       [](std::vector<UINT8> *D) { WireWrite16(D->data() + UDP_LENGTH_OFFSET, 4000); },
       DhcpDropBadUdp},
      {"a wrong UDP checksum", [](std::vector<UINT8> *D) { (*D)[UDP_HEADER_SIZE + 20] ^= 1; },
       DhcpDropBadUdp},
      {"a request, not a reply",
       [&](std::vector<UINT8> *D) {
         Message(D)[DHCP_OP_OFFSET] = DHCP_OP_BOOTREQUEST;
         Resum(D);
       },
       DhcpDropNotReply},
      {"no options cookie",
       [&](std::vector<UINT8> *D) {
         Message(D)[DHCP_MAGIC_OFFSET] = 0;
         Resum(D);
       },
       DhcpDropNotReply},
      {"cut inside the fixed header",
       [&](std::vector<UINT8> *D) {
         // 100 bytes of message end well before the options, which start at byte 240.
         D->resize(UDP_HEADER_SIZE + 100);
         Resum(D);
       },
       DhcpDropNotReply},
      {"another transaction",
       [&](std::vector<UINT8> *D) {
         Message(D)[DHCP_XID_OFFSET] ^= 1;
         Resum(D);
       },
       DhcpDropNotOurs},
      {"another client's address",
       [&](std::vector<UINT8> *D) {
         // Flips one bit in the last byte of the client's address, turning 0x0A into 0x0B.
         Message(D)[DHCP_CHADDR_OFFSET + 5] ^= 1;
         Resum(D);
       },
       DhcpDropNotOurs},
      {"an option running past the message",
       [&](std::vector<UINT8> *D) {
         // The message ends with the lease time (code, length 4, four bytes) and the end option.
         // Cutting four bytes leaves the code, the length and one data byte, so the option claims
         // three bytes that are not there.
         D->resize(D->size() - 4);
         Resum(D);
       },
       DhcpDropBadOptions},
      {"no end option",
       [&](std::vector<UINT8> *D) {
         // A pad takes the place of the end option, so the size is unchanged and the missing end
         // is the one defect.
         D->pop_back();
         D->push_back(DHCP_OPTION_PAD);
         Resum(D);
       },
       DhcpDropBadOptions},
  };
  for (const Refused &Case : kCases) {
    std::vector<UINT8> Datagram = ServerDatagram(Reply(DHCP_MESSAGE_OFFER, kLeaseOptions));
    Case.Spoil(&Datagram);
    std::vector<UINT8> Message;
    DhcpReply Got;
    DhcpDropReason Reason = DhcpDropReasonCount;
    // The second stage runs only if the first accepts, so Reason belongs to the stage that
    // refused.
    bool Taken = ReadDhcpDatagram(Datagram, kServer, kBroadcast, &Message, &Reason) &&
                 ReadDhcpReply(Message, kXid, kMac, &Got, &Reason);
    EXPECT_FALSE(Taken) << Case.What;
    EXPECT_EQ(Reason, Case.Reason) << Case.What << ": " << DhcpDropReasonName(Reason);
  }
  // Without a message type it is no DHCP reply at all (a plain BOOTP one).
  std::vector<UINT8> Bootp = Reply(DHCP_MESSAGE_OFFER, {DHCP_OPTION_END});
  // Removes the three bytes of the message type option (code, length, value), which Reply puts
  // first; the end option alone remains.
  Bootp.erase(Bootp.begin() + DHCP_OPTIONS_OFFSET, Bootp.begin() + DHCP_OPTIONS_OFFSET + 3);
  DhcpReply Got;
  DhcpDropReason Reason = DhcpDropReasonCount;
  EXPECT_FALSE(ReadDhcpReply(Bootp, kXid, kMac, &Got, &Reason));
  EXPECT_EQ(Reason, DhcpDropBadOptions);
}

}  // namespace
