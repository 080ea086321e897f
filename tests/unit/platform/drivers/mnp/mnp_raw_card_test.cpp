// The MNP on a card that hands over frames of any length, as a foreign card may (a runt shorter
// than a media header, a bare header, a frame longer than the card's own maximum, a length
// beyond the buffer it was given), and on cards whose addresses are not six bytes: what cannot
// be a frame is dropped and counted, what can is delivered exactly, and the frames behind keep
// coming; a card whose media header cannot be taken apart is refused.
#include <deque>

#include "tests/support/snp_wrapper.h"
#include "tests/unit/platform/drivers/mnp/mnp_fixture.h"

namespace mnp_test {
namespace {

const MacBytes kMacE = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0E};

// An SNP over a simulated card whose Receive hands out the scripted byte strings, whatever
// their length, and claims Overstate bytes more than it wrote; the other members are the inner
// card's.
struct ScriptedCard : SnpWrapper {
  SimulatedNic *Nic = nullptr;
  std::deque<Frame> Script;
  UINTN Overstate = 0;

  static EFI_STATUS EFIAPI Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                   UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *,
                                   EFI_MAC_ADDRESS *, UINT16 *) {
    ScriptedCard *Card = Of<ScriptedCard>(This);
    if (BufferSize == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (Card->Script.empty()) {
      return EFI_NOT_READY;
    }
    const Frame &Next = Card->Script.front();
    if (*BufferSize < Next.size()) {
      *BufferSize = Next.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!Next.empty()) {
      std::memcpy(Buffer, Next.data(), Next.size());
    }
    *BufferSize = Next.size() + Card->Overstate;
    if (HeaderSize != nullptr) {
      *HeaderSize = This->Mode->MediaHeaderSize;
    }
    Card->Script.pop_front();
    return EFI_SUCCESS;
  }

  void Install(SimulatedNic *Card) {
    Nic = Card;
    Wrap(Card->Protocol());
    Protocol.Receive = Receive;
    ASSERT_EQ(SnpWrapper::Install(), EFI_SUCCESS);
  }
};

class MnpRawCardTest : public MnpTest {
 protected:
  void SetUp() override {
    MnpTest::SetUp();
    Card.Install(&Hub.AddNic(kMacE));
  }
  void TearDown() override {
    Card.Script.clear();
    if (ChildHandle != nullptr) {
      EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(Card.Handle);
      ASSERT_NE(Sb, nullptr);
      EXPECT_EQ(Sb->DestroyChild(Sb, ChildHandle), EFI_SUCCESS);
    }
    EXPECT_EQ(gBS->DisconnectController(Card.Handle, nullptr, nullptr), EFI_SUCCESS);
    Shape(ETHERNET_ADDRESS_SIZE, ETHERNET_HEADER_SIZE);
    EXPECT_EQ(Card.Uninstall(), EFI_SUCCESS);
    MnpTest::TearDown();
  }
  // The card's address and media header sizes as its mode reports them.
  void Shape(UINT32 AddressSize, UINT32 HeaderSize) {
    Card.Nic->Mode().HwAddressSize = AddressSize;
    Card.Nic->Mode().MediaHeaderSize = HeaderSize;
  }
  EFI_STATUS Connect() { return gBS->ConnectController(Card.Handle, nullptr, nullptr, FALSE); }
  // A configured child of the scripted card that takes every frame of Type (0: every type).
  EFI_MANAGED_NETWORK_PROTOCOL *PromiscuousChild(UINT16 Type = 0) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(Card.Handle);
    EXPECT_NE(Sb, nullptr);
    if (Sb == nullptr) {
      return nullptr;
    }
    EXPECT_EQ(Sb->CreateChild(Sb, &ChildHandle), EFI_SUCCESS);
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(ChildHandle, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp),
              EFI_SUCCESS);
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig(Type);
    Config.EnablePromiscuousReceive = TRUE;
    EXPECT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
    return Mnp;
  }
  MNP_DROP_COUNTERS Drops() {
    MNP_DROP_COUNTERS Counters{};
    EXPECT_EQ(MnpGetDropCounters(Card.Handle, &Counters), EFI_SUCCESS);
    return Counters;
  }

  ScriptedCard Card;
  EFI_HANDLE ChildHandle = nullptr;
};

TEST_F(MnpRawCardTest, FramesOfAnyLengthNeitherCrashNorHoldUpTheOnesBehind) {
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = PromiscuousChild();
  ASSERT_NE(Mnp, nullptr);
  Frame Header = MakeFrame(kMacE, kMacOther, 0x0800, {});
  Frame Largest = MakeFrame(kMacE, kMacOther, 0x0800, Pattern(1500, 5));
  Frame Short = MakeFrame(kBroadcast, kMacOther, 0x0806, Pattern(46, 9));
  struct Case {
    const char *Name;
    Frame Bytes;
    bool Delivered;
    MNP_DROP_REASON Reason;  // when it is not delivered
  } Cases[] = {
      {"empty", {}, false, MnpDropTooShort},
      {"one byte", {0x01}, false, MnpDropTooShort},
      {"a header less one byte", Frame(Header.begin(), Header.end() - 1), false, MnpDropTooShort},
      {"a bare header", Header, true, MnpDropReasonCount},
      {"the largest frame", Largest, true, MnpDropReasonCount},
      {"one byte over the card's maximum", MakeFrame(kMacE, kMacOther, 0x0800, Pattern(1501, 6)),
       false, MnpDropTooLong},
      {"a jumbo frame", MakeFrame(kMacE, kMacOther, 0x0800, Pattern(9000, 7)), false,
       MnpDropTooLong},
      {"a frame behind them all", Short, true, MnpDropReasonCount},
  };
  MNP_DROP_COUNTERS Expected{};
  for (const Case &C : Cases) {
    if (!C.Delivered) {
      Expected.Count[C.Reason]++;
    }
  }
  std::vector<std::unique_ptr<TokenProbe>> Probes;
  for (size_t Index = 0; Index < std::size(Cases); Index++) {
    Probes.push_back(std::make_unique<TokenProbe>());
    ASSERT_EQ(Mnp->Receive(Mnp, &Probes.back()->Token), EFI_SUCCESS);
    Card.Script.push_back(Cases[Index].Bytes);
  }
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  EXPECT_TRUE(Card.Script.empty()) << "every frame was taken from the card";
  MNP_DROP_COUNTERS Counted = Drops();
  for (UINT32 Reason = 0; Reason < MnpDropReasonCount; Reason++) {
    EXPECT_EQ(Counted.Count[Reason], Expected.Count[Reason]) << MnpDropReasonName(Reason);
  }

  size_t Next = 0;
  for (const Case &C : Cases) {
    if (!C.Delivered) {
      continue;
    }
    SCOPED_TRACE(C.Name);
    ASSERT_LT(Next, Probes.size());
    TokenProbe &Probe = *Probes[Next++];
    ASSERT_EQ(Probe.Count(), 1u);
    EXPECT_EQ(Probe.Completions[0].Status, EFI_SUCCESS);
    const EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Probe.RxData();
    ASSERT_NE(Rx, nullptr);
    EXPECT_EQ(Rx->PacketLength, C.Bytes.size());
    EXPECT_EQ(Rx->DataLength, C.Bytes.size() - 14);
    EXPECT_EQ(Frame(static_cast<const UINT8 *>(Rx->MediaHeader),
                    static_cast<const UINT8 *>(Rx->MediaHeader) + Rx->PacketLength),
              C.Bytes);
    EXPECT_EQ(Probe.Recycle(), EFI_SUCCESS);
  }
  // Nothing else came: the tokens left over still wait.
  for (size_t Index = Next; Index < Probes.size(); Index++) {
    EXPECT_EQ(Probes[Index]->Count(), 0u);
  }
  EXPECT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
}

// A card that says it wrote more than the buffer it was given: the bytes past the buffer are
// no frame's, so the frame is dropped and counted, and the next one still arrives.
TEST_F(MnpRawCardTest, ALengthBeyondTheBufferIsDroppedNotCopied) {
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = PromiscuousChild();
  ASSERT_NE(Mnp, nullptr);
  TokenProbe Probe;
  ASSERT_EQ(Mnp->Receive(Mnp, &Probe.Token), EFI_SUCCESS);
  Card.Overstate = 4096;
  Card.Script.push_back(MakeFrame(kMacE, kMacOther, 0x0800, Pattern(46, 1)));
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  EXPECT_EQ(Probe.Count(), 0u);
  EXPECT_EQ(Drops().Count[MnpDropCardOverrun], 1u);

  Card.Overstate = 0;
  Frame Next = MakeFrame(kMacE, kMacOther, 0x0800, Pattern(46, 2));
  Card.Script.push_back(Next);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  ASSERT_EQ(Probe.Count(), 1u);
  EXPECT_EQ(Probe.RxData()->PacketLength, Next.size());
  EXPECT_EQ(Probe.Recycle(), EFI_SUCCESS);
}

// Two-byte addresses: the type field sits at offset 4 and a six-byte frame is a whole header.
// Every field is read within the frame (a read at Ethernet's offsets would run past a short
// frame's end and find no type there).
TEST_F(MnpRawCardTest, ACardWithShorterAddressesHasItsFramesReadWithinTheirLength) {
  Shape(2, 6);
  ASSERT_EQ(Connect(), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = PromiscuousChild(ETHERNET_TYPE_IPV4);
  ASSERT_NE(Mnp, nullptr);
  const Frame HeaderOnly = {0x12, 0x34, 0x56, 0x78, 0x08, 0x00};
  Frame WithData = HeaderOnly;
  std::vector<UINT8> Data = Pattern(40, 3);
  WithData.insert(WithData.end(), Data.begin(), Data.end());
  Frame OtherType = {0x12, 0x34, 0x56, 0x78, 0x08, 0x06, 0xAA};
  Card.Script = {HeaderOnly, Frame(HeaderOnly.begin(), HeaderOnly.end() - 1), OtherType, WithData};
  TokenProbe First;
  TokenProbe Second;
  ASSERT_EQ(Mnp->Receive(Mnp, &First.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &Second.Token), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  EXPECT_TRUE(Card.Script.empty());

  struct Expectation {
    const TokenProbe *Probe;
    const Frame *Bytes;
  } Delivered[] = {{&First, &HeaderOnly}, {&Second, &WithData}};
  for (const Expectation &E : Delivered) {
    ASSERT_EQ(E.Probe->Count(), 1u);
    const EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = E.Probe->RxData();
    ASSERT_NE(Rx, nullptr);
    EXPECT_EQ(Rx->ProtocolType, ETHERNET_TYPE_IPV4);
    EXPECT_EQ(Rx->HeaderLength, 6u);
    EXPECT_EQ(Rx->AddressLength, 2u);
    EXPECT_EQ(Rx->PacketLength, E.Bytes->size());
    EXPECT_EQ(Rx->DataLength, E.Bytes->size() - 6);
    const UINT8 *Header = static_cast<const UINT8 *>(Rx->MediaHeader);
    EXPECT_EQ(Rx->SourceAddress, Header + 2);
    EXPECT_EQ(Rx->PacketData, Header + 6);
    EXPECT_EQ(Frame(Header, Header + Rx->PacketLength), *E.Bytes);
    EXPECT_EQ(E.Probe->Recycle(), EFI_SUCCESS);
  }
  MNP_DROP_COUNTERS Counted = Drops();
  EXPECT_EQ(Counted.Count[MnpDropTooShort], 1u);
  EXPECT_EQ(Counted.Count[MnpDropNoChild], 1u) << "the other type";
}

// Layouts the receive path cannot take apart are refused at Start, before the card is touched.
TEST_F(MnpRawCardTest, ACardWhoseMediaHeaderCannotBeTakenApartIsRefused) {
  struct Case {
    const char *Name;
    UINT32 AddressSize;
    UINT32 HeaderSize;
    bool Taken;
  } Cases[] = {
      {"Ethernet", 6, 14, true},
      {"two-byte addresses", 2, 6, true},
      {"a header longer than two addresses and a type", 6, 18, false},
      {"a header shorter than that", 6, 10, false},
      {"no media header", 6, 0, false},
      {"no address", 0, 2, false},
      {"addresses longer than any MAC", 33, 68, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Shape(C.AddressSize, C.HeaderSize);
    EFI_STATUS Status = Connect();
    EXPECT_EQ(ServiceBinding(Card.Handle) != nullptr, C.Taken);
    if (C.Taken) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(gBS->DisconnectController(Card.Handle, nullptr, nullptr), EFI_SUCCESS);
    } else {
      EXPECT_TRUE(EFI_ERROR(Status));
      EXPECT_EQ(Card.Nic->Mode().State, EfiSimpleNetworkStopped) << "left as it was found";
      EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
      EXPECT_EQ(gBS->OpenProtocol(Card.Handle, &kEfiSimpleNetworkProtocolGuid, (VOID **)&Snp,
                                  DriverHandle, Card.Handle, EFI_OPEN_PROTOCOL_BY_DRIVER),
                EFI_SUCCESS)
          << "the card is free for another driver";
      gBS->CloseProtocol(Card.Handle, &kEfiSimpleNetworkProtocolGuid, DriverHandle, Card.Handle);
    }
  }
}

}  // namespace
}  // namespace mnp_test
