// EFI_IP4_PROTOCOL as an application sees it, the driver linked in: the configuration rules and
// their status codes, shared interfaces and their references, groups, routes, the transmit
// checks, event reuse, cancellation, the transmit time-out at its tick, Poll, and DestroyChild's
// answers.
#include "common/wire/byte_order.h"
#include "common/wire/ipv4.h"
#include "driver_fixture.h"
#include "netrune/ip4/link_interface.h"

namespace ip4_driver_test {
namespace {

using InstanceTest = DriverTest;

TEST(StationAddressTest, UsableAddressesFollowTheRules) {
  struct Case {
    const char *Address;
    const char *Mask;
    bool Usable;
  };
  const Case Cases[] = {
      {"0.0.0.0", "0.0.0.0", true},           {"10.0.0.1", "0.0.0.0", false},
      {"10.0.0.0", "255.0.0.0", false},       {"10.255.255.255", "255.0.0.0", false},
      {"224.0.0.5", "255.255.255.0", false},  {"240.0.0.1", "255.0.0.0", false},
      {"10.0.0.1", "255.0.255.0", false},     {"10.0.0.1", "255.255.255.0", true},
      {"192.168.1.10", "255.255.0.0", true},  {"10.1.2.2", "255.255.255.252", true},
      {"10.1.2.0", "255.255.255.252", false},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Ip4IsUsableStationAddress(Ip(C.Address), Ip(C.Mask)), C.Usable)
        << C.Address << "/" << C.Mask;
  }
}

TEST_F(InstanceTest, ConfigureRulesAndStatusCodes) {
  Child &App = NewChild();
  EFI_IP4_CONFIG_DATA Bad = OwnConfig("224.0.0.5");
  EXPECT_EQ(App.Ip4->Configure(nullptr, &Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(App.Configure(Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(App.Configure(OwnConfig("10.0.0.1", "255.0.255.0")), EFI_INVALID_PARAMETER);
  // A refused configuration must leave the instance as it was, ready for a valid attempt.
  EXPECT_EQ(App.Instance()->InstanceState, (UINTN)IP4_INSTANCE_UNCONFIGURED);
  EXPECT_EQ(App.Configure(OwnConfig("0.0.0.0", "0.0.0.0")), EFI_SUCCESS);
  EXPECT_EQ(App.Ip4->Configure(App.Ip4, nullptr), EFI_SUCCESS);

  ASSERT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  EXPECT_EQ(App.Instance()->InstanceState, (UINTN)IP4_INSTANCE_CONFIGURED);
  // Once configured, only the settings beside the address may change.
  EXPECT_EQ(App.Configure(OwnConfig("10.0.0.2")), EFI_ALREADY_STARTED);
  EXPECT_EQ(App.Configure(OwnConfig("10.0.0.1", "255.255.0.0")), EFI_ALREADY_STARTED);
  EXPECT_EQ(App.Configure(DefaultAddressConfig()), EFI_ALREADY_STARTED);
  // Queued only to be seen cancelled: the change of TimeToLive below is accepted, yet it still
  // completes this token with EFI_ABORTED and without data.
  Token &Rx = NewToken();
  ASSERT_EQ(App.Receive(Rx), EFI_SUCCESS);
  // Same address and mask as the active configuration, so only the time to live differs and the
  // call is not answered with EFI_ALREADY_STARTED.
  EFI_IP4_CONFIG_DATA NewTtl = OwnConfig("10.0.0.1");
  NewTtl.TimeToLive = 9;
  EXPECT_EQ(App.Configure(NewTtl), EFI_SUCCESS);
  EXPECT_EQ(App.Instance()->ActiveConfig.TimeToLive, 9);
  EXPECT_EQ(Rx.Signals, 1) << "pending tokens are cancelled by a reconfiguration";
  EXPECT_EQ(Rx.Value.Status, EFI_ABORTED);
  EXPECT_EQ(Rx.Value.Packet.RxData, nullptr);

  EXPECT_EQ(App.Ip4->Configure(App.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(App.Instance()->InstanceState, (UINTN)IP4_INSTANCE_UNCONFIGURED);
  // A reset also gives up the interface and the private routes, not just the state.
  EXPECT_EQ(App.Instance()->BoundInterface, nullptr);
  EXPECT_EQ(App.Instance()->PrivateRoutes, nullptr);
}

// Follows one instance from the request for the default address to its first accepted datagram.
// While the service is acquiring, calls that need an address answer EFI_NO_MAPPING, but receive
// tokens are accepted. Once the lease arrives the same instance works with no further Configure.
TEST_F(InstanceTest, TheDefaultAddressWaitsForTheServiceAndThenWorks) {
  Dhcp4Double Dhcp(gBS);
  Dhcp.SetLease(LeaseOf("10.0.0.1", "10.0.0.254"));
  // The delay must be shorter than the four seconds run below, and long enough to hold the service
  // in its acquiring state during the checks before them.
  Dhcp.SetDelayMs(3000);
  ASSERT_EQ(Dhcp.InstallOn(World->NicA->Handle()), EFI_SUCCESS);
  Child &App = NewChild();
  EXPECT_EQ(App.Configure(DefaultAddressConfig()), EFI_NO_MAPPING);
  // The instance counts as configured even though Configure answered EFI_NO_MAPPING; what is
  // missing is the address on the interface, not the instance's state.
  EXPECT_EQ(App.Instance()->InstanceState, (UINTN)IP4_INSTANCE_CONFIGURED);
  // Asking again for the same thing while waiting is harmless: the answer is the same, and the
  // count of DHCP children at the end shows that no second acquisition was begun.
  EXPECT_EQ(App.Configure(DefaultAddressConfig()), EFI_NO_MAPPING);
  IP4_SERVICE_BLOCK *IpSb = World->Service(World->NicA);
  EXPECT_NE(IpSb->ReconfigureEvent, nullptr);
  EXPECT_EQ(IpSb->ServiceState, (UINTN)IP4_SB_ACQUIRING);
  // A default-address instance gets no interface of its own; it is bound to the service's primary
  // one, which is how the lease reaches it.
  EXPECT_EQ(App.Instance()->BoundInterface, IpSb->PrimaryInterface);

  Token &Tx = NewToken();
  Token &Rx = NewToken();
  Datagram &D = NewDatagram("10.0.0.2", std::vector<UINT8>(16, 0x5A));
  EFI_IPv4_ADDRESS Group = Net("239.1.1.1"), Any = Net("0.0.0.0");
  // The refused token must not stay registered, because the same token and datagram are sent again
  // successfully once the address is there.
  EXPECT_EQ(App.Transmit(Tx, D), EFI_NO_MAPPING);
  EXPECT_EQ(App.Ip4->Groups(App.Ip4, TRUE, &Group), EFI_NO_MAPPING);
  EXPECT_EQ(App.Ip4->Routes(App.Ip4, FALSE, &Any, &Any, &Any), EFI_NO_MAPPING);
  EXPECT_EQ(App.Ip4->Cancel(App.Ip4, nullptr), EFI_NO_MAPPING);
  EXPECT_EQ(App.Receive(Rx), EFI_SUCCESS) << "receive tokens are taken all the same";

  // The lease arrives: the instance works without being configured again.
  World->Seconds(4);
  // These are ASSERTs because the mode data and the transmission below mean nothing without a
  // configured service and interface.
  ASSERT_EQ(IpSb->ServiceState, (UINTN)IP4_SB_CONFIGURED);
  ASSERT_TRUE(App.Instance()->BoundInterface->Configured);
  EFI_IP4_MODE_DATA Mode{};
  ASSERT_EQ(App.Ip4->GetModeData(App.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(IpText(Mode.ConfigData.StationAddress), "10.0.0.1");
  EXPECT_EQ(IpText(Mode.ConfigData.SubnetMask), "255.255.255.0");
  EXPECT_EQ(App.Transmit(Tx, D), EFI_SUCCESS);
  // One child for the two Configure calls above.
  EXPECT_EQ(Dhcp.ChildrenMade(), 1u);
}

// An interface is identified by address and mask together, and its RefCnt counts the instances
// bound to it. First and Second share one and bring it to 2; Other uses the same address with a
// wider mask and gets another.
TEST_F(InstanceTest, InstancesOfOneAddressShareOneInterface) {
  Child &First = NewChild();
  Child &Second = NewChild();
  Child &Other = NewChild();
  ASSERT_EQ(First.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  // The pointer stays usable after First is reset, since Second still holds a reference; it must
  // not be read after Second's reset as well.
  IP4_LINK_INTERFACE *Shared = First.Instance()->BoundInterface;
  EXPECT_EQ(Shared->RefCnt, 1);
  ASSERT_EQ(Second.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  EXPECT_EQ(Second.Instance()->BoundInterface, Shared);
  EXPECT_EQ(Shared->RefCnt, 2);
  ASSERT_EQ(Other.Configure(OwnConfig("10.0.0.1", "255.255.0.0")), EFI_SUCCESS);
  EXPECT_NE(Other.Instance()->BoundInterface, Shared) << "another mask is another interface";
  IP4_SERVICE_BLOCK *IpSb = World->Service(World->NicA);
  // The primary interface, the shared one and the other one.
  UINTN Interfaces = 0;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    Interfaces++;
  }
  EXPECT_EQ(Interfaces, 3u);

  // The reset drops one reference, from 2 to 1, and must leave Second on the same interface.
  ASSERT_EQ(First.Ip4->Configure(First.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Shared->RefCnt, 1);
  EXPECT_EQ(Second.Instance()->BoundInterface, Shared);
  ASSERT_EQ(Second.Ip4->Configure(Second.Ip4, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Other.Ip4->Configure(Other.Ip4, nullptr), EFI_SUCCESS);
  Interfaces = 0;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    Interfaces++;
  }
  EXPECT_EQ(Interfaces, 1u) << "only the primary interface is left";
}

// A join or leave needs a configured instance, hence the EFI_NOT_STARTED before Configure. After
// that the table covers joining, joining twice, leaving by address and leaving everything with a
// null group.
TEST_F(InstanceTest, GroupsAreJoinedOnceAndLeftByNameOrAll) {
  Child &App = NewChild();
  EFI_IPv4_ADDRESS A = Net("239.1.1.1"), B = Net("224.0.1.7"), Unicast = Net("10.0.0.9");
  EXPECT_EQ(App.Ip4->Groups(App.Ip4, TRUE, &A), EFI_NOT_STARTED);
  ASSERT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  // The cases are steps of one sequence on the same child: CountAfter is the number of groups
  // after this step, given all steps before it. A case inserted or moved changes the counts that
  // follow, for example the leave of group A at count 2 gives 1, and joining it again gives 2.
  struct Case {
    BOOLEAN Join;
    EFI_IPv4_ADDRESS *Group;
    EFI_STATUS Status;
    UINT32 CountAfter;
  };
  const Case Cases[] = {
      {TRUE, nullptr, EFI_INVALID_PARAMETER, 0},
      {TRUE, &Unicast, EFI_INVALID_PARAMETER, 0},
      {FALSE, &Unicast, EFI_INVALID_PARAMETER, 0},
      {TRUE, &A, EFI_SUCCESS, 1},
      {TRUE, &A, EFI_ALREADY_STARTED, 1},
      {TRUE, &B, EFI_SUCCESS, 2},
      {FALSE, &A, EFI_SUCCESS, 1},
      {FALSE, &A, EFI_NOT_FOUND, 1},
      {TRUE, &A, EFI_SUCCESS, 2},
      {FALSE, nullptr, EFI_SUCCESS, 0},
      {FALSE, nullptr, EFI_SUCCESS, 0},
  };
  // The index goes into the messages because several cases have the same arguments and differ only
  // in what came before them.
  for (size_t I = 0; I < sizeof(Cases) / sizeof(Cases[0]); I++) {
    const Case &C = Cases[I];
    EXPECT_EQ(App.Ip4->Groups(App.Ip4, C.Join, C.Group), C.Status) << "case " << I;
    EFI_IP4_MODE_DATA Mode{};
    ASSERT_EQ(App.Ip4->GetModeData(App.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Mode.GroupCount, C.CountAfter) << "case " << I;
    // Compares two conditions: the table must be null exactly when no group is joined.
    EXPECT_EQ(Mode.GroupTable == nullptr, C.CountAfter == 0) << "case " << I;
  }
  // The join order is kept in the table (network order).
  ASSERT_EQ(App.Ip4->Groups(App.Ip4, TRUE, &B), EFI_SUCCESS);
  // The last table case left every group, so both joins succeed again. B goes in before A, and the
  // expected table below has them in that order.
  ASSERT_EQ(App.Ip4->Groups(App.Ip4, TRUE, &A), EFI_SUCCESS);
  EFI_IP4_MODE_DATA Mode{};
  ASSERT_EQ(App.Ip4->GetModeData(App.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Mode.GroupCount, 2u);
  EXPECT_EQ(IpText(Mode.GroupTable[0]), "224.0.1.7");
  EXPECT_EQ(IpText(Mode.GroupTable[1]), "239.1.1.1");
  EXPECT_EQ(Mode.IcmpTypeCount, 23u);
  EXPECT_NE(Mode.IcmpTypeList, nullptr);
}

TEST_F(InstanceTest, RoutesNeedANeighbourGateway) {
  Child &App = NewChild();
  ASSERT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  // Like the group cases these run in order on one instance: the second add meets the route of the
  // first, and the second delete finds it already gone.
  struct Case {
    BOOLEAN Delete;
    const char *Subnet;
    const char *Mask;
    const char *Gateway;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {FALSE, "192.168.0.0", "255.255.0.0", "10.0.0.254", EFI_SUCCESS},
      {FALSE, "192.168.0.0", "255.255.0.0", "10.0.0.254", EFI_ACCESS_DENIED},
      {FALSE, "192.168.0.0", "255.0.255.0", "10.0.0.254", EFI_INVALID_PARAMETER},
      {FALSE, "172.16.0.0", "255.240.0.0", "10.0.1.1", EFI_INVALID_PARAMETER},
      {FALSE, "172.16.0.0", "255.240.0.0", "10.0.0.255", EFI_INVALID_PARAMETER},
      {FALSE, "172.16.0.0", "255.240.0.0", "10.0.0.1", EFI_SUCCESS},
      {FALSE, "0.0.0.0", "0.0.0.0", "10.0.0.254", EFI_SUCCESS},
      {TRUE, "192.168.0.0", "255.255.0.0", "10.0.0.254", EFI_SUCCESS},
      {TRUE, "192.168.0.0", "255.255.0.0", "10.0.0.254", EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    EFI_IPv4_ADDRESS S = Net(C.Subnet), M = Net(C.Mask), G = Net(C.Gateway);
    EXPECT_EQ(App.Ip4->Routes(App.Ip4, C.Delete, &S, &M, &G), C.Status)
        << C.Subnet << "/" << C.Mask << " via " << C.Gateway;
  }
  EFI_IPv4_ADDRESS Any = Net("0.0.0.0");
  // A null subnet is refused even though the other two arguments are valid.
  EXPECT_EQ(App.Ip4->Routes(App.Ip4, FALSE, nullptr, &Any, &Any), EFI_INVALID_PARAMETER);
  // The routes as GetModeData shows them: the instance's own (direct route included), then the
  // service's.
  EFI_IP4_MODE_DATA Mode{};
  ASSERT_EQ(App.Ip4->GetModeData(App.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  std::vector<std::string> Shown;
  for (UINT32 I = 0; I < Mode.RouteCount; I++) {
    Shown.push_back(IpText(Mode.RouteTable[I].SubnetAddress) + "/" +
                    IpText(Mode.RouteTable[I].SubnetMask) + ">" +
                    IpText(Mode.RouteTable[I].GatewayAddress));
  }
  EXPECT_EQ(Shown, (std::vector<std::string>{"10.0.0.0/255.255.255.0>0.0.0.0",
                                             "172.16.0.0/255.240.0.0>10.0.0.1",
                                             "0.0.0.0/0.0.0.0>10.0.0.254"}));
}

// One transmit token spoiled in one way, and what Transmit answers.
struct TransmitCase {
  const char *Name;
  // Gets both the token and its datagram, because some cases damage the token and others the
  // transmit data behind it.
  std::function<void(Token &, Datagram &)> Spoil;
  EFI_STATUS Status;
};

// Each refusal must leave the token unsignalled, and at the end the instance's transmit map must
// be empty: a token that Transmit refuses stays entirely with the caller.
TEST_F(InstanceTest, TransmitChecksTheTokenInOrder) {
  Child &App = NewChild();
  // Sent before Configure, so the answer is about the instance's state and not about the token,
  // which is sound.
  Token &Early = NewToken();
  Datagram &Plain = NewDatagram("10.0.0.2", std::vector<UINT8>(8, 1));
  EXPECT_EQ(App.Transmit(Early, Plain), EFI_NOT_STARTED);
  ASSERT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  // Each case starts from a fresh datagram of 600 + 1000 = 1600 bytes. Adding one to the total,
  // for example, claims 1601 bytes against 1600 in the fragments.
  const TransmitCase Cases[] = {
      {"no event", [](Token &T, Datagram &) { T.Value.Event = nullptr; }, EFI_INVALID_PARAMETER},
      {"no data", [](Token &T, Datagram &) { T.Value.Packet.TxData = nullptr; },
       EFI_INVALID_PARAMETER},
      {"length 0", [](Token &, Datagram &D) { D.TxData->TotalDataLength = 0; },
       EFI_INVALID_PARAMETER},
      {"no fragments", [](Token &, Datagram &D) { D.TxData->FragmentCount = 0; },
       EFI_INVALID_PARAMETER},
      {"65536 bytes", [](Token &, Datagram &D) { D.TxData->TotalDataLength = 65536; },
       EFI_BAD_BUFFER_SIZE},
      {"fragments short of the total", [](Token &, Datagram &D) { D.TxData->TotalDataLength++; },
       EFI_INVALID_PARAMETER},
      {"a fragment without buffer",
       [](Token &, Datagram &D) { D.TxData->FragmentTable[1].FragmentBuffer = nullptr; },
       EFI_INVALID_PARAMETER},
      {"41 bytes of options",
       [](Token &, Datagram &D) {
         // The IPv4 header length field allows 60 bytes at most and 20 of them are fixed, so
         // options end at 40 bytes and 41 is the first length too many.
         D.Options.assign(41, IPV4_OPTION_NOP);
         D.TxData->OptionsLength = 41;
         D.TxData->OptionsBuffer = D.Options.data();
       },
       EFI_INVALID_PARAMETER},
      {"options without buffer", [](Token &, Datagram &D) { D.TxData->OptionsLength = 4; },
       EFI_INVALID_PARAMETER},
      {"a multicast source",
       [](Token &, Datagram &D) {
         D.Override.SourceAddress = Net("224.0.0.1");
         D.TxData->OverrideData = &D.Override;
       },
       EFI_INVALID_PARAMETER},
      {"the subnet broadcast as source",
       [](Token &, Datagram &D) {
         D.Override.SourceAddress = Net("10.0.0.255");
         D.TxData->OverrideData = &D.Override;
       },
       EFI_INVALID_PARAMETER},
      {"a gateway off the subnet",
       [](Token &, Datagram &D) {
         // The source is the instance's own address, so the gateway is the only thing wrong here.
         D.Override.SourceAddress = Net("10.0.0.1");
         D.Override.GatewayAddress = Net("10.0.1.1");
         D.TxData->OverrideData = &D.Override;
       },
       EFI_INVALID_PARAMETER},
      {"don't fragment over the link",
       [](Token &, Datagram &D) {
         // 1600 bytes of data and a 20-byte header make 1620, more than the link's 1500. The
         // datagram would have to be fragmented, which the override forbids, hence a size error
         // and not an invalid parameter.
         D.Override.SourceAddress = Net("10.0.0.1");
         D.Override.DoNotFragment = TRUE;
         D.Override.TimeToLive = 64;
         D.TxData->OverrideData = &D.Override;
       },
       EFI_BAD_BUFFER_SIZE},
  };
  for (const TransmitCase &C : Cases) {
    Token &T = NewToken();
    Datagram &D = NewDatagram("10.0.0.2", std::vector<UINT8>(1600, 7), {600, 1000});
    // Filled in before Spoil runs, and the protocol is then called directly, so that the null
    // pointer of the "no data" case reaches the driver.
    T.Value.Packet.TxData = D.TxData;
    // Kept because the "no event" case clears the field; it is put back after the call so that the
    // token has its own event again.
    EFI_EVENT OwnEvent = T.Value.Event;
    C.Spoil(T, D);
    EXPECT_EQ(App.Ip4->Transmit(App.Ip4, &T.Value), C.Status) << C.Name;
    T.Value.Event = OwnEvent;
    EXPECT_EQ(T.Signals, 0) << C.Name;
  }
  // 40 bytes of options leave room for 65475 bytes of data, not 65476.
  Token &Big = NewToken();
  // A datagram holds at most 65535 bytes. With 20 bytes of header and 40 of options that leaves
  // 65535 - 60 = 65475, so this payload is one byte over although it would fit without options.
  Datagram &Huge = NewDatagram("10.0.0.2", std::vector<UINT8>(65476, 3));
  std::vector<UINT8> Options(40, IPV4_OPTION_NOP);
  Huge.TxData->OptionsLength = 40;
  Huge.TxData->OptionsBuffer = Options.data();
  EXPECT_EQ(App.Transmit(Big, Huge), EFI_BAD_BUFFER_SIZE);
  // None of the refused tokens above may have been left behind in the map.
  EXPECT_TRUE(NetItemMapIsEmpty(&App.Instance()->TransmitTokens));
}

// The driver refuses both a token that is already pending and another token that carries a pending
// token's event. Transmit and Receive are each checked for the two cases.
TEST_F(InstanceTest, ATokenOrItsEventIsPendingOnlyOnce) {
  Child &App = NewChild();
  ASSERT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  // 10.0.0.9 answers no ARP request: the datagram waits.
  Token &Tx = NewToken();
  Datagram &D = NewDatagram("10.0.0.9", std::vector<UINT8>(20, 1));
  ASSERT_EQ(App.Transmit(Tx, D), EFI_SUCCESS);
  // The status of an accepted token reads EFI_NOT_READY until it completes.
  EXPECT_EQ(Tx.Value.Status, EFI_NOT_READY);
  EXPECT_EQ(App.Transmit(Tx, D), EFI_ACCESS_DENIED);
  Token &SameEvent = NewToken();
  // The borrowed event overwrites the token's own, so the own one is saved here and put back at
  // the end; otherwise it would be lost and two tokens would hold the same event.
  EFI_EVENT OwnEvent = SameEvent.Value.Event;
  SameEvent.Value.Event = Tx.Value.Event;
  EXPECT_EQ(App.Transmit(SameEvent, D), EFI_ACCESS_DENIED);

  Token &Rx = NewToken();
  ASSERT_EQ(App.Receive(Rx), EFI_SUCCESS);
  EXPECT_EQ(App.Receive(Rx), EFI_ACCESS_DENIED);
  Token &RxSameEvent = NewToken();
  EFI_EVENT OwnRxEvent = RxSameEvent.Value.Event;
  RxSameEvent.Value.Event = Rx.Value.Event;
  EXPECT_EQ(App.Receive(RxSameEvent), EFI_ACCESS_DENIED);
  SameEvent.Value.Event = OwnEvent;
  RxSameEvent.Value.Event = OwnRxEvent;
  EXPECT_EQ(App.Ip4->Receive(App.Ip4, nullptr), EFI_INVALID_PARAMETER);
}

// Goes from the narrow to the wide form of Cancel: a token that was never submitted, one token of
// each direction, then a null token for everything left.
TEST_F(InstanceTest, CancelCompletesTokensWithAborted) {
  Child &App = NewChild();
  EXPECT_EQ(App.Ip4->Cancel(App.Ip4, nullptr), EFI_NOT_STARTED);
  ASSERT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  EXPECT_EQ(App.Ip4->Cancel(App.Ip4, nullptr), EFI_SUCCESS) << "nothing pending";
  Token &Tx1 = NewToken();
  Token &Tx2 = NewToken();
  Token &Rx1 = NewToken();
  Token &Rx2 = NewToken();
  // Neither destination belongs to an instance in this test, so both datagrams stay pending until
  // they are cancelled.
  Datagram &D1 = NewDatagram("10.0.0.9", std::vector<UINT8>(20, 1));
  Datagram &D2 = NewDatagram("10.0.0.8", std::vector<UINT8>(20, 2));
  ASSERT_EQ(App.Transmit(Tx1, D1), EFI_SUCCESS);
  ASSERT_EQ(App.Transmit(Tx2, D2), EFI_SUCCESS);
  ASSERT_EQ(App.Receive(Rx1), EFI_SUCCESS);
  ASSERT_EQ(App.Receive(Rx2), EFI_SUCCESS);
  // A sound token that was never given to the instance; Cancel has to tell it from a pending one.
  Token &Stranger = NewToken();
  EXPECT_EQ(App.Ip4->Cancel(App.Ip4, &Stranger.Value), EFI_NOT_FOUND);

  // The second token is cancelled first, which shows that the lookup goes by token and not by
  // order: Tx1 stays pending.
  EXPECT_EQ(App.Ip4->Cancel(App.Ip4, &Tx2.Value), EFI_SUCCESS);
  EXPECT_EQ(Tx2.Signals, 1);
  EXPECT_EQ(Tx2.Value.Status, EFI_ABORTED);
  EXPECT_EQ(Tx1.Signals, 0);
  EXPECT_EQ(App.Ip4->Cancel(App.Ip4, &Rx1.Value), EFI_SUCCESS);
  EXPECT_EQ(Rx1.Signals, 1);
  EXPECT_EQ(Rx1.Value.Status, EFI_ABORTED);
  EXPECT_EQ(Rx2.Signals, 0);
  EXPECT_EQ(App.Ip4->Cancel(App.Ip4, &Rx1.Value), EFI_NOT_FOUND) << "not pending any more";

  EXPECT_EQ(App.Ip4->Cancel(App.Ip4, nullptr), EFI_SUCCESS);
  // One transmit and one receive token were still pending, so the null form must reach both maps.
  // A count of exactly 1 also rules out a second signal.
  for (Token *T : {&Tx1, &Rx2}) {
    EXPECT_EQ(T->Signals, 1);
    EXPECT_EQ(T->Value.Status, EFI_ABORTED);
  }
  EXPECT_TRUE(NetItemMapIsEmpty(&App.Instance()->TransmitTokens));
  EXPECT_TRUE(NetItemMapIsEmpty(&App.Instance()->ReceiveTokens));
}

// The time-out is given in microseconds but takes effect at one-second ticks and is rounded up: 1
// and 1000000 both abort at the first tick, 1000001 at the second. Zero sets no time-out, so
// nothing is aborted within the two ticks watched.
TEST_F(InstanceTest, APendingDatagramTimesOutAtTheRightTick) {
  struct Case {
    UINT32 TransmitTimeout;  // microseconds
    int AbortedAtTick;       // 0: not within 2 ticks (ARP gives up on the next hop at the 3rd)
  };
  const Case Cases[] = {{1, 1}, {1000000, 1}, {1000001, 2}, {0, 0}};
  for (const Case &C : Cases) {
    // A new child for each case, destroyed at the end of the loop body, so that a datagram left
    // pending by one case (the zero time-out) cannot disturb the next.
    Child App(*World, World->NicA);
    EFI_IP4_CONFIG_DATA Config = OwnConfig("10.0.0.1");
    Config.TransmitTimeout = C.TransmitTimeout;
    ASSERT_EQ(App.Configure(Config), EFI_SUCCESS);
    Token &Tx = NewToken();
    Datagram &D = NewDatagram("10.0.0.9", std::vector<UINT8>(20, 1));  // nobody answers for it
    ASSERT_EQ(App.Transmit(Tx, D), EFI_SUCCESS);
    int AbortedAt = 0;
    // Must not go beyond two ticks: at the third the next hop's failure would complete the token,
    // and the zero case could no longer be told from a time-out. The loop stops early so that
    // AbortedAt keeps the first tick at which the token was signalled.
    for (int Tick = 1; Tick <= 2 && AbortedAt == 0; Tick++) {
      World->Seconds(1);
      if (Tx.Signals != 0) {
        AbortedAt = Tick;
        EXPECT_EQ(Tx.Value.Status, EFI_ABORTED);
      }
    }
    EXPECT_EQ(AbortedAt, C.AbortedAtTick) << C.TransmitTimeout << " us";
    EXPECT_EQ(App.Destroy(), EFI_SUCCESS);
  }
}

TEST_F(InstanceTest, PollReachesTheManagedNetworkUnlessUnconfigured) {
  Child &App = NewChild();
  EXPECT_EQ(App.Ip4->Poll(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(App.Poll(), EFI_NOT_STARTED);
  ASSERT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  EFI_STATUS Status = App.Poll();
  // Either status shows that the call got through; which one comes back depends on whether there
  // was anything to poll.
  EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_READY) << Status;
  // While it is being destroyed, an instance still polls.
  App.Instance()->InstanceState = IP4_INSTANCE_DESTROYING;
  Status = App.Poll();
  EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_READY) << Status;
  // Set back so that the child can really be destroyed later: DestroyChild answers success for a
  // child marked as being destroyed, but leaves it in place.
  App.Instance()->InstanceState = IP4_INSTANCE_CONFIGURED;
}

// Tells apart the wrong handles: a child of the other card's service is an invalid parameter,
// while a handle that is no IPv4 child, such as the card's, is unsupported.
TEST_F(InstanceTest, DestroyChildAnswers) {
  Child &App = NewChild();
  EFI_SERVICE_BINDING_PROTOCOL *SbA = World->ServiceBinding(World->NicA);
  EFI_SERVICE_BINDING_PROTOCOL *SbB = World->ServiceBinding(World->NicB);
  EXPECT_EQ(SbA->DestroyChild(SbA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SbA->CreateChild(SbA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SbB->DestroyChild(SbB, App.Handle), EFI_INVALID_PARAMETER) << "another service's";
  EXPECT_EQ(SbA->DestroyChild(SbA, World->NicA->Handle()), EFI_UNSUPPORTED);
  // A child already being destroyed (by Stop, say) is destroyed once.
  App.Instance()->InstanceState = IP4_INSTANCE_DESTROYING;
  EXPECT_EQ(SbA->DestroyChild(SbA, App.Handle), EFI_SUCCESS);
  // Still 1: the call above answered success but did not remove the child, because its state said
  // that someone else was doing so.
  EXPECT_EQ(World->Service(World->NicA)->ChildCount, 1u);
  // Back to an ordinary state, so that the next call carries out the destruction and the count
  // falls to 0.
  App.Instance()->InstanceState = IP4_INSTANCE_UNCONFIGURED;
  EXPECT_EQ(App.Destroy(), EFI_SUCCESS);
  EXPECT_EQ(World->Service(World->NicA)->ChildCount, 0u);
}

// The child is destroyed while it holds datagrams in both possible places: one handed to the
// application through Rx, one waiting in ReceivedQueue. Two are sent but only one receive token is
// queued, which is what splits them.
TEST_F(InstanceTest, DestroyingAChildFreesWhatItReceivedAndNeverRecycled) {
  Child &Sender = NewChild(World->NicB);
  Child &App = NewChild();
  ASSERT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  ASSERT_EQ(Sender.Configure(OwnConfig("10.0.0.2")), EFI_SUCCESS);
  Token &Rx = NewToken();
  ASSERT_EQ(App.Receive(Rx), EFI_SUCCESS);
  // The payload bytes carry the loop index, so the datagrams can be told apart: the first is all
  // zeros, the second all ones.
  for (int I = 0; I < 2; I++) {
    Token &Tx = NewToken();
    Datagram &D = NewDatagram("10.0.0.1", std::vector<UINT8>(30, (UINT8)I));
    ASSERT_EQ(Sender.Transmit(Tx, D), EFI_SUCCESS);
    // Waits for the sender's completion before the next send, which keeps the order of arrival
    // fixed.
    for (int Round = 0; Round < 4 && Tx.Signals == 0; Round++) {
      Settle();
    }
    EXPECT_EQ(Tx.Value.Status, EFI_SUCCESS);
  }
  // One delivered and held, one queued for a token that never comes.
  ASSERT_EQ(Rx.Signals, 1);
  // All zeros means the token got the first datagram, so the one still in the queue is the second.
  EXPECT_EQ(Rx.Data(), std::vector<UINT8>(30, 0));
  EXPECT_FALSE(IsListEmpty(&App.Instance()->ReceivedQueue));
  // Clears the wrapper's own record of the delivery, so the datagram is still outstanding when the
  // child is destroyed.
  Rx.Received = false;  // the application forgets to recycle
  EXPECT_EQ(App.Destroy(), EFI_SUCCESS);
}

}  // namespace
}  // namespace ip4_driver_test

namespace ip4_driver_test {
namespace {

// A raw-mode datagram: its IPv4 header (with don't-fragment and options) is the first bytes of
// the application's first fragment.
std::vector<UINT8> RawDatagram(UINT16 Flags, const std::vector<UINT8> &Options,
                               const std::vector<UINT8> &Payload) {
  // The options' length must be a multiple of 4, because the header length field counts 32-bit
  // words.
  size_t HeaderLength = IPV4_MIN_HEADER_SIZE + Options.size();
  std::vector<UINT8> Bytes(HeaderLength, 0);
  // The version goes in the high half and the header length in words in the low half: without
  // options 20 / 4 = 5 gives 0x45, with 4 bytes of options 24 / 4 = 6 gives 0x46.
  Bytes[IPV4_VERSION_IHL_OFFSET] = static_cast<UINT8>((4 << 4) | (HeaderLength / 4));
  WireWrite16(&Bytes[IPV4_TOTAL_LENGTH_OFFSET], static_cast<UINT16>(HeaderLength + Payload.size()));
  WireWrite16(&Bytes[IPV4_IDENTIFICATION_OFFSET], 0x4242);
  // Flags fills the whole 16-bit field, so the fragment offset is zero unless the caller sets it.
  // Fields not written here, the checksum among them, stay zero.
  WireWrite16(&Bytes[IPV4_FRAGMENT_OFFSET], Flags);
  Bytes[IPV4_TTL_OFFSET] = 17;
  Bytes[IPV4_PROTOCOL_OFFSET] = 253;
  WireWrite32(&Bytes[IPV4_SOURCE_OFFSET], Ip("10.0.0.1"));
  WireWrite32(&Bytes[IPV4_DESTINATION_OFFSET], Ip("10.0.0.2"));
  std::copy(Options.begin(), Options.end(), Bytes.begin() + IPV4_MIN_HEADER_SIZE);
  Bytes.insert(Bytes.end(), Payload.begin(), Payload.end());
  return Bytes;
}

// In raw mode the application supplies the IPv4 header itself. The table checks which headers
// Transmit refuses, and the end of the test checks on the peer that the header that arrives has
// the application's time to live, identification and options.
TEST_F(InstanceTest, RawTransmitSendsTheApplicationsHeader) {
  Child &Raw = NewChild(World->NicA);
  Child &Peer = NewChild(World->NicB);
  EFI_IP4_CONFIG_DATA Config = OwnConfig("10.0.0.1");
  Config.RawData = TRUE;
  ASSERT_EQ(Raw.Configure(Config), EFI_SUCCESS);
  ASSERT_EQ(Peer.Configure(OwnConfig("10.0.0.2")), EFI_SUCCESS);
  Token &Rx = NewToken();
  ASSERT_EQ(Peer.Receive(Rx), EFI_SUCCESS);

  std::vector<UINT8> Payload(100, 0x33);
  const std::vector<UINT8> Nops(4, IPV4_OPTION_NOP);
  struct Case {
    const char *Name;
    std::vector<UINT8> Bytes;
    // The lengths must add up to the size of Bytes.
    std::vector<UINT32> Pieces;  // none: one fragment
    EFI_STATUS Status;
  };
  std::vector<UINT8> NoDf = RawDatagram(0, {}, Payload);
  std::vector<UINT8> ShortIhl = RawDatagram(IPV4_FLAG_DONT_FRAGMENT, {}, Payload);
  // Version 4 with a header of 4 words, that is 16 bytes, less than the fixed 20.
  ShortIhl[IPV4_VERSION_IHL_OFFSET] = 0x44;
  // Option type 68 is followed by a length byte, which counts the type and itself and so must be
  // at least 2; here it is 0.
  std::vector<UINT8> BadOptions = RawDatagram(IPV4_FLAG_DONT_FRAGMENT, {68, 0, 0, 0}, Payload);
  // 20 + 4 + 100 = 124 bytes. The two splits used below, 10 + 114 and 24 + 100, both cover all of
  // it, but in the first the 24-byte header runs over the end of its fragment.
  std::vector<UINT8> Good = RawDatagram(IPV4_FLAG_DONT_FRAGMENT, Nops, Payload);
  const Case Cases[] = {
      {"without don't-fragment", NoDf, {}, EFI_INVALID_PARAMETER},
      {"a header length of 4 words", ShortIhl, {}, EFI_INVALID_PARAMETER},
      {"malformed options", BadOptions, {}, EFI_INVALID_PARAMETER},
      {"a first fragment shorter than its header", Good, {10, 114}, EFI_INVALID_PARAMETER},
      {"the header and data in two fragments", Good, {24, 100}, EFI_SUCCESS},
      // The largest datagram the link takes whole, and one byte more.
      {"1500 bytes",
       RawDatagram(IPV4_FLAG_DONT_FRAGMENT, {}, std::vector<UINT8>(1480, 1)),
       {},
       EFI_SUCCESS},
      {"1501 bytes",
       RawDatagram(IPV4_FLAG_DONT_FRAGMENT, {}, std::vector<UINT8>(1481, 1)),
       {},
       EFI_BAD_BUFFER_SIZE},
  };
  for (const Case &C : Cases) {
    Token &Tx = NewToken();
    Datagram &D = NewDatagram("10.0.0.2", C.Bytes, C.Pieces);
    // A copy of the entry, not a reference, so that a change made by Transmit shows in the
    // comparisons after the call.
    EFI_IP4_FRAGMENT_DATA FirstBefore = D.TxData->FragmentTable[0];
    EXPECT_EQ(Raw.Transmit(Tx, D), C.Status) << C.Name;
    // The application's table is as it gave it, whatever the answer.
    EXPECT_EQ(D.TxData->FragmentTable[0].FragmentBuffer, FirstBefore.FragmentBuffer) << C.Name;
    EXPECT_EQ(D.TxData->FragmentTable[0].FragmentLength, FirstBefore.FragmentLength) << C.Name;
  }
  for (int Round = 0; Round < 6 && Rx.Signals == 0; Round++) {
    Settle();
  }
  // Only one receive token was queued and the 24 + 100 byte datagram is the first one accepted, so
  // that is the one examined here, not the 1500-byte one sent after it.
  ASSERT_GE(Rx.Signals, 1);
  // The peer is not in raw mode: its data starts after the header and options, which are reported
  // separately.
  EXPECT_EQ(Rx.Data(), Payload);
  const EFI_IP4_RECEIVE_DATA *Got = Rx.Value.Packet.RxData;
  EXPECT_EQ(Got->Header->TimeToLive, 17) << "the application's header went out";
  EXPECT_EQ(WireRead16(reinterpret_cast<const UINT8 *>(&Got->Header->Identification)), 0x4242);
  EXPECT_EQ(Got->OptionsLength, 4u);
}

// The receive mode of the MNP child is the service's and is shared by its instances, so one
// promiscuous instance turns it on for the card and it goes off again when that instance is reset.
// The flag on an interface concerns only the instances bound to it.
TEST_F(InstanceTest, PromiscuousReceptionFollowsTheInstances) {
  IP4_SERVICE_BLOCK *IpSb = World->Service(World->NicA);
  Child &Plain = NewChild();
  Child &Promiscuous = NewChild();
  ASSERT_EQ(Plain.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  EXPECT_FALSE(IpSb->MnpConfig.EnablePromiscuousReceive);
  // The default address puts this instance on the primary interface while Plain has one of its
  // own, so the two interfaces' flags can be checked separately.
  EFI_IP4_CONFIG_DATA Config = DefaultAddressConfig();
  Config.AcceptPromiscuous = TRUE;
  // No address has been obtained yet, but the promiscuous setting already takes effect.
  EXPECT_EQ(Promiscuous.Configure(Config), EFI_NO_MAPPING);
  EXPECT_TRUE(IpSb->MnpConfig.EnablePromiscuousReceive);
  EXPECT_TRUE(IpSb->PrimaryInterface->PromiscuousReceive);
  EXPECT_FALSE(Plain.Instance()->BoundInterface->PromiscuousReceive);
  // Read through the other instance, which did not ask for promiscuous reception, because the MNP
  // configuration is common to both.
  EFI_MANAGED_NETWORK_CONFIG_DATA Mnp{};
  ASSERT_EQ(Plain.Ip4->GetModeData(Plain.Ip4, nullptr, &Mnp, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mnp.EnablePromiscuousReceive) << "the MNP child was told";
  // Plain is still configured at this point, so the mode goes off because no promiscuous instance
  // is left, not because the service is idle.
  ASSERT_EQ(Promiscuous.Ip4->Configure(Promiscuous.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(IpSb->MnpConfig.EnablePromiscuousReceive);
}

}  // namespace
}  // namespace ip4_driver_test
