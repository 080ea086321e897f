// The MNP on a card that hands over frames of any length, as a foreign card may (a runt shorter
// than a media header, a bare header, a frame longer than the card's own maximum): what cannot
// be a frame is dropped, what can is delivered exactly, and the frames behind keep coming.
#include <deque>

#include "tests/support/snp_wrapper.h"
#include "tests/unit/platform/drivers/mnp/mnp_fixture.h"

namespace mnp_test {
namespace {

const MacBytes kMacE = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0E};

// An SNP over a simulated card whose Receive hands out the scripted byte strings, whatever
// their length; the other members are the inner card's.
struct ScriptedCard : SnpWrapper {
  SimulatedNic *Nic = nullptr;
  std::deque<Frame> Script;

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
    *BufferSize = Next.size();
    if (HeaderSize != nullptr) {
      *HeaderSize = 14;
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
    ASSERT_EQ(gBS->ConnectController(Card.Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  }
  void TearDown() override {
    Card.Script.clear();
    if (ChildHandle != nullptr) {
      EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(Card.Handle);
      ASSERT_NE(Sb, nullptr);
      EXPECT_EQ(Sb->DestroyChild(Sb, ChildHandle), EFI_SUCCESS);
    }
    EXPECT_EQ(gBS->DisconnectController(Card.Handle, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Card.Uninstall(), EFI_SUCCESS);
    MnpTest::TearDown();
  }
  // A configured child of the scripted card that takes every frame.
  EFI_MANAGED_NETWORK_PROTOCOL *PromiscuousChild() {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(Card.Handle);
    EXPECT_NE(Sb, nullptr);
    EXPECT_EQ(Sb->CreateChild(Sb, &ChildHandle), EFI_SUCCESS);
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(ChildHandle, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp),
              EFI_SUCCESS);
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
    Config.EnablePromiscuousReceive = TRUE;
    EXPECT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
    return Mnp;
  }

  ScriptedCard Card;
  EFI_HANDLE ChildHandle = nullptr;
};

TEST_F(MnpRawCardTest, FramesOfAnyLengthNeitherCrashNorHoldUpTheOnesBehind) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = PromiscuousChild();
  ASSERT_NE(Mnp, nullptr);
  Frame Header = MakeFrame(kMacE, kMacOther, 0x0800, {});
  Frame Largest = MakeFrame(kMacE, kMacOther, 0x0800, Pattern(1500, 5));
  Frame Short = MakeFrame(kBroadcast, kMacOther, 0x0806, Pattern(46, 9));
  struct Case {
    const char *Name;
    Frame Bytes;
    bool Delivered;
  } Cases[] = {
      {"empty", {}, false},
      {"one byte", {0x01}, false},
      {"a header less one byte", Frame(Header.begin(), Header.end() - 1), false},
      {"a bare header", Header, true},
      {"the largest frame", Largest, true},
      {"one byte over the card's maximum", MakeFrame(kMacE, kMacOther, 0x0800, Pattern(1501, 6)),
       false},
      {"a jumbo frame", MakeFrame(kMacE, kMacOther, 0x0800, Pattern(9000, 7)), false},
      {"a frame behind them all", Short, true},
  };
  std::vector<std::unique_ptr<TokenProbe>> Probes;
  for (size_t Index = 0; Index < std::size(Cases); Index++) {
    Probes.push_back(std::make_unique<TokenProbe>());
    ASSERT_EQ(Mnp->Receive(Mnp, &Probes.back()->Token), EFI_SUCCESS);
    Card.Script.push_back(Cases[Index].Bytes);
  }
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  EXPECT_TRUE(Card.Script.empty()) << "every frame was taken from the card";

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

}  // namespace
}  // namespace mnp_test
