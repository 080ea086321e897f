// A child's configuration: GetModeData before and after Configure (the card's mode always
// filled, media changes seen), members refused while unconfigured, Configure with no data as
// a reset, FlushQueuesOnReset, McastIpToMac and Groups with the card's multicast filter.
#include <string>

#include "tests/unit/platform/drivers/mnp/mnp_fixture.h"

namespace mnp_test {
namespace {

TEST_F(MnpTest, ModeDataBeforeAndAfterConfigure) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewChild(NicA);
  ASSERT_NE(Mnp, nullptr);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  std::memset(&Config, 0xA5, sizeof(Config));
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EXPECT_EQ(Mnp->GetModeData(nullptr, &Config, &Mode), EFI_INVALID_PARAMETER);
  // Unconfigured: EFI_NOT_STARTED, with the card's mode filled all the same.
  ASSERT_EQ(Mnp->GetModeData(Mnp, &Config, &Mode), EFI_NOT_STARTED);
  EXPECT_EQ(std::memcmp(Mode.CurrentAddress.Addr, kMacA.data(), 6), 0);
  EXPECT_EQ(std::memcmp(Mode.BroadcastAddress.Addr, kBroadcast.data(), 6), 0);
  EXPECT_EQ(Mode.HwAddressSize, 6u);
  EXPECT_EQ(Mode.MaxPacketSize, 1500u);
  EXPECT_EQ(Mode.MediaHeaderSize, 14u);
  EXPECT_EQ(Mode.State, static_cast<UINT32>(EfiSimpleNetworkInitialized));
  EXPECT_TRUE(Mode.MediaPresent);
  EFI_MANAGED_NETWORK_CONFIG_DATA Zero{};
  EXPECT_EQ(std::memcmp(&Config, &Zero, sizeof(Config)), 0);
  EXPECT_EQ(Mnp->GetModeData(Mnp, nullptr, nullptr), EFI_NOT_STARTED);

  EFI_MANAGED_NETWORK_CONFIG_DATA Wanted = DefaultConfig(0x0806);
  Wanted.ReceivedQueueTimeoutValue = 5000;
  Wanted.TransmitQueueTimeoutValue = 7000;
  Wanted.EnablePromiscuousReceive = TRUE;
  Wanted.DisableBackgroundPolling = TRUE;
  ASSERT_EQ(Mnp->Configure(Mnp, &Wanted), EFI_SUCCESS);
  ASSERT_EQ(Mnp->GetModeData(Mnp, &Config, &Mode), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Config, &Wanted, sizeof(Config)), 0);
  // The card now receives what the child asked for.
  EXPECT_NE(Mode.ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, 0u);
  EXPECT_NE(Mode.ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0u);

  // Media changes show in the mode data.
  SetMediaPresent(NicA->Handle(), false);
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_FALSE(Mode.MediaPresent);
  SetMediaPresent(NicA->Handle(), true);
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_TRUE(Mode.MediaPresent);

  // A reset makes it unconfigured again.
  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mnp->GetModeData(Mnp, &Config, &Mode), EFI_NOT_STARTED);
  EXPECT_EQ(Mode.ReceiveFilterSetting, 0u);
}

TEST_F(MnpTest, UnconfiguredChildrenRefuseTheOtherMembers) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewChild(NicA);
  ASSERT_NE(Mnp, nullptr);
  TokenProbe Probe;
  TxRequest Request(kMacB, 0x0800, Pattern(46, 0), {46});
  TokenProbe TxProbe;
  TxProbe.Token.Packet.TxData = Request.Data();
  EFI_IP_ADDRESS Group{};
  Group.v4.Addr[0] = 224;
  Group.v4.Addr[3] = 1;
  EFI_MAC_ADDRESS Mapped{};
  EFI_MAC_ADDRESS GroupMac = Mac(kGroup1);
  struct Case {
    const char *Member;
    std::function<EFI_STATUS()> Call;
  } Cases[] = {
      {"Transmit", [&] { return Mnp->Transmit(Mnp, &TxProbe.Token); }},
      {"Receive", [&] { return Mnp->Receive(Mnp, &Probe.Token); }},
      {"Cancel all", [&] { return Mnp->Cancel(Mnp, nullptr); }},
      {"Cancel one", [&] { return Mnp->Cancel(Mnp, &Probe.Token); }},
      {"Poll", [&] { return Mnp->Poll(Mnp); }},
      {"Groups join", [&] { return Mnp->Groups(Mnp, TRUE, &GroupMac); }},
      {"Groups leave all", [&] { return Mnp->Groups(Mnp, FALSE, nullptr); }},
      {"McastIpToMac", [&] { return Mnp->McastIpToMac(Mnp, FALSE, &Group, &Mapped); }},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(C.Call(), EFI_NOT_STARTED) << C.Member;
  }
  EXPECT_EQ(Probe.Count(), 0u);
  EXPECT_EQ(TxProbe.Count(), 0u);
  EXPECT_EQ(Hub.FramesEntered(), 0u);
  // Configure with no data on an unconfigured child changes nothing and succeeds.
  EXPECT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Configure(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTest, ConfigureRefusesAProtocolTypeFilterThatIsNoEtherType) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewChild(NicA);
  ASSERT_NE(Mnp, nullptr);
  // Below 0x0600 the field of an Ethernet frame is a length, never a type: no frame could
  // carry such a type, and a child filtering on it would take 802.3 frames of that length.
  struct Case {
    UINT16 Filter;
    EFI_STATUS Status;
  } Cases[] = {
      {0x0000, EFI_SUCCESS},           {0x0001, EFI_INVALID_PARAMETER},
      {0x05DC, EFI_INVALID_PARAMETER}, {0x05FF, EFI_INVALID_PARAMETER},
      {0x0600, EFI_SUCCESS},           {0x0800, EFI_SUCCESS},
      {0xFFFF, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Filter);
    ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig(C.Filter);
    EXPECT_EQ(Mnp->Configure(Mnp, &Config), C.Status);
    // A refused configuration leaves the child as it was: unconfigured.
    EXPECT_EQ(Mnp->GetModeData(Mnp, nullptr, nullptr),
              C.Status == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_STARTED);
  }
  // A configured child keeps its settings when a bad change is refused.
  EFI_MANAGED_NETWORK_CONFIG_DATA Good = DefaultConfig(0x0806);
  ASSERT_EQ(Mnp->Configure(Mnp, &Good), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_CONFIG_DATA Bad = DefaultConfig(0x0040);
  EXPECT_EQ(Mnp->Configure(Mnp, &Bad), EFI_INVALID_PARAMETER);
  EFI_MANAGED_NETWORK_CONFIG_DATA Now{};
  ASSERT_EQ(Mnp->GetModeData(Mnp, &Now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Now.ProtocolTypeFilter, 0x0806);
}

TEST_F(MnpTest, ResetAbortsTokensAndDropsQueuedFrames) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, Config);
  ASSERT_NE(Mnp, nullptr);
  // Two frames reach the child's queue through the background poll; a token takes the first.
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(50, 1)));
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(50, 2)));
  Model.AdvanceTimeMs(20);
  TokenProbe First;
  ASSERT_EQ(Mnp->Receive(Mnp, &First.Token), EFI_SUCCESS);
  ASSERT_EQ(First.Count(), 1u);

  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  // The delivered frame is still the receiver's until it recycles it.
  std::vector<UINT8> Got = First.Payload();
  ASSERT_GE(Got.size(), 50u);
  EXPECT_EQ(std::vector<UINT8>(Got.begin(), Got.begin() + 50), Pattern(50, 1));
  EXPECT_EQ(First.Recycle(), EFI_SUCCESS);

  // Configured again, the child starts from an empty queue: the second frame is gone.
  EXPECT_EQ(Dropped(NicA, MnpDropFlushed), 1u);
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  TokenProbe Second;
  ASSERT_EQ(Mnp->Receive(Mnp, &Second.Token), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_READY);
  EXPECT_EQ(Second.Count(), 0u);
  // A reset aborts the token that waits.
  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Second.Count(), 1u);
  EXPECT_EQ(Second.Completions[0].Status, EFI_ABORTED);
  EXPECT_EQ(Second.RxData(), nullptr);
}

TEST_F(MnpTest, ReconfiguringFlushesQueuedFramesOnlyWhenAskedAndKeepsTokens) {
  for (BOOLEAN Flush : {TRUE, FALSE}) {
    SCOPED_TRACE(Flush ? "FlushQueuesOnReset" : "keep queues");
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
    Config.FlushQueuesOnReset = Flush;
    Config.DisableBackgroundPolling = TRUE;
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, Config);
    ASSERT_NE(Mnp, nullptr);
    // A frame waits in the child's queue while the configuration changes.
    Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, 1)));
    ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
    EFI_MANAGED_NETWORK_CONFIG_DATA Changed = Config;
    Changed.EnablePromiscuousReceive = TRUE;
    ASSERT_EQ(Mnp->Configure(Mnp, &Changed), EFI_SUCCESS);
    TokenProbe Next;
    ASSERT_EQ(Mnp->Receive(Mnp, &Next.Token), EFI_SUCCESS);
    if (Flush) {
      EXPECT_EQ(Next.Count(), 0u);
    } else {
      ASSERT_EQ(Next.Count(), 1u);
      EXPECT_EQ(Next.Payload(), Pattern(46, 1));
      EXPECT_EQ(Next.Recycle(), EFI_SUCCESS);
    }

    // A token posted before a change stays posted and takes the next frame, here one that
    // only the new promiscuous setting accepts.
    TokenProbe Posted;
    TokenProbe *Waiting = Flush ? &Next : &Posted;
    if (!Flush) {
      ASSERT_EQ(Mnp->Receive(Mnp, &Posted.Token), EFI_SUCCESS);
    }
    EFI_MANAGED_NETWORK_CONFIG_DATA Again = Changed;
    Again.EnableBroadcastReceive = FALSE;
    ASSERT_EQ(Mnp->Configure(Mnp, &Again), EFI_SUCCESS);
    EXPECT_EQ(Waiting->Count(), 0u);
    Inject(MakeFrame(kMacOther, kMacB, 0x0800, Pattern(46, 9)));
    ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
    ASSERT_EQ(Waiting->Count(), 1u);
    EXPECT_EQ(Waiting->Completions[0].Status, EFI_SUCCESS);
    EXPECT_TRUE(Waiting->RxData()->PromiscuousFlag);
    EXPECT_EQ(Waiting->Recycle(), EFI_SUCCESS);
    ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  }
}

TEST_F(MnpTest, McastIpToMacMapsGroupsAndRefusesOtherAddresses) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Mnp, nullptr);
  struct Case {
    BOOLEAN Ipv6;
    std::vector<UINT8> Ip;
    EFI_STATUS Status;
    std::vector<UINT8> Mac;
  } Cases[] = {
      {FALSE, {224, 0, 0, 1}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}},
      {FALSE, {239, 255, 255, 250}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA}},
      // Only the low 23 bits count: the top bit of the second byte is dropped.
      {FALSE, {232, 128, 1, 2}, EFI_SUCCESS, {0x01, 0x00, 0x5E, 0x00, 0x01, 0x02}},
      {FALSE, {192, 168, 1, 1}, EFI_INVALID_PARAMETER, {}},
      {FALSE, {240, 0, 0, 1}, EFI_INVALID_PARAMETER, {}},
      {FALSE, {223, 255, 255, 255}, EFI_INVALID_PARAMETER, {}},
      {TRUE,
       {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x00, 0x00, 0x01},
       EFI_SUCCESS,
       {0x33, 0x33, 0xFF, 0x00, 0x00, 0x01}},
      {TRUE, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, EFI_INVALID_PARAMETER, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Ip[0]) + "." + std::to_string(C.Ip[1]));
    EFI_IP_ADDRESS Ip{};
    std::memcpy(&Ip, C.Ip.data(), C.Ip.size());
    EFI_MAC_ADDRESS Out;
    std::memset(&Out, 0xEE, sizeof(Out));
    ASSERT_EQ(Mnp->McastIpToMac(Mnp, C.Ipv6, &Ip, &Out), C.Status);
    if (C.Status == EFI_SUCCESS) {
      EFI_MAC_ADDRESS Expected{};
      std::memcpy(Expected.Addr, C.Mac.data(), 6);
      // The whole 32-byte field: the bytes after the address are zero.
      EXPECT_EQ(std::memcmp(&Out, &Expected, sizeof(Out)), 0);
    }
  }
  EFI_IP_ADDRESS Ip{};
  EFI_MAC_ADDRESS Out{};
  EXPECT_EQ(Mnp->McastIpToMac(nullptr, FALSE, &Ip, &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, nullptr, &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Ip, nullptr), EFI_INVALID_PARAMETER);
}

// The card's multicast filter as a list of six-byte addresses.
std::vector<MacBytes> CardFilter(SimulatedNic *Nic) {
  std::vector<MacBytes> Out;
  for (UINT32 Index = 0; Index < Nic->Mode().MCastFilterCount; Index++) {
    MacBytes Entry;
    std::memcpy(Entry.data(), Nic->Mode().MCastFilter[Index].Addr, 6);
    Out.push_back(Entry);
  }
  return Out;
}

TEST_F(MnpTest, GroupsJoinLeaveAndTheCardFilter) {
  EFI_MANAGED_NETWORK_PROTOCOL *One = ConfiguredChild(NicA, DefaultConfig());
  EFI_MANAGED_NETWORK_PROTOCOL *Two = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(One, nullptr);
  ASSERT_NE(Two, nullptr);
  EFI_MAC_ADDRESS G1 = Mac(kGroup1);
  EFI_MAC_ADDRESS G2 = Mac(kGroup2);
  EFI_MAC_ADDRESS Unicast = Mac(kMacOther);
  EFI_MAC_ADDRESS All = Mac(kBroadcast);

  EXPECT_EQ(One->Groups(nullptr, TRUE, &G1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(One->Groups(One, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(One->Groups(One, TRUE, &Unicast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(One->Groups(One, TRUE, &All), EFI_INVALID_PARAMETER);
  EXPECT_EQ(One->Groups(One, FALSE, &G1), EFI_NOT_FOUND);

  ASSERT_EQ(One->Groups(One, TRUE, &G1), EFI_SUCCESS);
  EXPECT_EQ(One->Groups(One, TRUE, &G1), EFI_ALREADY_STARTED);
  ASSERT_EQ(Two->Groups(Two, TRUE, &G1), EFI_SUCCESS);
  ASSERT_EQ(Two->Groups(Two, TRUE, &G2), EFI_SUCCESS);
  EXPECT_NE(NicA->Mode().ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0u);
  // One entry per distinct group, whoever joined it.
  EXPECT_EQ(CardFilter(NicA), (std::vector<MacBytes>{kGroup1, kGroup2}));

  // The first child leaving G1 keeps it in the filter for the second.
  ASSERT_EQ(One->Groups(One, FALSE, &G1), EFI_SUCCESS);
  EXPECT_EQ(One->Groups(One, FALSE, &G1), EFI_NOT_FOUND);
  EXPECT_EQ(CardFilter(NicA), (std::vector<MacBytes>{kGroup1, kGroup2}));
  // Leave-all of the second empties the filter and turns multicast reception off.
  ASSERT_EQ(Two->Groups(Two, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(CardFilter(NicA).empty());
  EXPECT_EQ(NicA->Mode().ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0u);
  EXPECT_EQ(Two->Groups(Two, FALSE, &G2), EFI_NOT_FOUND);
  EXPECT_EQ(Two->Groups(Two, FALSE, nullptr), EFI_SUCCESS);

  // A child that does not take multicast frames cannot join.
  EFI_MANAGED_NETWORK_CONFIG_DATA NoMulticast = DefaultConfig();
  NoMulticast.EnableMulticastReceive = FALSE;
  EFI_MANAGED_NETWORK_PROTOCOL *Three = ConfiguredChild(NicA, NoMulticast);
  ASSERT_NE(Three, nullptr);
  EXPECT_EQ(Three->Groups(Three, TRUE, &G1), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTest, MoreGroupsThanTheCardListsReceiveEveryMulticastFrame) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Mnp, nullptr);
  UINT32 Limit = NicA->Mode().MaxMCastFilterCount;
  for (UINT32 Index = 0; Index <= Limit; Index++) {
    EFI_MAC_ADDRESS Group = Mac({0x01, 0x00, 0x5E, 0x10, 0x00, static_cast<UINT8>(Index)});
    ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS) << Index;
  }
  EXPECT_NE(NicA->Mode().ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST,
            0u);
  // The child still sees only its own groups.
  TokenProbe Probe;
  ASSERT_EQ(Mnp->Receive(Mnp, &Probe.Token), EFI_SUCCESS);
  Inject(MakeFrame({0x01, 0x00, 0x5E, 0x20, 0x00, 0x00}, kMacOther, 0x0800, Pattern(46, 1)));
  Inject(MakeFrame({0x01, 0x00, 0x5E, 0x10, 0x00, static_cast<UINT8>(Limit)}, kMacOther, 0x0800,
                   Pattern(46, 2)));
  Mnp->Poll(Mnp);
  ASSERT_EQ(Probe.Count(), 1u);
  EXPECT_EQ(Probe.RxData()->DataLength, 46u);
  EXPECT_EQ(Probe.Payload(), Pattern(46, 2));
  EXPECT_TRUE(Probe.RxData()->MulticastFlag);
  EXPECT_FALSE(Probe.RxData()->PromiscuousFlag);
  EXPECT_EQ(Probe.Recycle(), EFI_SUCCESS);
  // Leaving one brings the list back within the card's limit.
  EFI_MAC_ADDRESS Last = Mac({0x01, 0x00, 0x5E, 0x10, 0x00, static_cast<UINT8>(Limit)});
  ASSERT_EQ(Mnp->Groups(Mnp, FALSE, &Last), EFI_SUCCESS);
  EXPECT_EQ(NicA->Mode().ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST,
            0u);
  EXPECT_EQ(NicA->Mode().MCastFilterCount, Limit);
}

}  // namespace
}  // namespace mnp_test
