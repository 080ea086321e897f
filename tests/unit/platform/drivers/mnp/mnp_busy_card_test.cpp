// Transmission on a card that keeps its buffers (an SNP over a simulated card withholding what
// GetStatus would return): late completion, queue order and time-out, cancel of queued and
// held frames, and a stop while the card holds buffers.
#include <deque>
#include <map>

#include "tests/support/snp_wrapper.h"
#include "tests/unit/platform/drivers/mnp/mnp_fixture.h"

namespace mnp_test {
namespace {

const MacBytes kMacC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0C};

// An SNP over a simulated card that, while Hold is set, keeps the buffers the card has sent
// and answers EFI_NOT_READY once it holds Capacity of them.
struct SlowCard : HoldingSnpWrapper {
  SimulatedNic *Nic = nullptr;
  size_t Capacity = 2;
  // Not EFI_SUCCESS: Transmit refuses every frame with it.
  EFI_STATUS Refusal = EFI_SUCCESS;

  static EFI_STATUS EFIAPI Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                    UINTN BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *Src,
                                    EFI_MAC_ADDRESS *Dest, UINT16 *Protocol) {
    SlowCard *Card = Of<SlowCard>(This);
    if (Card->Refusal != EFI_SUCCESS) {
      return Card->Refusal;
    }
    if (Card->Hold &&
        Card->Withheld.size() + Card->Nic->TransmitRecycleLength() >= Card->Capacity) {
      return EFI_NOT_READY;
    }
    return SnpWrapper::Transmit(This, HeaderSize, BufferSize, Buffer, Src, Dest, Protocol);
  }

  void Install(SimulatedNic *Card) {
    Nic = Card;
    Wrap(Card->Protocol());
    Protocol.Transmit = Transmit;
    ASSERT_EQ(SnpWrapper::Install(), EFI_SUCCESS);
  }
};

class MnpBusyCardTest : public MnpTest {
 protected:
  void SetUp() override {
    MnpTest::SetUp();
    Card.Install(&Hub.AddNic(kMacC));
    ASSERT_EQ(gBS->ConnectController(Card.Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
    EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(Card.Handle);
    ASSERT_NE(Sb, nullptr);
    ASSERT_EQ(Sb->CreateChild(Sb, &ChildHandle), EFI_SUCCESS);
    ASSERT_EQ(gBS->HandleProtocol(ChildHandle, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp),
              EFI_SUCCESS);
    Children.push_back({Card.Handle, ChildHandle});
  }
  void TearDown() override {
    Card.Hold = false;
    if (Model.Protocols().IsHandle(Card.Handle) && ServiceBinding(Card.Handle) != nullptr) {
      EXPECT_EQ(gBS->DisconnectController(Card.Handle, nullptr, nullptr), EFI_SUCCESS);
    }
    Children.clear();
    EXPECT_EQ(Card.Uninstall(), EFI_SUCCESS);
    MnpTest::TearDown();
  }
  // A transmit token for one frame to B whose payload starts with Tag.
  struct Send {
    explicit Send(UINT8 Tag) : Request(kMacB, 0x0800, Pattern(46, Tag), {46}) {
      Probe.Token.Packet.TxData = Request.Data();
    }
    TxRequest Request;
    TokenProbe Probe;
  };
  // The tags of the frames the card put on the wire, in order.
  std::vector<UINT8> WireTags() {
    std::vector<UINT8> Tags;
    for (const HubFrame &F : Hub.Carried()) {
      if (F.SourcePort == Hub.PortOf(Card.Nic->Handle())) {
        Tags.push_back(F.Bytes[14]);
      }
    }
    return Tags;
  }

  SlowCard Card;
  EFI_HANDLE ChildHandle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
};

TEST_F(MnpBusyCardTest, TokensCompleteWhenTheCardGivesTheBufferBack) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
  Config.DisableBackgroundPolling = TRUE;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  Send One(1), Two(2), Three(3), Four(4);
  ASSERT_EQ(Mnp->Transmit(Mnp, &One.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Two.Probe.Token), EFI_SUCCESS);
  // The card is full now: the next ones wait in the driver, in order.
  ASSERT_EQ(Mnp->Transmit(Mnp, &Three.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Four.Probe.Token), EFI_SUCCESS);
  EXPECT_EQ(WireTags(), (std::vector<UINT8>{1, 2}));
  for (Send *S : {&One, &Two, &Three, &Four}) {
    EXPECT_EQ(S->Probe.Count(), 0u);
    EXPECT_EQ(S->Probe.Token.Status, EFI_NOT_READY);
    // Still pending, in the card or in the queue: the same token is refused.
    EXPECT_EQ(Mnp->Transmit(Mnp, &S->Probe.Token), EFI_ACCESS_DENIED);
  }
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_READY);

  Card.Hold = false;
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  EXPECT_EQ(WireTags(), (std::vector<UINT8>{1, 2, 3, 4}));
  for (Send *S : {&One, &Two, &Three, &Four}) {
    ASSERT_EQ(S->Probe.Count(), 1u);
    EXPECT_EQ(S->Probe.Completions[0].Status, EFI_SUCCESS);
  }
}

TEST_F(MnpBusyCardTest, AFrameTheCardRefusesFailsTheTransmitAndLeavesTheTokenAlone) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  Card.Refusal = EFI_DEVICE_ERROR;
  Send Refused(1);
  Refused.Probe.Token.Status = EFI_ABORTED;  // whatever the caller left there
  EXPECT_EQ(Mnp->Transmit(Mnp, &Refused.Probe.Token), EFI_DEVICE_ERROR);
  EXPECT_EQ(Refused.Probe.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Refused.Probe.Count(), 0u);
  EXPECT_TRUE(WireTags().empty());
  // Nothing of it stayed behind: the same token goes out once the card takes frames again.
  Card.Refusal = EFI_SUCCESS;
  Card.Hold = false;
  ASSERT_EQ(Mnp->Transmit(Mnp, &Refused.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Refused.Probe.Count(), 1u);
  EXPECT_EQ(Refused.Probe.Completions[0].Status, EFI_SUCCESS);
  EXPECT_EQ(WireTags(), (std::vector<UINT8>{1}));
}

TEST_F(MnpBusyCardTest, QueuedFramesTimeOutAndHeldOnesCompleteByBackgroundPolling) {
  Card.Capacity = 1;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
  Config.TransmitQueueTimeoutValue = 25000;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  Send Held(1), Queued(2);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Held.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Queued.Probe.Token), EFI_SUCCESS);
  Model.AdvanceTimeMs(20);
  EXPECT_EQ(Queued.Probe.Count(), 0u);
  Model.AdvanceTimeMs(10);
  ASSERT_EQ(Queued.Probe.Count(), 1u);
  EXPECT_EQ(Queued.Probe.Completions[0].Status, EFI_TIMEOUT);
  // The frame the card took is not timed out: it is on the wire already.
  EXPECT_EQ(Held.Probe.Count(), 0u);
  EXPECT_EQ(WireTags(), (std::vector<UINT8>{1}));
  Card.Hold = false;
  Model.AdvanceTimeMs(10);
  ASSERT_EQ(Held.Probe.Count(), 1u);
  EXPECT_EQ(Held.Probe.Completions[0].Status, EFI_SUCCESS);
  EXPECT_EQ(WireTags(), (std::vector<UINT8>{1}));
}

TEST_F(MnpBusyCardTest, CancelReachesQueuedAndHeldFrames) {
  Card.Capacity = 1;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
  Config.DisableBackgroundPolling = TRUE;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  Send Held(1), Queued(2), Later(3);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Held.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Queued.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Later.Probe.Token), EFI_SUCCESS);

  ASSERT_EQ(Mnp->Cancel(Mnp, &Queued.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Queued.Probe.Count(), 1u);
  EXPECT_EQ(Queued.Probe.Completions[0].Status, EFI_ABORTED);
  ASSERT_EQ(Mnp->Cancel(Mnp, &Held.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Held.Probe.Count(), 1u);
  EXPECT_EQ(Held.Probe.Completions[0].Status, EFI_ABORTED);
  EXPECT_EQ(Mnp->Cancel(Mnp, &Held.Probe.Token), EFI_NOT_FOUND);

  // The card gives the cancelled frame's buffer back later: it is freed then, and the frame
  // behind it goes out; the cancelled queued one never does.
  Card.Hold = false;
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  EXPECT_EQ(Held.Probe.Count(), 1u);
  ASSERT_EQ(Later.Probe.Count(), 1u);
  EXPECT_EQ(Later.Probe.Completions[0].Status, EFI_SUCCESS);
  EXPECT_EQ(WireTags(), (std::vector<UINT8>{1, 3}));
}

TEST_F(MnpBusyCardTest, StoppingTheCardWhileItHoldsBuffersLosesNothing) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  // Two frames in the card, one in the driver's queue.
  Send First(1), Second(2), Queued(3);
  ASSERT_EQ(Mnp->Transmit(Mnp, &First.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Second.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Transmit(Mnp, &Queued.Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(gBS->DisconnectController(Card.Handle, nullptr, nullptr), EFI_SUCCESS);
  // Every token hears of the end once; the fixture checks that no buffer is left behind.
  for (Send *S : {&First, &Second, &Queued}) {
    ASSERT_EQ(S->Probe.Count(), 1u);
    EXPECT_EQ(S->Probe.Completions[0].Status, EFI_ABORTED);
  }
  EXPECT_FALSE(Model.Protocols().IsHandle(ChildHandle));
}

}  // namespace
}  // namespace mnp_test
