// The MNP on a card shaped like U-Boot's under QEMU (receive filters unsupported, MaxPacketSize
// 1522, no link sensing, broadcast address left all zeros): children still see only what they
// accept, and are told a 1500-byte payload, a present medium and Ethernet's broadcast address.
#include "tests/support/snp_wrapper.h"
#include "tests/unit/platform/drivers/mnp/mnp_fixture.h"

namespace mnp_test {
namespace {

const MacBytes kMacD = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0D};
const MacBytes kZeros = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// An SNP over a simulated card whose ReceiveFilters is unsupported: once initialized, the card
// receives everything. The other members are the inner card's.
struct FilterlessCard : SnpWrapper {
  SimulatedNic *Nic = nullptr;
  int FilterCalls = 0;

  static EFI_STATUS EFIAPI Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN Rx, UINTN Tx) {
    EFI_SIMPLE_NETWORK_PROTOCOL *In = InnerOf(This);
    EFI_STATUS Status = In->Initialize(In, Rx, Tx);
    if (!EFI_ERROR(Status)) {
      Status = In->ReceiveFilters(In,
                                  EFI_SIMPLE_NETWORK_RECEIVE_UNICAST |
                                      EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST |
                                      EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS,
                                  0, TRUE, 0, nullptr);
    }
    return Status;
  }
  static EFI_STATUS EFIAPI ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32, UINT32,
                                          BOOLEAN, UINTN, EFI_MAC_ADDRESS *) {
    Of<FilterlessCard>(This)->FilterCalls++;
    return EFI_UNSUPPORTED;
  }

  void Install(SimulatedNic *Card) {
    Nic = Card;
    Wrap(Card->Protocol());
    Protocol.Initialize = Initialize;
    Protocol.ReceiveFilters = ReceiveFilters;
    Card->Mode().MaxPacketSize = 1522;
    Card->Mode().MediaPresentSupported = FALSE;
    // U-Boot never fills the field in. The simulated card itself still knows broadcast frames.
    std::memset(Card->Mode().BroadcastAddress.Addr, 0, sizeof(EFI_MAC_ADDRESS));
    ASSERT_EQ(SnpWrapper::Install(), EFI_SUCCESS);
  }
};

class MnpForeignCardTest : public MnpTest {
 protected:
  void SetUp() override {
    MnpTest::SetUp();
    Card.Install(&Hub.AddNic(kMacD));
    ASSERT_EQ(gBS->ConnectController(Card.Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
    Sb = ServiceBinding(Card.Handle);
    ASSERT_NE(Sb, nullptr);
  }
  void TearDown() override {
    for (EFI_HANDLE Child : Mine) {
      Sb->DestroyChild(Sb, Child);
    }
    EXPECT_EQ(gBS->DisconnectController(Card.Handle, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Card.Uninstall(), EFI_SUCCESS);
    MnpTest::TearDown();
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Child(EFI_MANAGED_NETWORK_CONFIG_DATA Config) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Sb->CreateChild(Sb, &Handle), EFI_SUCCESS);
    Mine.push_back(Handle);
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Handle, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp),
              EFI_SUCCESS);
    EXPECT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
    return Mnp;
  }

  FilterlessCard Card;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  std::vector<EFI_HANDLE> Mine;
};

TEST_F(MnpForeignCardTest, ChildrenStillSeeOnlyWhatTheyAccept) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Ip = DefaultConfig(0x0800);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Child(Ip);
  ASSERT_NE(Mnp, nullptr);
  EXPECT_GT(Card.FilterCalls, 0);
  EFI_MAC_ADDRESS Group = Mac(kGroup1);
  ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);

  struct Case {
    const char *Name;
    MacBytes Destination;
    UINT16 Type;
    bool Taken;
  } Cases[] = {
      {"to us", kMacD, 0x0800, true},
      {"another station", kMacOther, 0x0800, false},
      {"another type", kMacD, 0x0806, false},
      {"joined group", kGroup1, 0x0800, true},
      {"other group", kGroup2, 0x0800, false},
      {"broadcast", kBroadcast, 0x0800, true},
      // The card's empty broadcast field is no address a frame is sent to.
      {"all zeros", kZeros, 0x0800, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TokenProbe Probe;
    ASSERT_EQ(Mnp->Receive(Mnp, &Probe.Token), EFI_SUCCESS);
    Inject(MakeFrame(C.Destination, kMacOther, C.Type, Pattern(46, 1)));
    // The card took the frame in every case; only the child's checks decide.
    EXPECT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
    ASSERT_EQ(Probe.Count(), C.Taken ? 1u : 0u);
    if (C.Taken) {
      EXPECT_FALSE(Probe.RxData()->PromiscuousFlag);
      EXPECT_EQ(Probe.RxData()->BroadcastFlag, C.Destination == kBroadcast);
      EXPECT_EQ(Probe.RxData()->MulticastFlag, C.Destination == kGroup1);
      EXPECT_EQ(Probe.Recycle(), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Mnp->Cancel(Mnp, &Probe.Token), EFI_SUCCESS);
    }
  }
}

TEST_F(MnpForeignCardTest, PayloadLimitAndMediumAreReportedAsAnEthernetConsumerNeeds) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Child(DefaultConfig());
  ASSERT_NE(Mnp, nullptr);
  EFI_SIMPLE_NETWORK_MODE Mode{};
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.MaxPacketSize, 1500u);
  EXPECT_TRUE(Mode.MediaPresent);
  EXPECT_EQ(0, std::memcmp(Mode.BroadcastAddress.Addr, kBroadcast.data(), 6));

  TxRequest Largest(kMacA, 0x0800, Pattern(1500, 1), {1500});
  TokenProbe Sent;
  Sent.Token.Packet.TxData = Largest.Data();
  EXPECT_EQ(Mnp->Transmit(Mnp, &Sent.Token), EFI_SUCCESS);
  TxRequest TooLarge(kMacA, 0x0800, Pattern(1501, 1), {1501});
  TokenProbe Refused;
  Refused.Token.Packet.TxData = TooLarge.Data();
  EXPECT_EQ(Mnp->Transmit(Mnp, &Refused.Token), EFI_INVALID_PARAMETER);

  // Without link sensing the medium reads as present whatever the card's field holds.
  Card.Nic->SetMediaPresent(false);
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_TRUE(Mode.MediaPresent);
  Card.Nic->SetMediaPresent(true);

  // A card that gives a real payload limit above 1522 (jumbo frames) keeps it.
  Card.Nic->Mode().MaxPacketSize = 9000;
  ASSERT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.MaxPacketSize, 9000u);
  Card.Nic->Mode().MaxPacketSize = 1522;
}

// A client sends to the broadcast address it is told (ARP requests do): the frame leaves as a
// broadcast that the other stations take, not to the zeros the card's field holds.
TEST_F(MnpForeignCardTest, FramesToTheToldBroadcastAddressReachEveryStation) {
  EFI_MANAGED_NETWORK_PROTOCOL *Sender = Child(DefaultConfig(0x0806));
  ASSERT_NE(Sender, nullptr);
  EFI_MANAGED_NETWORK_PROTOCOL *Listener = ConfiguredChild(NicA, DefaultConfig(0x0806));
  ASSERT_NE(Listener, nullptr);
  EFI_SIMPLE_NETWORK_MODE Mode{};
  ASSERT_EQ(Sender->GetModeData(Sender, nullptr, &Mode), EFI_SUCCESS);
  MacBytes Told;
  std::memcpy(Told.data(), Mode.BroadcastAddress.Addr, Told.size());

  TokenProbe Received;
  ASSERT_EQ(Listener->Receive(Listener, &Received.Token), EFI_SUCCESS);
  TxRequest Request(Told, 0x0806, Pattern(46, 3), {46});
  TokenProbe Sent;
  Sent.Token.Packet.TxData = Request.Data();
  ASSERT_EQ(Sender->Transmit(Sender, &Sent.Token), EFI_SUCCESS);
  // The sender's card gives the buffer back at once; the listener's card has the frame.
  Sender->Poll(Sender);
  EXPECT_EQ(Listener->Poll(Listener), EFI_SUCCESS);
  ASSERT_EQ(Sent.Count(), 1u);
  EXPECT_EQ(Sent.Completions[0].Status, EFI_SUCCESS);
  ASSERT_EQ(Received.Count(), 1u);
  EXPECT_TRUE(Received.RxData()->BroadcastFlag);
  EXPECT_EQ(0, std::memcmp(Received.RxData()->DestinationAddress, kBroadcast.data(), 6));
  EXPECT_EQ(Received.Payload(), Pattern(46, 3));
  EXPECT_EQ(Received.Recycle(), EFI_SUCCESS);
}

}  // namespace
}  // namespace mnp_test
