// ICMP through frames on the in-memory hub: echo requests answered (fields, TTL, source of the
// routing interface, whatever the request's destination, fragmented both ways), the messages
// dropped before a byte past their end is read, the queries and errors delivered instead of
// answered, redirects changing the instances' next hop only when the gateway in use sends them
// (seen in the destination MAC of the next frame), the supported-type list against the type
// classes, and tshark's reading of every reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/wire/icmp.h"
#include "netrune/ip4/icmp.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/transmit.h"
#include "service_fixture.h"
#include "tshark_check.h"

namespace ip4_service_test {
namespace {

using ip4_link_test::kBroadcastMac;
using ip4_link_test::kMacB;

const MacBytes kMacC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0C};
const MacBytes kAllSystemsMac = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

class IcmpTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // An ASSERT inside the base SetUp returns only from that function, so a fatal failure there
    // has to be looked for before the service is used.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Ip4IgmpStart(IpSb()), EFI_SUCCESS);  // so that 224.0.0.1 reaches the service
    AddPeer(*Service->World->NicB, "10.0.0.2");
  }
  // Member destructors run only after TearDown has returned, so the vector is emptied by hand to
  // end the peers ahead of the base teardown.
  void TearDown() override {
    Peers.clear();
    ServiceTest::TearDown();
  }
  void AddPeer(SimulatedNic &Nic, const char *Address) {
    Peers.push_back(std::make_unique<ArpPeer>(*Service->World, Nic, Ip(Address)));
    ASSERT_TRUE(Peers.back()->Ok());
  }
  // Lets ARP resolve and every send complete.
  void Settle() {
    for (int Step = 0; Step < 50; Step++) {
      Model.AdvanceTimeMs(10);
    }
    NetDispatchDeferred();
  }
  void ReceiveAndSettle(const Datagram &D, const MacBytes &To = ip4_link_test::kMacA) {
    Service->Receive(D, To);
    Settle();
  }
  std::vector<SentDatagram> Sent(size_t First = 0) const {
    return SentDatagrams(*Service->World->Hub, ip4_link_test::kMacA, First);
  }

  std::vector<std::unique_ptr<ArpPeer>> Peers;  // go before the service
};

Datagram IcmpDatagram(const std::vector<UINT8> &Message, UINT32 Source = Ip("10.0.0.2"),
                      UINT32 Destination = Ip("10.0.0.1")) {
  Datagram D;
  D.Protocol = IPV4_PROTOCOL_ICMP;
  D.Source = Source;
  D.Destination = Destination;
  D.Payload = Message;
  return D;
}

// The ICMP message the frames carry, put together from its fragments in offset order.
std::vector<UINT8> Reassembled(std::vector<SentDatagram> Pieces) {
  // The mask removes the flag bits, so that a set more-fragments bit does not disturb the order.
  // Pieces is a copy, so the caller's list keeps its own order.
  std::sort(Pieces.begin(), Pieces.end(), [](const SentDatagram &A, const SentDatagram &B) {
    return (A.Fragment() & IPV4_FRAGMENT_OFFSET_MASK) < (B.Fragment() & IPV4_FRAGMENT_OFFSET_MASK);
  });
  std::vector<UINT8> Out;
  for (const SentDatagram &P : Pieces) {
    // Offsets count units of 8 bytes: after one piece of 1480 bytes the next must say 185, since
    // 185 * 8 = 1480. A lost middle piece or an overlap breaks the equality; a lost last piece
    // does not, and is caught by the caller's size comparison.
    EXPECT_EQ((P.Fragment() & IPV4_FRAGMENT_OFFSET_MASK) * 8u, Out.size()) << "no gap";
    Out.insert(Out.end(), P.Payload.begin(), P.Payload.end());
  }
  return Out;
}

// Echo data whose request checksum, in network order, lies above 0xF7FF: turning the type from
// 8 into 0 then carries out of the top of the checksum.
std::vector<UINT8> DataForCarry() {
  // The type is the high byte of its 16-bit word, so going from 8 to 0 lowers the sum by 0x0800
  // and raises the checksum by as much. 0xF7FF + 0x0800 is 0xFFFF and still fits; 0xF800 + 0x0800
  // is 0x10000, and its carry must be folded back in.
  for (UINT8 Seed = 0;; Seed++) {
    std::vector<UINT8> Data = Pattern(56, Seed);
    // The last data byte is the low half of its word, so this loop shifts the checksum by at most
    // 254; when that does not reach the wanted range, the next Seed gives a new starting sum.
    for (UINT8 Tail = 0; Tail < 255; Tail++) {
      Data[55] = Tail;
      std::vector<UINT8> M = IcmpMessage(ICMP_TYPE_ECHO_REQUEST, 0, 0x12340001, Data);
      if (WireRead16(&M[ICMP_CHECKSUM_OFFSET]) > 0xF7FF) {
        return Data;
      }
    }
  }
}

// Destination and To belong together: a broadcast or group address needs its matching MAC.
// ZeroChecksum sends the checksum field as zero, which the service takes as left out and not as
// wrong.
struct EchoCase {
  const char *Name;
  const char *Destination;
  MacBytes To;
  std::vector<UINT8> Data;
  UINT8 Code;
  bool ZeroChecksum;
  size_t RequestPiece;  // 0: the request arrives whole; else in fragments of this many bytes
};

void PrintTo(const EchoCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class EchoTest : public IcmpTest, public ::testing::WithParamInterface<EchoCase> {};

// Sends one echo request, whole or in pieces, and checks the answer in layers: the IPv4 fields of
// each frame, then the ICMP message put together from them, then tshark's reading of the capture.
TEST_P(EchoTest, AnsweredWithTheRequestsFieldsFromTheRoutingInterface) {
  const EchoCase &Case = GetParam();
  // Identifier and sequence share one 32-bit word: 0xBEEF0007 is read back below as 0xBEEF and
  // 0x0007.
  std::vector<UINT8> Request = IcmpMessage(ICMP_TYPE_ECHO_REQUEST, Case.Code, 0xBEEF0007, Case.Data,
                                           Case.ZeroChecksum ? 0 : -1);
  Datagram D = IcmpDatagram(Request, Ip("10.0.0.2"), Ip(Case.Destination));
  if (Case.RequestPiece == 0) {
    Service->Receive(D, Case.To);
  } else {
    for (const Datagram &Piece : Fragments(D, Case.RequestPiece)) {
      Service->Receive(Piece, Case.To);
    }
  }
  Settle();

  std::vector<SentDatagram> Replies = Sent();
  ASSERT_FALSE(Replies.empty()) << "no reply";
  // Division rounded up by the 1480 bytes that fit a 1500-byte packet after a 20-byte header. A
  // message of 3000 bytes gives (3000 + 1479) / 1480 = 3, one of 64 bytes gives 1.
  EXPECT_EQ(Replies.size(), (Request.size() + 1479) / 1480) << "pieces of the reply";
  for (const SentDatagram &R : Replies) {
    EXPECT_EQ(R.Destination, kMacB) << "to the requester's MAC";
    EXPECT_EQ(R.Protocol(), IPV4_PROTOCOL_ICMP);
    EXPECT_EQ(R.Ttl(), 64);
    EXPECT_EQ(IpText(R.Source()), "10.0.0.1") << "the interface's address, not the destination";
    EXPECT_EQ(IpText(R.Destination4()), "10.0.0.2");
    EXPECT_EQ(R.Header[IPV4_TOS_OFFSET], 0);
    EXPECT_EQ(R.Header.size(), IPV4_MIN_HEADER_SIZE) << "no options";
  }
  std::vector<UINT8> Reply = Reassembled(Replies);
  ASSERT_EQ(Reply.size(), Request.size());
  EXPECT_EQ(Reply[ICMP_TYPE_OFFSET], ICMP_TYPE_ECHO_REPLY);
  EXPECT_EQ(Reply[ICMP_CODE_OFFSET], Case.Code);
  EXPECT_EQ(WireRead16(&Reply[ICMP_ECHO_IDENTIFIER_OFFSET]), 0xBEEF);
  EXPECT_EQ(WireRead16(&Reply[ICMP_ECHO_SEQUENCE_OFFSET]), 0x0007);
  EXPECT_TRUE(
      std::equal(Reply.begin() + ICMP_HEADER_SIZE, Reply.end(), Request.begin() + ICMP_HEADER_SIZE))
      << "the data comes back as it was";
  // Holds for ChecksumLeftOut too: a request with a zero field still gets a reply with a computed
  // checksum.
  EXPECT_NE(WireRead16(&Reply[ICMP_CHECKSUM_OFFSET]), 0) << "a reply always carries a checksum";
  // Summed with its checksum in place, a correct message gives 0xFFFF, and the complement of that
  // is 0.
  EXPECT_EQ(
      static_cast<UINT16>(~NetChecksumBuffer(Reply.data(), static_cast<UINT32>(Reply.size()))), 0)
      << "reply checksum";
  EXPECT_EQ(Service->AllDrops(), 0u);
  EXPECT_TRUE(IsListEmpty(&Service->Primary->SentFrames)) << "every reply completed";

  if (!ip4_tshark::Available()) {
    GTEST_SKIP() << "tshark is not installed (the reply itself was checked)";
  }
  // A fragmented reply counts once, because tshark decodes ICMP in the frame that completes the
  // reassembly.
  EXPECT_EQ(
      ip4_tshark::ExpectClean(PcapPath, ip4_tshark::kFromUs + " && icmp",
                              {"ip.checksum.status", "icmp.checksum.status"}, ip4_tshark::kFromUs),
      1u)
      << "tshark sees one reply";
}

// The odd length leaves a last byte without a partner in the checksum, and NoData is the bare
// 8-byte header. In FragmentedBothWays 8 + 2992 = 3000 bytes arrive as 1480, 1480 and 40, and the
// reply leaves in three pieces too. The broadcast and group rows must still be answered from
// 10.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Requests, EchoTest,
    ::testing::Values(
        EchoCase{"Unicast", "10.0.0.1", ip4_link_test::kMacA, Pattern(56, 3), 0, false, 0},
        EchoCase{"ChecksumLeftOut", "10.0.0.1", ip4_link_test::kMacA, Pattern(56, 3), 0, true, 0},
        EchoCase{"OddLengthAndCode", "10.0.0.1", ip4_link_test::kMacA, Pattern(57, 9), 7, false, 0},
        EchoCase{"ChecksumCarries", "10.0.0.1", ip4_link_test::kMacA, DataForCarry(), 0, false, 0},
        EchoCase{"NoData", "10.0.0.1", ip4_link_test::kMacA, {}, 0, false, 0},
        EchoCase{"SubnetBroadcast", "10.0.0.255", kBroadcastMac, Pattern(56, 3), 0, false, 0},
        EchoCase{"LinkBroadcast", "255.255.255.255", kBroadcastMac, Pattern(56, 3), 0, false, 0},
        EchoCase{"AllSystemsGroup", "224.0.0.1", kAllSystemsMac, Pattern(56, 3), 0, false, 0},
        EchoCase{"FragmentedBothWays", "10.0.0.1", ip4_link_test::kMacA, Pattern(2992, 5), 0, false,
                 1480}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct DropCase {
  const char *Name;
  std::function<Datagram()> Make;
  IP4_DROP_REASON Reason;
};

// gtest finds this overload by argument-dependent lookup and prints the name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const DropCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class IcmpDropTest : public IcmpTest, public ::testing::WithParamInterface<DropCase> {};

// The message as given, with a good checksum over the bytes kept.
std::vector<UINT8> Cut(std::vector<UINT8> Message, size_t Length) {
  // Shortening leaves the old checksum covering bytes that are gone, so it is computed again
  // below; otherwise a row meant for the length check could be dropped for its checksum instead.
  Message.resize(Length);
  if (Length >= ICMP_FIXED_SIZE) {
    Message[ICMP_CHECKSUM_OFFSET] = Message[ICMP_CHECKSUM_OFFSET + 1] = 0;
    UINT16 Sum =
        static_cast<UINT16>(~NetChecksumBuffer(Message.data(), static_cast<UINT32>(Length)));
    std::memcpy(&Message[ICMP_CHECKSUM_OFFSET], &Sum, 2);
  }
  return Message;
}

// A datagram 10.0.0.1 sent to Destination with Protocol, as an error message quotes it.
std::vector<UINT8> Quote(UINT8 Protocol = IPV4_PROTOCOL_UDP, const char *Destination = "10.9.9.9",
                         const char *Source = "10.0.0.1") {
  Datagram Quoted;
  Quoted.Source = Ip(Source);
  Quoted.Destination = Ip(Destination);
  Quoted.Protocol = Protocol;
  Quoted.Payload = Pattern(8, 1);
  return Quoted.Bytes();
}

// The quoted datagram's header without its first data bytes: the least an error carries.
std::vector<UINT8> QuotedHeaderOnly() {
  // With the 8-byte ICMP header in front this makes 28 bytes, the shortest error accepted; the
  // rows of 27 bytes in the drop tests lie one below it.
  std::vector<UINT8> Bytes = Quote();
  Bytes.resize(IPV4_MIN_HEADER_SIZE);
  return Bytes;
}

// The receiver accepts any protocol, ICMP errors and broadcasts, so an empty App.Got shows that
// the message was dropped before delivery and not merely filtered out by the instance.
TEST_P(IcmpDropTest, DroppedUnderItsReasonAndNeitherAnsweredNorDelivered) {
  EFI_IP4_CONFIG_DATA Config = DefaultConfig(IPV4_PROTOCOL_ICMP);
  Config.AcceptAnyProtocol = TRUE;
  Config.AcceptIcmpErrors = TRUE;
  Config.AcceptBroadcast = TRUE;
  Receiver &App = AddReceiver(Config);
  Datagram D = GetParam().Make();
  ReceiveAndSettle(D, D.Destination == Ip("10.0.0.255") ? kBroadcastMac : ip4_link_test::kMacA);
  EXPECT_EQ(Service->Drops(GetParam().Reason), 1u) << Ip4DropReasonName(GetParam().Reason);
  EXPECT_EQ(Service->AllDrops(), 1u);
  EXPECT_TRUE(App.Got.empty());
  EXPECT_TRUE(Sent().empty()) << "no ICMP message answers a bad one";
}

Datagram Echo() {
  return IcmpDatagram(IcmpMessage(ICMP_TYPE_ECHO_REQUEST, 0, 0x00010001, Pattern(8, 2)));
}

// The rows pin the order of the checks as well. Four bytes of type 255 with a good checksum fall
// under the unknown type and not under the length, so the type is looked up before an 8-byte
// header is demanded; three bytes are too short even for that. An unreachable or redirect needs 8
// + 20 = 28 bytes, hence the rows of 27. Timestamp replies and router solicitations are real ICMP
// types, yet they count as unknown here.
INSTANTIATE_TEST_SUITE_P(
    Messages, IcmpDropTest,
    ::testing::Values(
        DropCase{"ThreeBytes",
                 [] {
                   return IcmpDatagram({ICMP_TYPE_ECHO_REQUEST, 0, 0});
                 },
                 Ip4DropIcmpTooShort},
        DropCase{"Type17", [] { return IcmpDatagram(IcmpMessage(17, 0, 0, Pattern(20, 1))); },
                 Ip4DropIcmpUnknownType},
        DropCase{"Type255HeaderOnly",
                 [] { return IcmpDatagram(Cut(IcmpMessage(255, 0, 0, {}), 4)); },
                 Ip4DropIcmpUnknownType},
        DropCase{"TimestampReply",
                 [] {
                   return IcmpDatagram(
                       IcmpMessage(ICMP_TYPE_TIMESTAMP_REPLY, 0, 0x00010001, Pattern(12, 1)));
                 },
                 Ip4DropIcmpUnknownType},
        DropCase{"RouterSolicitation", [] { return IcmpDatagram(IcmpMessage(10, 0, 0, {})); },
                 Ip4DropIcmpUnknownType},
        DropCase{"BadChecksum",
                 [] {
                   return IcmpDatagram(
                       IcmpMessage(ICMP_TYPE_ECHO_REQUEST, 0, 0x00010001, Pattern(8, 2), 0x1234));
                 },
                 Ip4DropIcmpBadChecksum},
        DropCase{"EchoOfSevenBytes",
                 [] {
                   return IcmpDatagram(
                       Cut(IcmpMessage(ICMP_TYPE_ECHO_REQUEST, 0, 0x00010001, {}), 7));
                 },
                 Ip4DropIcmpTooShort},
        DropCase{"UnreachableOf27",
                 [] {
                   return IcmpDatagram(
                       Cut(IcmpMessage(ICMP_TYPE_DESTINATION_UNREACHABLE, 3, 0, Quote()), 27));
                 },
                 Ip4DropIcmpTooShort},
        DropCase{"RedirectOf27",
                 [] {
                   return IcmpDatagram(
                       Cut(IcmpMessage(ICMP_TYPE_REDIRECT, 1, Ip("10.0.0.3"), Quote()), 27));
                 },
                 Ip4DropIcmpTooShort},
        // The receive path already refuses a broadcast source.
        DropCase{"EchoFromTheSubnetBroadcast",
                 [] {
                   Datagram D = Echo();
                   D.Source = Ip("10.0.0.255");
                   return D;
                 },
                 Ip4DropNotForUs},
        DropCase{"EchoFromTheLinkBroadcast",
                 [] {
                   Datagram D = Echo();
                   D.Source = IP4_ALL_ONES_ADDRESS;
                   return D;
                 },
                 Ip4DropIcmpEchoBadSource},
        DropCase{"EchoFromNoAddress",
                 [] {
                   Datagram D = Echo();
                   D.Source = 0;
                   return D;
                 },
                 Ip4DropIcmpEchoBadSource},
        DropCase{"EchoFromAGroup",
                 [] {
                   Datagram D = Echo();
                   D.Source = Ip("224.0.0.9");
                   return D;
                 },
                 Ip4DropIcmpEchoBadSource}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct DeliverCase {
  const char *Name;
  UINT8 Protocol;  // the instance's DefaultProtocol
  std::vector<UINT8> Message;
  EFI_STATUS Status;
};

void PrintTo(const DeliverCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class IcmpDeliverTest : public IcmpTest, public ::testing::WithParamInterface<DeliverCase> {};

// Protocol decides who gets the message: a query or echo reply goes to an instance for ICMP, while
// an error goes to the instance whose protocol matches the quoted datagram, UDP in these rows.
TEST_P(IcmpDeliverTest, DeliveredToTheInstanceAndNotAnswered) {
  EFI_IP4_CONFIG_DATA Config = DefaultConfig(GetParam().Protocol);
  Config.AcceptIcmpErrors = TRUE;
  Receiver &App = AddReceiver(Config);
  ReceiveAndSettle(IcmpDatagram(GetParam().Message));
  ASSERT_EQ(App.Got.size(), 1u);
  EXPECT_EQ(App.Got[0].Status, GetParam().Status);
  // The delivered data begins at the ICMP header, not after it.
  EXPECT_EQ(App.Got[0].Data, GetParam().Message);
  EXPECT_TRUE(Sent().empty()) << "the driver answers only echo requests";
  EXPECT_EQ(Service->AllDrops(), 0u);
}

// UnreachableOf28 quotes a header and nothing more, the lower limit that passes.
// ParameterProblemChecksumLeftOut has zero in its checksum field and must be accepted, unlike the
// wrong value 0x1234 in the drop rows.
INSTANTIATE_TEST_SUITE_P(
    Messages, IcmpDeliverTest,
    ::testing::Values(
        DeliverCase{"TimestampRequest", IPV4_PROTOCOL_ICMP,
                    IcmpMessage(ICMP_TYPE_TIMESTAMP, 0, 0x00050001, Pattern(12, 4)), EFI_SUCCESS},
        DeliverCase{"InformationRequest", IPV4_PROTOCOL_ICMP,
                    IcmpMessage(ICMP_TYPE_INFORMATION_REQUEST, 0, 0x00050002, {}), EFI_SUCCESS},
        DeliverCase{"EchoReply", IPV4_PROTOCOL_ICMP,
                    IcmpMessage(ICMP_TYPE_ECHO_REPLY, 0, 0x00050003, Pattern(32, 4)), EFI_SUCCESS},
        DeliverCase{"UnreachableOf28", IPV4_PROTOCOL_UDP,
                    IcmpMessage(ICMP_TYPE_DESTINATION_UNREACHABLE, 3, 0, QuotedHeaderOnly()),
                    EFI_ICMP_ERROR},
        DeliverCase{"TimeExceededWithQuotedData", IPV4_PROTOCOL_UDP,
                    IcmpMessage(ICMP_TYPE_TIME_EXCEEDED, 0, 0, Quote()), EFI_ICMP_ERROR},
        DeliverCase{"ParameterProblemChecksumLeftOut", IPV4_PROTOCOL_UDP,
                    IcmpMessage(ICMP_TYPE_PARAMETER_PROBLEM, 0, 0x0C000000, Quote(), 0),
                    EFI_ICMP_ERROR}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Two instances on 10.0.0.1 send to 192.168.5.5 through the default gateway 10.0.0.254 (card B);
// 10.0.0.253 is another router on the link (card C).
class RedirectTest : public IcmpTest {
 protected:
  void SetUp() override {
    IcmpTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    Peers.clear();
    LinkWorld &W = *Service->World;
    SimulatedNic &NicC = W.Hub->AddNic(kMacC);
    ASSERT_EQ(gBS->ConnectController(NicC.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    AddPeer(*W.NicB, "10.0.0.254");
    AddPeer(NicC, "10.0.0.253");
    ASSERT_EQ(Ip4RtAdd(IpSb()->PrimaryRouteTable, 0, 0, Ip("10.0.0.254")), EFI_SUCCESS);
    for (int I = 0; I < 2; I++) {
      Instances[I] = Service->AddInstance(DefaultConfig(IPV4_PROTOCOL_UDP));
      ASSERT_NE(Instances[I], nullptr);
    }
  }
  // A datagram to Destination from the instance (or, without one, from the service itself),
  // sent and completed; the MAC it went to.
  MacBytes SendTo(IP4_PROTOCOL_INSTANCE *Instance, const char *Destination) {
    // Taken before the send, so that Sent below returns only this datagram and not those of
    // earlier calls.
    size_t Before = Service->World->Hub->Carried().size();
    NET_PACKET *Packet = NetPacketAlloc(IP4_TRANSMIT_HEAD_SPACE + 16);
    EXPECT_NE(Packet, nullptr);
    NetPacketReserve(Packet, IP4_TRANSMIT_HEAD_SPACE);
    std::memset(NetPacketAllocSpace(Packet, 16, FALSE), 0x5A, 16);
    EFI_IP4_HEADER Header{};
    Header.TimeToLive = 64;
    Header.Protocol = IPV4_PROTOCOL_UDP;
    Ip4HeaderSetSource(&Header, Ip("10.0.0.1"));
    Ip4HeaderSetDestination(&Header, Ip(Destination));
    EFI_STATUS Status;
    {
      TplGuard Guard(TPL_CALLBACK);
      Status = Ip4SendDatagram(IpSb(), Instance, Packet, &Header, nullptr, 0, 0,
                               Ip4SystemPacketSent, nullptr);
    }
    EXPECT_EQ(Status, EFI_SUCCESS);
    // A refused send leaves the packet with the caller; an accepted one belongs to the send path,
    // so freeing it here as well would release it twice.
    if (EFI_ERROR(Status)) {
      NetPacketFree(Packet);
    }
    Settle();
    std::vector<SentDatagram> Out = Sent(Before);
    EXPECT_EQ(Out.size(), 1u);
    // An empty result becomes the all-zero MAC, which equals neither kMacB nor kMacC, so the
    // caller's comparison fails instead of reading past the vector.
    return Out.empty() ? MacBytes{} : Out[0].Destination;
  }

  IP4_PROTOCOL_INSTANCE *Instances[2] = {};
};

// NoMatch and Refused are the expected drop counts; both are 0 only in the row where the redirect
// is obeyed.
struct RedirectCase {
  const char *Name;
  const char *Sender;   // the redirect's IPv4 source
  const char *Gateway;  // the gateway it names
  const char *QuotedSource;
  const char *QuotedDestination;
  MacBytes Next;  // where the instances' next datagram goes
  UINT64 NoMatch;
  UINT64 Refused;
};

void PrintTo(const RedirectCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class RedirectCaseTest : public RedirectTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectCaseTest, OnlyTheGatewayInUseMovesTheInstancesNextHop) {
  const RedirectCase &Case = GetParam();
  for (IP4_PROTOCOL_INSTANCE *I : Instances) {
    ASSERT_EQ(SendTo(I, "192.168.5.5"), kMacB) << "through the default gateway";
  }
  Datagram Redirect =
      IcmpDatagram(IcmpMessage(ICMP_TYPE_REDIRECT, 1, Ip(Case.Gateway),
                               Quote(IPV4_PROTOCOL_UDP, Case.QuotedDestination, Case.QuotedSource)),
                   Ip(Case.Sender));
  ReceiveAndSettle(Redirect);
  // Counted once per message, not once per instance: a redirect that matches neither of the two
  // gives 1.
  EXPECT_EQ(Service->Drops(Ip4DropIcmpRedirectNoMatch), Case.NoMatch);
  EXPECT_EQ(Service->Drops(Ip4DropIcmpRedirectRefused), Case.Refused);
  for (IP4_PROTOCOL_INSTANCE *I : Instances) {
    EXPECT_EQ(SendTo(I, "192.168.5.5"), Case.Next) << "the instance's next datagram";
  }
  // A null instance sends by the service's own table, which must keep the gateway even in the row
  // where both instances moved.
  EXPECT_EQ(SendTo(nullptr, "192.168.5.5"), kMacB) << "the service's own table is not redirected";
  EXPECT_EQ(SendTo(Instances[0], "192.168.6.6"), kMacB) << "other destinations keep the route";
  EXPECT_TRUE(Sent().size() > 0);
  for (const SentDatagram &D : Sent()) {
    EXPECT_NE(D.Protocol(), IPV4_PROTOCOL_ICMP) << "a redirect is never answered";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, RedirectCaseTest,
    ::testing::Values(RedirectCase{"FromTheGatewayInUse", "10.0.0.254", "10.0.0.253", "10.0.0.1",
                                   "192.168.5.5", kMacC, 0, 0},
                      RedirectCase{"FromAnotherHost", "10.0.0.7", "10.0.0.253", "10.0.0.1",
                                   "192.168.5.5", kMacB, 1, 0},
                      RedirectCase{"FromTheNewGatewayItself", "10.0.0.253", "10.0.0.253",
                                   "10.0.0.1", "192.168.5.5", kMacB, 1, 0},
                      RedirectCase{"GatewayOffTheSubnet", "10.0.0.254", "10.1.0.1", "10.0.0.1",
                                   "192.168.5.5", kMacB, 0, 1},
                      RedirectCase{"QuotesAnAddressNotOurs", "10.0.0.254", "10.0.0.253", "10.0.0.9",
                                   "192.168.5.5", kMacB, 0, 1},
                      RedirectCase{"ForAnotherDestination", "10.0.0.254", "10.0.0.253", "10.0.0.1",
                                   "192.168.7.7", kMacB, 1, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The supported list, the class table and the wire helpers each describe the ICMP types, so a type
// added to one must be added to the others; the two loops compare them.
TEST(IcmpTypes, EverySupportedPairIsOneTheDriverHandlesInAscendingOrder) {
  ASSERT_EQ(IP4_ICMP_SUPPORTED_TYPE_COUNT, 23u);
  EXPECT_EQ(Ip4IcmpSupportedTypes[0].Type, ICMP_TYPE_ECHO_REPLY);
  EXPECT_EQ(Ip4IcmpSupportedTypes[22].Type, ICMP_TYPE_PARAMETER_PROBLEM);
  for (UINT32 I = 0; I < IP4_ICMP_SUPPORTED_TYPE_COUNT; I++) {
    const EFI_IP4_ICMP_TYPE &Pair = Ip4IcmpSupportedTypes[I];
    ASSERT_LT(Pair.Type, IP4_ICMP_TYPE_CLASS_COUNT);
    EXPECT_NE(Ip4IcmpTypeClass[Pair.Type], IP4_ICMP_CLASS_INVALID)
        << "type " << int(Pair.Type) << " is listed but dropped";
    EXPECT_EQ(Ip4IcmpTypeClass[Pair.Type] == IP4_ICMP_CLASS_ERROR, IcmpIsErrorType(Pair.Type));
    if (I > 0) {
      const EFI_IP4_ICMP_TYPE &Before = Ip4IcmpSupportedTypes[I - 1];
      // Pairs sort by type and then by code: after (3, 0) only (3, 1) or a higher type may follow,
      // so a repeated or skipped code fails.
      EXPECT_TRUE(Before.Type < Pair.Type ||
                  (Before.Type == Pair.Type && Before.Code + 1 == Pair.Code))
          << "pair " << I << " follows its predecessor without a gap or a repeat";
    }
  }
  // Runs over the whole table and not just the listed pairs, so a type classed as a query without
  // being one on the wire is found too, and the reverse.
  for (UINT32 Type = 0; Type < IP4_ICMP_TYPE_CLASS_COUNT; Type++) {
    EXPECT_EQ(Ip4IcmpTypeClass[Type] == IP4_ICMP_CLASS_QUERY,
              IcmpIsQueryType(static_cast<UINT8>(Type)))
        << "type " << Type << ": the class table and the wire format agree";
  }
}

}  // namespace
}  // namespace ip4_service_test
