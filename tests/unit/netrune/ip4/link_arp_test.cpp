// The link interface's ARP side against the platform's real ARP, MNP and DPC drivers on the
// in-memory hub, with card B as a peer whose own ARP child answers for 10.0.0.2: the ARP child
// per configured address, unicast sends resolved by the peer (one request, one wait queue, the
// frames in order on the wire), resolution failure, a new address while frames wait,
// cancellation by match and of the last waiting frame, and release of the last reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ip4_fixture.h"
#include "link_fixture.h"

namespace ip4_link_test {
namespace {

// ARP frames on the wire: (operation, sender IP, target IP), host order.
struct ArpFrame {
  // 1 is a request and 2 a reply.
  UINT16 Operation;
  UINT32 SenderIp;
  UINT32 TargetIp;
};

// Keeps the order of the capture and skips frames that are not ARP or are cut short, so the fixed
// offsets below stay within the frame.
std::vector<ArpFrame> ArpFrames(const std::vector<Frame> &Frames) {
  std::vector<ArpFrame> Out;
  for (const Frame &F : Frames) {
    // An ARP body for Ethernet and IPv4 takes 28 bytes: 8 fixed ones, then two pairs of a 6-byte
    // MAC and a 4-byte IP address.
    if (!FrameIsArp(F) || F.size() < kEthernetHeaderSize + 28) {
      continue;
    }
    const UINT8 *P = F.data() + kEthernetHeaderSize;
    // The bytes are widened before the shift because a plain byte would be promoted to signed int,
    // where a first byte of 128 or more overflows at << 24. The bytes 10, 0, 0, 2 give 0x0A000002,
    // the same form Ip() returns.
    auto Be32 = [](const UINT8 *B) {
      return (UINT32)B[0] << 24 | (UINT32)B[1] << 16 | (UINT32)B[2] << 8 | B[3];
    };
    // The operation is at offset 6, the sender's IP at 8 + 6 = 14 behind its MAC, and the target's
    // IP at 14 + 4 + 6 = 24.
    Out.push_back({static_cast<UINT16>(P[6] << 8 | P[7]), Be32(P + 14), Be32(P + 24)});
  }
  return Out;
}

// Replies are left out, so the result is how often a resolution of Target was asked for on the
// wire, retries included.
size_t ArpRequestsFor(const std::vector<Frame> &Frames, UINT32 Target) {
  size_t Count = 0;
  for (const ArpFrame &A : ArpFrames(Frames)) {
    Count += A.Operation == 1 && A.TargetIp == Target;
  }
  return Count;
}

// On success the caller owns the array and frees it with gBS->FreePool. A failed lookup, such as
// when no handle carries the protocol, gives null and a count of zero.
EFI_HANDLE *ArpHandles(UINTN *Count) {
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &kEfiArpProtocolGuid, nullptr, Count, &Handles))) {
    *Count = 0;
    return nullptr;
  }
  return Handles;
}

// Counts ARP children on both cards, the peer's included, so tests compare against a count taken
// earlier rather than a fixed number.
UINTN ArpChildCount() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = ArpHandles(&Count);
  gBS->FreePool(Handles);
  return Count;
}

// Adds an answering peer and the packets' storage to the link fixture. The tests follow a frame
// through three places: the interface's wait queues, the log of completion callbacks, and the
// frames captured on the hub.
class LinkArpTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // World may be incomplete after a fatal failure in the base SetUp, and the lines below rely on
    // it.
    if (HasFatalFailure()) {
      return;
    }
    // The peer: an ARP child on card B answering for 10.0.0.2.
    ASSERT_EQ(NetServiceChildCreate(World->NicB->Handle(), World->Agent,
                                    &kEfiArpServiceBindingProtocolGuid, &PeerChild),
              EFI_SUCCESS);
    EFI_ARP_PROTOCOL *PeerArp = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(PeerChild, &kEfiArpProtocolGuid, (VOID **)&PeerArp), EFI_SUCCESS);
    PeerAddress = {{10, 0, 0, 2}};
    EFI_ARP_CONFIG_DATA Config{};
    Config.SwAddressType = IP4_ETHER_PROTO;
    Config.SwAddressLength = 4;
    // The configuration refers to the address by pointer; PeerAddress is a member, so it stays
    // valid as long as the child does.
    Config.StationAddress = &PeerAddress;
    ASSERT_EQ(PeerArp->Configure(PeerArp, &Config), EFI_SUCCESS);
  }
  void TearDown() override {
    // The interface is released before the packets are freed, because releasing it completes
    // waiting frames and those callbacks still name their packets. A test that drops the last
    // reference itself has to set Interface to null.
    if (Interface != nullptr) {
      EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
      Interface = nullptr;
    }
    // Null when SetUp stopped before the child was made.
    if (PeerChild != nullptr) {
      NetServiceChildDestroy(World->NicB->Handle(), World->Agent,
                             &kEfiArpServiceBindingProtocolGuid, PeerChild);
    }
    for (NET_PACKET *Packet : Packets) {
      NetPacketFree(Packet);
    }
    LinkTest::TearDown();
  }

  // A new packet of Length pattern bytes, freed at teardown.
  NET_PACKET *NewPacket(size_t Length, UINT8 Seed) {
    // Each payload is its own heap object, so growing Payloads never moves one that an earlier
    // packet was built over. The packet has a single fragment covering the whole length.
    Payloads.push_back(std::make_unique<std::vector<UINT8>>(Pattern(Length, Seed)));
    Packets.push_back(PacketOver(*Payloads.back(), {static_cast<UINT32>(Length)}));
    return Packets.back();
  }
  // Moves the virtual clock in steps, letting the MNP's polling timers and ARP's tick run.
  void Wait(UINT64 Milliseconds) {
    // Time moves in whole steps of 10 ms, so a wait is rounded up: Wait(25) advances by 30.
    for (UINT64 Done = 0; Done < Milliseconds; Done += 10) {
      Model.AdvanceTimeMs(10);
    }
    // Runs the deferred procedures that the last step may have queued; completions would otherwise
    // be missing from the log.
    NetDispatchDeferred();
  }
  // Sums the frames over all wait queues, whatever their next hop. Interface must not be null.
  size_t WaitingFrames() {
    size_t Count = 0;
    LIST_ENTRY *Q;
    LIST_FOR_EACH(Q, &Interface->ArpQues) {
      IP4_ARP_WAIT_QUEUE *Queue = BASE_CR(Q, IP4_ARP_WAIT_QUEUE, QueueLink);
      LIST_ENTRY *R;
      LIST_FOR_EACH(R, &Queue->WaitingRequests) {
        Count++;
      }
    }
    return Count;
  }
  // There is one queue per next hop still being resolved, so two frames to the same address count
  // once here and twice in WaitingFrames.
  size_t QueueCount() {
    size_t Count = 0;
    LIST_ENTRY *Q;
    LIST_FOR_EACH(Q, &Interface->ArpQues) {
      Count++;
    }
    return Count;
  }

  EFI_HANDLE PeerChild = nullptr;
  EFI_IPv4_ADDRESS PeerAddress{};
  // Has to outlive Packets, whose entries are built over these bytes; teardown frees the packets
  // while the payloads still exist.
  std::vector<std::unique_ptr<std::vector<UINT8>>> Payloads;
  std::vector<NET_PACKET *> Packets;
  // Invented addresses with no object behind them. They serve only as distinct identities that the
  // link code compares and hands back to callbacks; reading through them would be an invalid
  // access.
  IP4_PROTOCOL_INSTANCE *const InstanceX = reinterpret_cast<IP4_PROTOCOL_INSTANCE *>(0x4000);
  IP4_PROTOCOL_INSTANCE *const InstanceY = reinterpret_cast<IP4_PROTOCOL_INSTANCE *>(0x5000);
};

TEST_F(LinkArpTest, EachConfigurationLeavesExactlyOneArpChildForTheNewAddress) {
  UINTN Before = ArpChildCount();
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
  EXPECT_TRUE(Interface->Configured);
  ASSERT_NE(Interface->ArpChild, nullptr);
  ASSERT_NE(Interface->ArpProtocol, nullptr);
  EXPECT_EQ(ArpChildCount(), Before + 1);

  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.7"), Mask(24)), EFI_SUCCESS);
  EXPECT_EQ(ArpChildCount(), Before + 1) << "the old child was destroyed";
  EXPECT_NE(Interface->ArpChild, nullptr);

  // The peer resolves the new address to card A, the old one no longer.
  EFI_ARP_PROTOCOL *PeerArp = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(PeerChild, &kEfiArpProtocolGuid, (VOID **)&PeerArp), EFI_SUCCESS);
  EFI_IPv4_ADDRESS New = {{10, 0, 0, 7}}, Old = {{10, 0, 0, 1}};
  EFI_MAC_ADDRESS NewMac{}, OldMac{};
  // Either status is fine: success if the peer already has a mapping, not ready if it has to ask
  // first. No event is passed, so the outcome is read from the replies on the wire instead.
  EFI_STATUS NewStatus = PeerArp->Request(PeerArp, &New, nullptr, &NewMac);
  EFI_STATUS OldStatus = PeerArp->Request(PeerArp, &Old, nullptr, &OldMac);
  EXPECT_TRUE(NewStatus == EFI_SUCCESS || NewStatus == EFI_NOT_READY);
  EXPECT_TRUE(OldStatus == EFI_SUCCESS || OldStatus == EFI_NOT_READY);
  Wait(100);
  size_t RepliesForNew = 0, RepliesForOld = 0;
  for (const ArpFrame &A : ArpFrames(Captured())) {
    if (A.Operation == 2) {
      // The sender address of a reply is the one being answered for, so the old address must not
      // turn up here.
      RepliesForNew += A.SenderIp == Ip("10.0.0.7");
      RepliesForOld += A.SenderIp == Ip("10.0.0.1");
    }
  }
  EXPECT_EQ(RepliesForNew, 1u);
  EXPECT_EQ(RepliesForOld, 0u);

  // Back to address 0: no ARP child at all.
  ASSERT_EQ(Ip4LinkConfigure(Interface, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Interface->ArpChild, nullptr);
  EXPECT_EQ(ArpChildCount(), Before);
}

TEST_F(LinkArpTest, TwoFramesShareOneResolutionAndLeaveInOrder) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
  NET_PACKET *First = NewPacket(70, 1);
  NET_PACKET *Second = NewPacket(90, 2);
  // Two different instances send to the same next hop, so sharing the queue must not mix up whose
  // callback and packet are whose.
  ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceX, First, Ip("10.0.0.2"), RecordLinkCall, Probe(1)),
            EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceY, Second, Ip("10.0.0.2"), RecordLinkCall, Probe(2)),
            EFI_SUCCESS);
  EXPECT_EQ(QueueCount(), 1u);
  EXPECT_EQ(WaitingFrames(), 2u);
  // No callback may run before the peer's answer, and the clock has not moved yet.
  EXPECT_TRUE(Log.Calls.empty());

  Wait(200);
  ASSERT_EQ(Log.Calls.size(), 2u);
  EXPECT_EQ(Log.Calls[0].Id, 1);
  EXPECT_EQ(Log.Calls[0].Instance, InstanceX);
  EXPECT_EQ(Log.Calls[0].Packet, First);
  EXPECT_EQ(Log.Calls[1].Id, 2);
  EXPECT_EQ(Log.Calls[1].Instance, InstanceY);
  for (const LinkCall &Call : Log.Calls) {
    EXPECT_EQ(Call.Status, EFI_SUCCESS);
    // Completions run at TPL_CALLBACK even though the test itself sends from a lower level.
    EXPECT_EQ(Call.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  }
  EXPECT_EQ(QueueCount(), 0u);
  // An empty list means no frame is still waiting for its send to complete.
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));

  std::vector<Frame> Wire = Captured();
  EXPECT_EQ(ArpRequestsFor(Wire, Ip("10.0.0.2")), 1u) << "one ARP request per next hop";
  std::vector<Frame> Ip4 = CapturedIp4();
  ASSERT_EQ(Ip4.size(), 2u);
  EXPECT_EQ(DestinationOf(Ip4[0]), kMacB);
  EXPECT_EQ(SourceOf(Ip4[0]), kMacA);
  EXPECT_EQ(PayloadOf(Ip4[0], 70), Pattern(70, 1));
  EXPECT_EQ(DestinationOf(Ip4[1]), kMacB);
  EXPECT_EQ(PayloadOf(Ip4[1], 90), Pattern(90, 2));

  // Now cached: the next frame goes at once, without a wait queue or another request.
  NET_PACKET *Third = NewPacket(50, 3);
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, Third, Ip("10.0.0.2"), RecordLinkCall, Probe(3)),
            EFI_SUCCESS);
  // With the mapping cached, dispatching the deferred queue is enough and the clock need not
  // advance. The request count stays at the 1 from the first resolution.
  EXPECT_EQ(QueueCount(), 0u);
  NetDispatchDeferred();
  ASSERT_EQ(Log.Calls.size(), 3u);
  EXPECT_EQ(Log.Calls[2].Status, EFI_SUCCESS);
  EXPECT_EQ(ArpRequestsFor(Captured(), Ip("10.0.0.2")), 1u);
  EXPECT_EQ(CapturedIp4().size(), 3u);
}

// ARP answers while the DPC queue can take nothing: the wait queue stays listed with its frame,
// and the tick's run of the missed completions sends the frame, which completes once.
TEST_F(LinkArpTest, AnAnswerTheDeferredQueueCannotTakeStillSendsTheWaitingFrameOnce) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
  NET_PACKET *Packet = NewPacket(70, 5);
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, Packet, Ip("10.0.0.2"), RecordLinkCall, Probe(1)),
            EFI_SUCCESS);
  // From here until the release the answer can arrive, but the procedure that would handle it
  // cannot be queued.
  HoldDeferredQueue(Model);
  // 20 steps of 10 ms are the same 200 ms as Wait(200). Wait isn't used because it ends by
  // dispatching the deferred queue, which must not happen while the queue is held.
  for (int Step = 0; Step < 20; Step++) {
    Model.AdvanceTimeMs(10);
  }
  ReleaseDeferredQueue(Model);
  EXPECT_TRUE(Log.Calls.empty());
  EXPECT_EQ(QueueCount(), 1u) << "the wait queue stays until its answer is handled";
  EXPECT_TRUE(CapturedIp4().empty());

  // Called by hand here in place of the tick; it has to find the answered queue and send its
  // frame.
  Ip4LinkRunMissedCompletions(Interface);
  NetDispatchDeferred();
  ASSERT_EQ(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Log.Calls[0].Packet, Packet);
  EXPECT_EQ(QueueCount(), 0u);
  std::vector<Frame> Ip4 = CapturedIp4();
  ASSERT_EQ(Ip4.size(), 1u);
  EXPECT_EQ(DestinationOf(Ip4[0]), kMacB);
  // A second run must find nothing left to do, or the frame's callback would run twice.
  Ip4LinkRunMissedCompletions(Interface);
  NetDispatchDeferred();
  EXPECT_EQ(Log.Calls.size(), 1u);
}

TEST_F(LinkArpTest, AnArpRefusalIsReturnedAtOnceAndNothingWaits) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
  // An ARP child without a station address refuses every request.
  ASSERT_EQ(Interface->ArpProtocol->Configure(Interface->ArpProtocol, nullptr), EFI_SUCCESS);
  NET_PACKET *Packet = NewPacket(60, 1);
  EFI_STATUS Status =
      Ip4LinkTransmit(Interface, InstanceX, Packet, Ip("10.0.0.2"), RecordLinkCall, Probe(1));
  EXPECT_TRUE(EFI_ERROR(Status));
  // Not ready would mean a resolution under way, for which the frame would have to wait; a refusal
  // has to be told apart from that.
  EXPECT_NE(Status, EFI_NOT_READY);
  EXPECT_EQ(QueueCount(), 0u);
  // Three seconds leave room for a late callback or an ARP retry to show itself.
  Wait(3000);
  EXPECT_TRUE(Log.Calls.empty());
  EXPECT_TRUE(Captured().empty());
  // The caller keeps its packet after the refusal, with the 60 bytes as they were and no link
  // header left in front.
  EXPECT_EQ(PacketData(Packet), Pattern(60, 1));
}

TEST_F(LinkArpTest, ConfiguringAgainCompletesTheWaitingFramesWithNoMapping) {
  // The old address's ARP child goes with its unfinished resolutions: the frames waiting for
  // them complete with EFI_NO_MAPPING (at TPL_CALLBACK, through the deferred procedure), no wait
  // queue is left behind to capture later frames, and the new child resolves afresh.
  for (UINT32 NewAddress : {Ip("10.0.0.7"), 0u}) {
    SCOPED_TRACE(IpText(NewAddress));
    // Both passes share one log, and each expects exactly two calls of its own.
    Log.Calls.clear();
    ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
    ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceX, NewPacket(60, 1), Ip("10.0.0.2"),
                              RecordLinkCall, Probe(1)),
              EFI_SUCCESS);
    ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceY, NewPacket(60, 2), Ip("10.0.0.99"),
                              RecordLinkCall, Probe(2)),
              EFI_SUCCESS);
    ASSERT_EQ(QueueCount(), 2u);
    ASSERT_TRUE(Log.Calls.empty()) << "the peer has not answered yet";

    ASSERT_EQ(Ip4LinkConfigure(Interface, NewAddress, NewAddress == 0 ? 0 : Mask(24)), EFI_SUCCESS);
    // The completions come through a deferred procedure, so the log is complete only after this
    // dispatch.
    NetDispatchDeferred();
    ASSERT_EQ(Log.Calls.size(), 2u);
    for (const LinkCall &Call : Log.Calls) {
      EXPECT_EQ(Call.Status, EFI_NO_MAPPING) << Call.Id;
      EXPECT_EQ(Call.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK)) << Call.Id;
    }
    EXPECT_EQ(QueueCount(), 0u);
    // A reply to the old request may still arrive in this time; it must not complete a frame again
    // or send one.
    Wait(3000);
    EXPECT_EQ(Log.Calls.size(), 2u) << "nothing completes twice";
    EXPECT_TRUE(CapturedIp4().empty());
  }

  // After all that, a frame to the peer is resolved by the current child and goes out.
  Log.Calls.clear();
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.7"), Mask(24)), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceX, NewPacket(60, 3), Ip("10.0.0.2"), RecordLinkCall,
                            Probe(3)),
            EFI_SUCCESS);
  Wait(200);
  ASSERT_EQ(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0].Status, EFI_SUCCESS);
  std::vector<Frame> Ip4 = CapturedIp4();
  // One IPv4 frame in the whole capture also proves that none of the cancelled frames from the
  // loop got out.
  ASSERT_EQ(Ip4.size(), 1u);
  EXPECT_EQ(DestinationOf(Ip4[0]), kMacB);
  EXPECT_EQ(PayloadOf(Ip4[0], 60), Pattern(60, 3));
}

TEST_F(LinkArpTest, ResolutionFailureCompletesEveryWaitingFrameWithNoMapping) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceX, NewPacket(60, 1), Ip("10.0.0.99"), RecordLinkCall,
                            Probe(1)),
            EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceY, NewPacket(60, 2), Ip("10.0.0.99"), RecordLinkCall,
                            Probe(2)),
            EFI_SUCCESS);
  // Ten seconds of virtual time let ARP use up its retries for an address nobody answers for.
  Wait(10000);
  ASSERT_EQ(Log.Calls.size(), 2u);
  // Failed frames complete in the order they were sent, as successful ones do.
  EXPECT_EQ(Log.Calls[0].Id, 1);
  EXPECT_EQ(Log.Calls[1].Id, 2);
  EXPECT_EQ(Log.Calls[0].Status, EFI_NO_MAPPING);
  EXPECT_EQ(Log.Calls[1].Status, EFI_NO_MAPPING);
  EXPECT_EQ(QueueCount(), 0u);
  EXPECT_TRUE(CapturedIp4().empty()) << "nothing was sent to a next hop without a MAC";
  // Only a lower bound, because the number of retries is up to the ARP driver.
  EXPECT_GE(ArpRequestsFor(Captured(), Ip("10.0.0.99")), 1u);
}

TEST_F(LinkArpTest, CancellingOneInstancesFrameLeavesTheOtherWaiting) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceX, NewPacket(60, 1), Ip("10.0.0.2"), RecordLinkCall,
                            Probe(1)),
            EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceY, NewPacket(60, 2), Ip("10.0.0.2"), RecordLinkCall,
                            Probe(2)),
            EFI_SUCCESS);
  // The match function picks the frames and gets InstanceX as its argument, so only frames sent
  // for that instance are cancelled.
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, Ip4LinkIsInstanceFrame, InstanceX);
  ASSERT_EQ(Log.Calls.size(), 1u) << "a waiting frame completes at once";
  EXPECT_EQ(Log.Calls[0].Id, 1);
  EXPECT_EQ(Log.Calls[0].Status, EFI_ABORTED);
  // The queue and its resolution must survive while another frame needs them; the frame of
  // InstanceY still goes out once the peer answers.
  EXPECT_EQ(QueueCount(), 1u);
  EXPECT_EQ(WaitingFrames(), 1u);
  Wait(200);
  ASSERT_EQ(Log.Calls.size(), 2u);
  EXPECT_EQ(Log.Calls[1].Id, 2);
  EXPECT_EQ(Log.Calls[1].Status, EFI_SUCCESS);
  std::vector<Frame> Ip4 = CapturedIp4();
  ASSERT_EQ(Ip4.size(), 1u);
  EXPECT_EQ(PayloadOf(Ip4[0], 60), Pattern(60, 2));
}

TEST_F(LinkArpTest, CancellingTheLastWaitingFrameCancelsTheResolution) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceX, NewPacket(60, 1), Ip("10.0.0.99"), RecordLinkCall,
                            Probe(1)),
            EFI_SUCCESS);
  // The first request is on the wire as soon as the transmit returns, before the clock moves. This
  // count is the baseline for showing that no retry follows.
  size_t RequestsBefore = ArpRequestsFor(Captured(), Ip("10.0.0.99"));
  EXPECT_EQ(RequestsBefore, 1u);
  // A null match function selects every frame.
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
  ASSERT_EQ(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0].Status, EFI_ABORTED);
  // The frame completes inside the cancel call, but its queue is unlinked only when ARP's own
  // completion is dispatched, so the queue count is checked after this.
  NetDispatchDeferred();
  EXPECT_EQ(QueueCount(), 0u) << "removed once ARP delivered the cancellation";
  // ARP stopped retrying, and nothing else completes.
  Wait(5000);
  EXPECT_EQ(ArpRequestsFor(Captured(), Ip("10.0.0.99")), RequestsBefore);
  EXPECT_EQ(Log.Calls.size(), 1u);
}

TEST_F(LinkArpTest, ReleaseCancelsTheHoldersFramesAndTheLastReleaseEverything) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
  // The receive request carries probe 0, which sets it apart from the frames with probes 1 to 3.
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(0)), EFI_SUCCESS);
  // Raised by hand, so the first release below drops only the share of X and the second one is the
  // last.
  Interface->RefCnt++;  // instance X holds the interface too
  ASSERT_EQ(Ip4LinkTransmit(Interface, InstanceX, NewPacket(60, 1), Ip("10.0.0.99"), RecordLinkCall,
                            Probe(1)),
            EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, NewPacket(60, 2), Ip("10.0.0.99"), RecordLinkCall,
                            Probe(2)),
            EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, NewPacket(60, 3), Ip("10.0.0.98"), RecordLinkCall,
                            Probe(3)),
            EFI_SUCCESS);
  UINTN ChildrenBefore = ArpChildCount();

  EXPECT_EQ(Ip4LinkRelease(Interface, InstanceX), EFI_SUCCESS);
  ASSERT_EQ(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0].Id, 1);
  EXPECT_EQ(Log.Calls[0].Status, EFI_ABORTED);
  // What remains are the two frames sent without an instance, one for each next hop, and the ARP
  // child must stay for them.
  EXPECT_EQ(WaitingFrames(), 2u);
  EXPECT_EQ(ArpChildCount(), ChildrenBefore);

  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
  // Keeps TearDown from releasing the freed interface again.
  Interface = nullptr;
  std::vector<int> Ids;
  for (const LinkCall &Call : Log.Calls) {
    Ids.push_back(Call.Id);
    EXPECT_EQ(Call.Status, EFI_ABORTED) << Call.Id;
    // A frame's callback gets its packet back, while the receive request has none to return when
    // it is aborted.
    EXPECT_EQ(Call.Packet == nullptr, Call.Id == 0) << Call.Id;
  }
  // Sorted because the order between queues and the receive request is not part of what is tested;
  // each Id must appear exactly once.
  std::sort(Ids.begin(), Ids.end());
  EXPECT_EQ(Ids, (std::vector<int>{0, 1, 2, 3})) << "every frame and the receive request";
  EXPECT_EQ(ArpChildCount(), ChildrenBefore - 1) << "the ARP child is destroyed";
  // Nothing fires later for the freed interface.
  Wait(5000);
  EXPECT_EQ(Log.Calls.size(), 4u);
  EXPECT_TRUE(CapturedIp4().empty());
}

TEST_F(LinkArpTest, CallbacksMayDispatchAndCancelWhileFramesAreBeingCancelled) {
  // A completion that dispatches the deferred queue and cancels again (as the instance code does
  // when it signals an application token) must not upset the walk that called it.
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
  for (int I = 0; I < 4; I++) {
    ASSERT_EQ(Ip4LinkTransmit(Interface, nullptr, NewPacket(60, static_cast<UINT8>(I)),
                              Ip(I % 2 ? "10.0.0.98" : "10.0.0.99"), RecordLinkCall, Probe(I)),
              EFI_SUCCESS);
  }
  // Runs from inside a completion, while the outer cancel is still walking its lists. The dispatch
  // can remove queues and the nested cancel can complete frames the walk has not reached yet.
  Log.Then = [this](const LinkCall &) {
    NetDispatchDeferred();
    Ip4LinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
  };
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
  Log.Then = nullptr;
  NetDispatchDeferred();
  // Four calls for four frames: none was lost to the nested cancels and none completed twice.
  EXPECT_EQ(Log.Calls.size(), 4u);
  EXPECT_EQ(QueueCount(), 0u);
}

}  // namespace
}  // namespace ip4_link_test
