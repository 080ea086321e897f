// Delivery to instances through frames on the in-memory hub: two instances with independent
// recycling, a raw-mode instance receiving the whole datagram whatever shares the interface,
// the acceptance rules (ICMP errors by the quoted protocol, broadcast, multicast by joined
// group, a timeout of all ones), queueing while no token waits and the queue's life.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/wire/icmp.h"
#include "netrune/ip4/destination_cast.h"
#include "service_fixture.h"

namespace ip4_service_test {
namespace {

// Feeds hand-built datagrams into the service as frames and compares what each application got
// with what was sent. A test adds its receivers first, then calls Service->Receive and reads the
// results straight afterwards: the receivers' Got lists, the instances' queues and the drop
// counters. Service->Instances follows the order in which receivers were added, so index 0 is the
// first one. Two parameterised suites reuse the fixture, one for raw-mode delivery and one for the
// acceptance rules.
class DeliveryTest : public ServiceTest {
 protected:
  // The IPv4 header the peer sent, as the application sees it.
  static std::vector<UINT8> HeaderOf(const Datagram &D) {
    std::vector<UINT8> Bytes = D.Bytes();
    // Cuts the payload off the end, which leaves the header with its options: with 4 option bytes
    // and 300 of payload, 324 bytes shrink to 24.
    Bytes.resize(Bytes.size() - D.Payload.size());
    return Bytes;
  }
};

TEST_F(DeliveryTest, TwoInstancesGetTheirOwnCopyAndRecycleIndependently) {
  Receiver &First = AddReceiver(DefaultConfig());
  Receiver &Second = AddReceiver(DefaultConfig());
  Datagram D;
  // Four bytes fill one 32-bit word, as the header length is counted in such words.
  D.Options = {IPV4_OPTION_NOP, IPV4_OPTION_NOP, IPV4_OPTION_NOP, IPV4_OPTION_END};
  D.Payload = Pattern(300, 4);
  Service->Receive(D);
  ASSERT_EQ(First.Got.size(), 1u);
  ASSERT_EQ(Second.Got.size(), 1u);
  for (Receiver *R : {&First, &Second}) {
    EXPECT_EQ(R->Got[0].Status, EFI_SUCCESS);
    EXPECT_EQ(R->Got[0].Data, D.Payload);
    EXPECT_EQ(R->Got[0].Header, HeaderOf(D)) << "network order, options included";
    EXPECT_EQ(R->Got[0].Options, D.Options);
  }
  EXPECT_NE(First.Got[0].RxData->FragmentTable[0].FragmentBuffer,
            Second.Got[0].RxData->FragmentTable[0].FragmentBuffer)
      << "the one still sharing the frame was copied";

  First.Recycle(0);
  // The second instance's datagram is untouched by the first one's recycling.
  EFI_IP4_RECEIVE_DATA *Kept = Second.Got[0].RxData;
  // Reads the bytes again through the live receive data, so a buffer released or overwritten by
  // the first recycling would show here.
  std::vector<UINT8> Still(static_cast<UINT8 *>(Kept->FragmentTable[0].FragmentBuffer),
                           static_cast<UINT8 *>(Kept->FragmentTable[0].FragmentBuffer) +
                               Kept->FragmentTable[0].FragmentLength);
  EXPECT_EQ(Still, D.Payload);
  EXPECT_EQ(std::vector<UINT8>(reinterpret_cast<UINT8 *>(Kept->Header),
                               reinterpret_cast<UINT8 *>(Kept->Header) + Kept->HeaderLength),
            HeaderOf(D));
  // A datagram stays on its instance's DeliveredQueue until the application recycles it, so at
  // this point just the second queue still holds one.
  EXPECT_FALSE(IsListEmpty(&Service->Instances[1]->DeliveredQueue));
  EXPECT_TRUE(IsListEmpty(&Service->Instances[0]->DeliveredQueue));
  Second.Recycle(0);
  EXPECT_TRUE(IsListEmpty(&Service->Instances[1]->DeliveredQueue));
}

// RawFirst picks which instance is added first. Both orders are run because the two share one
// received datagram, and handing the header to one as data must not disturb what the other sees.
struct RawCase {
  const char *Name;
  bool RawFirst;
  std::vector<UINT8> Options;
  bool Fragmented;
};

// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// a byte dump.
void PrintTo(const RawCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class RawDeliveryTest : public DeliveryTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawDeliveryTest, RawInstanceGetsTheWholeDatagramOthersAreUnaffected) {
  EFI_IP4_CONFIG_DATA RawConfig = DefaultConfig();
  RawConfig.RawData = TRUE;
  Receiver *Raw = nullptr;
  Receiver *Plain = nullptr;
  if (GetParam().RawFirst) {
    Raw = &AddReceiver(RawConfig);
    Plain = &AddReceiver(DefaultConfig());
  } else {
    Plain = &AddReceiver(DefaultConfig());
    Raw = &AddReceiver(RawConfig);
  }
  Datagram D;
  // Either empty or 8 bytes: a record-route option of length 7 with one free address slot, then an
  // end marker that fills the second word.
  D.Options = GetParam().Options;
  D.Payload = Pattern(64, 8);
  if (GetParam().Fragmented) {
    // The 64 payload bytes travel as four fragments of 16.
    for (const Datagram &P : Fragments(D, 16)) {
      Service->Receive(P);
    }
  } else {
    Service->Receive(D);
  }
  ASSERT_EQ(Raw->Got.size(), 1u);
  ASSERT_EQ(Plain->Got.size(), 1u);
  // The expected bytes come from the unfragmented D in the reassembled cases as well, so the raw
  // instance must see one header and the joined payload: 20 + 64 = 84 bytes without options, 92
  // with the 8 option bytes.
  EXPECT_EQ(Raw->Got[0].Data, D.Bytes()) << "header and options, then the payload";
  // The header is already part of the data in raw mode, so it is not reported separately.
  EXPECT_TRUE(Raw->Got[0].Header.empty());
  EXPECT_EQ(Plain->Got[0].Data, D.Payload);
  ASSERT_GE(Plain->Got[0].Header.size(), IPV4_MIN_HEADER_SIZE);
  EXPECT_EQ(Plain->Got[0].Options, D.Options);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RawDeliveryTest,
    ::testing::Values(RawCase{"RawFirstNoOptions", true, {}, false},
                      RawCase{"RawLastNoOptions", false, {}, false},
                      RawCase{"RawFirstWithOptions",
                              true,
                              {IPV4_OPTION_RECORD_ROUTE, 7, 4, 0, 0, 0, 0, IPV4_OPTION_END},
                              false},
                      RawCase{"RawLastWithOptions",
                              false,
                              {IPV4_OPTION_RECORD_ROUTE, 7, 4, 0, 0, 0, 0, IPV4_OPTION_END},
                              false},
                      RawCase{"RawFirstReassembled", true, {}, true},
                      RawCase{"RawLastReassembled", false, {}, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// An ICMP destination-unreachable message quoting a UDP datagram.
Datagram IcmpError(UINT8 Type) {
  // This is the datagram the error is about. Its protocol, UDP, decides which instance may take
  // the message, while the outer header says ICMP.
  Datagram Quoted;
  Quoted.Source = Ip("10.0.0.1");
  Quoted.Destination = Ip("10.0.0.2");
  Quoted.Protocol = IPV4_PROTOCOL_UDP;
  // An ICMP error quotes the IP header and at least the first 8 bytes behind it.
  Quoted.Payload = Pattern(8, 1);
  // Zero filling matters for the checksum field, which has to be 0 while the sum is computed.
  std::vector<UINT8> Message(ICMP_HEADER_SIZE, 0);
  Message[ICMP_TYPE_OFFSET] = Type;
  std::vector<UINT8> Body = Quoted.Bytes();
  Message.insert(Message.end(), Body.begin(), Body.end());
  // NetChecksumBuffer returns the plain sum, so it is complemented here before it is stored.
  UINT16 Sum =
      static_cast<UINT16>(~NetChecksumBuffer(Message.data(), static_cast<UINT32>(Message.size())));
  std::memcpy(&Message[ICMP_CHECKSUM_OFFSET], &Sum, 2);
  Datagram D;
  D.Protocol = IPV4_PROTOCOL_ICMP;
  D.Payload = Message;
  return D;
}

// Configure adjusts a configuration that starts with UDP as its protocol, and Make builds the
// datagram to send. Status is compared just for accepted cases; in the refused rows its
// EFI_SUCCESS has no effect.
struct AcceptCase {
  const char *Name;
  std::function<void(EFI_IP4_CONFIG_DATA &)> Configure;
  std::function<Datagram()> Make;
  bool Accepted;
  EFI_STATUS Status;
};

void PrintTo(const AcceptCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class AcceptanceTest : public DeliveryTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptanceTest, AcceptsByTheRulesInOrder) {
  EFI_IP4_CONFIG_DATA Config = DefaultConfig(IPV4_PROTOCOL_UDP);
  GetParam().Configure(Config);
  Receiver &App = AddReceiver(Config);
  Datagram D = GetParam().Make();
  // The frame's link address has to agree with the IP destination: broadcast and multicast
  // datagrams go to the broadcast MAC, the rest to kMacA.
  Service->Receive(D, Ip4IsMulticast(D.Destination) || D.Destination == Ip("10.0.0.255")
                          ? ip4_link_test::kBroadcastMac
                          : kMacA);
  ASSERT_EQ(App.Got.size(), GetParam().Accepted ? 1u : 0u);
  if (GetParam().Accepted) {
    EXPECT_EQ(App.Got[0].Status, GetParam().Status);
    EXPECT_EQ(App.Got[0].Data, D.Payload);
  } else {
    // The counter shows that the datagram got as far as instance matching and was refused there,
    // not dropped earlier for another reason.
    EXPECT_EQ(Service->Drops(Ip4DropNoInstance), 1u);
  }
}

Datagram Udp() {
  Datagram D;
  D.Protocol = IPV4_PROTOCOL_UDP;
  D.Payload = Pattern(20, 2);
  return D;
}

Datagram SubnetBroadcast() {
  Datagram D = Udp();
  D.Destination = Ip("10.0.0.255");
  return D;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AcceptanceTest,
    ::testing::Values(
        AcceptCase{"OwnProtocol", [](EFI_IP4_CONFIG_DATA &) {}, Udp, true, EFI_SUCCESS},
        AcceptCase{"OtherProtocol", [](EFI_IP4_CONFIG_DATA &C) { C.DefaultProtocol = 6; }, Udp,
                   false, EFI_SUCCESS},
        AcceptCase{"AnyProtocol",
                   [](EFI_IP4_CONFIG_DATA &C) {
                     // 6 does not match the UDP datagram, so AcceptAnyProtocol alone must let it
                     // in.
                     C.DefaultProtocol = 6;
                     C.AcceptAnyProtocol = TRUE;
                   },
                   Udp, true, EFI_SUCCESS},
        AcceptCase{"NeverReceives", [](EFI_IP4_CONFIG_DATA &C) { C.ReceiveTimeout = 0xFFFFFFFF; },
                   Udp, false, EFI_SUCCESS},
        AcceptCase{"IcmpErrorWithoutAcceptIcmpErrors", [](EFI_IP4_CONFIG_DATA &) {},
                   [] { return IcmpError(ICMP_TYPE_DESTINATION_UNREACHABLE); }, false, EFI_SUCCESS},
        AcceptCase{"IcmpErrorQuotingUdp", [](EFI_IP4_CONFIG_DATA &C) { C.AcceptIcmpErrors = TRUE; },
                   [] { return IcmpError(ICMP_TYPE_DESTINATION_UNREACHABLE); }, true,
                   EFI_ICMP_ERROR},
        AcceptCase{"IcmpErrorQuotingAnotherProtocol",
                   [](EFI_IP4_CONFIG_DATA &C) {
                     C.AcceptIcmpErrors = TRUE;
                     // Errors are welcome here, but the quoted protocol is UDP and not 6, so the
                     // message is still refused.
                     C.DefaultProtocol = 6;
                   },
                   [] { return IcmpError(ICMP_TYPE_TIME_EXCEEDED); }, false, EFI_SUCCESS},
        AcceptCase{"IcmpQueryIsNotAnError",
                   [](EFI_IP4_CONFIG_DATA &C) { C.AcceptIcmpErrors = TRUE; },
                   [] { return IcmpError(ICMP_TYPE_TIMESTAMP); }, false, EFI_SUCCESS},
        AcceptCase{"BroadcastRefused", [](EFI_IP4_CONFIG_DATA &) {}, SubnetBroadcast, false,
                   EFI_SUCCESS},
        AcceptCase{"BroadcastAccepted", [](EFI_IP4_CONFIG_DATA &C) { C.AcceptBroadcast = TRUE; },
                   SubnetBroadcast, true, EFI_SUCCESS},
        AcceptCase{"PromiscuousTakesAnything",
                   [](EFI_IP4_CONFIG_DATA &C) {
                     // Neither the protocol nor the broadcast setting would admit this datagram,
                     // so acceptance comes from the promiscuous flag alone.
                     C.AcceptPromiscuous = TRUE;
                     C.DefaultProtocol = 6;
                   },
                   SubnetBroadcast, true, EFI_SUCCESS}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(DeliveryTest, MulticastReachesOnlyInstancesThatJoinedTheGroup) {
  const UINT32 Group = Ip("239.1.2.3");
  // The service's membership, as joining leaves it, and the card's filter for the group.
  IP4_IGMP_GROUP Record{};
  Record.RefCnt = 1;
  Record.Address = Group;
  ASSERT_EQ(Ip4MulticastToMac(Service->World->Mnp, Group, &Record.MulticastMac), EFI_SUCCESS);
  // Record lives on the stack but is linked into the service's list, so it must be unlinked before
  // the test returns.
  InsertHeadList(&IpSb()->IgmpState.Groups, &Record.Link);
  // The card has to let the group's MAC through, or the frame would not reach the IP layer at all.
  ASSERT_EQ(Service->World->Mnp->Groups(Service->World->Mnp, TRUE, &Record.MulticastMac),
            EFI_SUCCESS);

  Receiver &Member = AddReceiver(DefaultConfig());
  Receiver &Other = AddReceiver(DefaultConfig());
  // The instance keeps its joined groups in network byte order, unlike the group record above,
  // which holds the host-order value.
  EFI_IPv4_ADDRESS GroupNet = Ip4NetworkAddress(Group);
  // Instance 0 is Member. Both receivers have the same configuration, so this list is the one
  // difference between them.
  Service->Instances[0]->JoinedGroups = &GroupNet;
  Service->Instances[0]->JoinedGroupCount = 1;

  Datagram D;
  D.Destination = Group;
  D.Payload = Pattern(30, 3);
  MacBytes GroupMac;
  // EFI_MAC_ADDRESS has room for 32 bytes; an Ethernet address uses the first six.
  std::memcpy(GroupMac.data(), Record.MulticastMac.Addr, 6);
  Service->Receive(D, GroupMac);
  EXPECT_EQ(Member.Got.size(), 1u);
  EXPECT_TRUE(Other.Got.empty());

  // The instance must not keep a pointer to the local GroupNet when the fixture tears it down.
  Service->Instances[0]->JoinedGroups = nullptr;
  Service->Instances[0]->JoinedGroupCount = 0;
  RemoveEntryList(&Record.Link);
}

TEST_F(DeliveryTest, QueuedDatagramsGoOnePerTokenInArrivalOrderAndAgeOut) {
  EFI_IP4_CONFIG_DATA Config = DefaultConfig();
  Config.ReceiveTimeout = 1500000;  // two ticks
  // No token is posted, so the arriving datagrams have to wait in ReceivedQueue.
  Receiver &App = AddReceiver(Config, 0);
  std::vector<Datagram> Sent(3);
  for (size_t I = 0; I < Sent.size(); I++) {
    Sent[I].Identification = static_cast<UINT16>(I);
    // Lengths 10, 11 and 12 with different patterns make each datagram recognisable, so the checks
    // below prove the order.
    Sent[I].Payload = Pattern(10 + I, static_cast<UINT8>(I));
    Service->Receive(Sent[I]);
  }
  EXPECT_TRUE(App.Got.empty());
  App.Post(1);
  // One token takes one datagram, although three were waiting.
  ASSERT_EQ(App.Got.size(), 1u);
  EXPECT_EQ(App.Got[0].Data, Sent[0].Payload);
  App.Post(1);
  ASSERT_EQ(App.Got.size(), 2u);
  EXPECT_EQ(App.Got[1].Data, Sent[1].Payload);

  // The third datagram is the one still queued. It survives the first tick and expires on the
  // second, hence a single expiry in the counter.
  Service->Tick();
  EXPECT_FALSE(IsListEmpty(&Service->Instances[0]->ReceivedQueue)) << "one tick left";
  Service->Tick();
  EXPECT_TRUE(IsListEmpty(&Service->Instances[0]->ReceivedQueue));
  EXPECT_EQ(Service->Drops(Ip4DropQueueExpired), 1u);
  // A token posted after the expiry finds nothing, so the count stays at two.
  App.Post(1);
  EXPECT_EQ(App.Got.size(), 2u);
}

TEST_F(DeliveryTest, ADatagramNoInstanceTakesIsFreedAndCounted) {
  // The instance listens for protocol 6, which the default datagram does not carry.
  Receiver &App = AddReceiver(DefaultConfig(6));
  Datagram D;
  D.Payload = Pattern(10, 1);
  Service->Receive(D);
  EXPECT_TRUE(App.Got.empty());
  EXPECT_EQ(Service->Drops(Ip4DropNoInstance), 1u);
  // The refused datagram must not linger in the queue, where a later token could pick it up.
  EXPECT_TRUE(IsListEmpty(&Service->Instances[0]->ReceivedQueue));
}

}  // namespace
}  // namespace ip4_service_test
