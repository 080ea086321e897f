// The managed network's transmit side: a frame gathered from a fragment table arrives intact on
// another card of the hub, the media header built from the token or taken from the caller,
// the token completed through the card's recycled buffer, and the checks of a transmit token.
#include <string>

#include "tests/unit/platform/drivers/mnp/mnp_fixture.h"

namespace mnp_test {
namespace {

TEST_F(MnpTest, ThreeFragmentsArriveIntactOnAnotherCard) {
  EFI_MANAGED_NETWORK_PROTOCOL *Sender = ConfiguredChild(NicA, DefaultConfig());
  EFI_MANAGED_NETWORK_PROTOCOL *Receiver = ConfiguredChild(NicB, DefaultConfig(0x88B5));
  ASSERT_NE(Sender, nullptr);
  ASSERT_NE(Receiver, nullptr);
  TokenProbe Got;
  ASSERT_EQ(Receiver->Receive(Receiver, &Got.Token), EFI_SUCCESS);

  std::vector<UINT8> Payload = Pattern(1000, 17);
  TxRequest Request(kMacB, 0x88B5, Payload, {1, 599, 400});
  TokenProbe Sent;
  Sent.Token.Packet.TxData = Request.Data();
  ASSERT_EQ(Sender->Transmit(Sender, &Sent.Token), EFI_SUCCESS);
  // The card sent it at once and gave the buffer back: the token is complete on return.
  ASSERT_EQ(Sent.Count(), 1u);
  EXPECT_EQ(Sent.Completions[0].Status, EFI_SUCCESS);
  EXPECT_EQ(NicA->TransmitRecycleLength(), 0u);

  // On the wire: header from the token and the card's own address, then the fragments.
  ASSERT_EQ(Hub.Carried().size(), 1u);
  const Frame &Wire = Hub.Carried()[0].Bytes;
  Frame Expected = MakeFrame(kMacB, kMacA, 0x88B5, Payload);
  EXPECT_EQ(Wire, Expected);

  ASSERT_EQ(Receiver->Poll(Receiver), EFI_SUCCESS);
  ASSERT_EQ(Got.Count(), 1u);
  EXPECT_EQ(Got.Payload(), Payload);
  EXPECT_EQ(std::memcmp(Got.RxData()->SourceAddress, kMacA.data(), 6), 0);
  EXPECT_EQ(Got.RxData()->ProtocolType, 0x88B5);
  EXPECT_EQ(Got.Recycle(), EFI_SUCCESS);

  // The completed token may be sent again.
  ASSERT_EQ(Sender->Transmit(Sender, &Sent.Token), EFI_SUCCESS);
  EXPECT_EQ(Sent.Count(), 2u);
  EXPECT_EQ(Hub.Carried().size(), 2u);
}

TEST_F(MnpTest, SourceAddressAndAPrebuiltHeaderAreHonoured) {
  EFI_MANAGED_NETWORK_PROTOCOL *Sender = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Sender, nullptr);
  // A source address chosen by the caller.
  TxRequest Chosen(kBroadcast, 0x0806, Pattern(28, 1), {28});
  EFI_MAC_ADDRESS Source = Mac(kMacOther);
  Chosen.Data()->SourceAddress = &Source;
  TokenProbe First;
  First.Token.Packet.TxData = Chosen.Data();
  ASSERT_EQ(Sender->Transmit(Sender, &First.Token), EFI_SUCCESS);
  ASSERT_EQ(Hub.Carried().size(), 1u);
  Frame Wire = Hub.Carried()[0].Bytes;
  Frame Expected = MakeFrame(kBroadcast, kMacOther, 0x0806, Pattern(28, 1));
  Expected.resize(60, 0);  // padded by the card
  EXPECT_EQ(Wire, Expected);

  // The caller's own media header in the first fragment; addresses in the token are ignored.
  Frame Whole = MakeFrame(kMacB, kMacA, 0x1234, Pattern(80, 2));
  std::vector<UINT8> Bytes(Whole.begin(), Whole.end());
  TxRequest Raw(kMacOther, 0x9999, Bytes, {14, 80});
  Raw.Data()->HeaderLength = 14;
  Raw.Data()->DataLength = 80;
  Raw.Data()->DestinationAddress = nullptr;
  TokenProbe Second;
  Second.Token.Packet.TxData = Raw.Data();
  ASSERT_EQ(Sender->Transmit(Sender, &Second.Token), EFI_SUCCESS);
  ASSERT_EQ(Second.Count(), 1u);
  ASSERT_EQ(Hub.Carried().size(), 2u);
  EXPECT_EQ(Hub.Carried()[1].Bytes, Whole);
}

TEST_F(MnpTest, TransmitTokensAreChecked) {
  EFI_MANAGED_NETWORK_PROTOCOL *Sender = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Sender, nullptr);
  std::vector<UINT8> Full = Pattern(1500, 3);
  struct Case {
    const char *Name;
    std::function<void(TxRequest &, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &)> Spoil;
    EFI_STATUS Status;
  } Cases[] = {
      {"valid", [](TxRequest &, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &) {}, EFI_SUCCESS},
      {"no event", [](TxRequest &, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &T) { T.Event = nullptr; },
       EFI_INVALID_PARAMETER},
      {"no transmit data",
       [](TxRequest &, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &T) { T.Packet.TxData = nullptr; },
       EFI_INVALID_PARAMETER},
      {"no fragments",
       [](TxRequest &R, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &) { R.Data()->FragmentCount = 0; },
       EFI_INVALID_PARAMETER},
      {"fragments shorter than the data",
       [](TxRequest &R, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &) {
         R.Data()->FragmentTable[2].FragmentLength -= 1;
       },
       EFI_INVALID_PARAMETER},
      {"fragments longer than the data",
       [](TxRequest &R, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &) { R.Data()->DataLength -= 1; },
       EFI_INVALID_PARAMETER},
      {"empty fragment",
       [](TxRequest &R, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &) {
         R.Data()->FragmentTable[1].FragmentLength = 0;
       },
       EFI_INVALID_PARAMETER},
      {"fragment without buffer",
       [](TxRequest &R, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &) {
         R.Data()->FragmentTable[0].FragmentBuffer = nullptr;
       },
       EFI_INVALID_PARAMETER},
      {"no destination",
       [](TxRequest &R, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &) {
         R.Data()->DestinationAddress = nullptr;
       },
       EFI_INVALID_PARAMETER},
      {"header length not the card's",
       [](TxRequest &R, EFI_MANAGED_NETWORK_COMPLETION_TOKEN &) {
         R.Data()->HeaderLength = 10;
         R.Data()->DataLength -= 10;
       },
       EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TxRequest Request(kMacB, 0x0800, Full, {500, 500, 500});
    TokenProbe Probe;
    Probe.Token.Packet.TxData = Request.Data();
    // A copy is spoilt, so that the probe still closes its own event.
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = Probe.Token;
    C.Spoil(Request, Token);
    size_t Before = Hub.Carried().size();
    EXPECT_EQ(Sender->Transmit(Sender, &Token), C.Status);
    // A refused token is not touched and nothing goes out.
    EXPECT_EQ(Hub.Carried().size(), Before + (C.Status == EFI_SUCCESS ? 1 : 0));
    EXPECT_EQ(Probe.Count(), C.Status == EFI_SUCCESS ? 1u : 0u);
    EXPECT_EQ(Token.Status, C.Status == EFI_SUCCESS ? EFI_SUCCESS : Probe.Token.Status);
  }
  // One byte more than the card carries.
  std::vector<UINT8> TooLong = Pattern(1501, 4);
  TxRequest Long(kMacB, 0x0800, TooLong, {1501});
  TokenProbe Probe;
  Probe.Token.Packet.TxData = Long.Data();
  EXPECT_EQ(Sender->Transmit(Sender, &Probe.Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sender->Transmit(nullptr, &Probe.Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sender->Transmit(Sender, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTest, AFrameSentWhileTheCableIsOutCompletesAndIsLost) {
  EFI_MANAGED_NETWORK_PROTOCOL *Sender = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Sender, nullptr);
  SetMediaPresent(NicA->Handle(), false);
  TxRequest Request(kMacB, 0x0800, Pattern(64, 1), {64});
  TokenProbe Probe;
  Probe.Token.Packet.TxData = Request.Data();
  ASSERT_EQ(Sender->Transmit(Sender, &Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Probe.Count(), 1u);
  EXPECT_EQ(Probe.Completions[0].Status, EFI_SUCCESS);
  EXPECT_TRUE(Hub.Carried().empty());
  SetMediaPresent(NicA->Handle(), true);
}

}  // namespace
}  // namespace mnp_test
