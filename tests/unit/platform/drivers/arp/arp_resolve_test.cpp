// ARP resolution on the hub in virtual time: answers from another ARP service and from a
// scripted peer, the cache answering at once (with the event signalled too), one request per
// address, retries and failure timing with a zero answer, Cancel signalling and running the
// deferred work before it returns, answers to requests for the station address, broadcast and
// multicast targets, and packets that teach nothing.
#include "tests/unit/platform/drivers/arp/arp_fixture.h"

#include "common/lib/protocols.h"

namespace arp_test {
namespace {

// Each test plays a small ARP conversation in virtual time: it configures children on one or both
// simulated cards, issues Request or Cancel, or injects frames into the hub, then advances the
// clock with Run. Results are checked in two places, the signals a ResolveProbe recorded and the
// frames the hub carried. What is asserted before a Run must have happened inside the call itself;
// what is asserted after it may depend on polling and timers. The later tests add hub faults to
// the same pattern. The all-zero address serves both as the blank target field of requests and as
// the answer that marks a failed or cancelled resolution.
const MacBytes kZeroMac = {};

// The fixture is rebuilt for each test, so the ARP cache, the drop counters and the hub's record
// of frames start empty.
class ArpResolveTest : public ArpFixture {};

TEST_F(ArpResolveTest, ResolvesThroughTheOtherServiceAndCachesTheAnswer) {
  ArpChild &A = Configured(NicA, &StationA);
  // References from Configured stay valid while more children are made, because the fixture keeps
  // them in a deque and only appends to it.
  ArpChild &B = Configured(NicB, &StationB);
  ResolveProbe Probe;
  Ip Target = kIpB;
  // EFI_NOT_READY is the normal result for an unknown address: the answer comes later through the
  // event, so Probe.Answer must stay alive until then.
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Probe.Event, Probe.Answer));
  std::vector<WireArp> Wire = ArpOnWire(*Hub);
  ASSERT_EQ(1u, Wire.size()) << "the request goes out at once";
  EXPECT_EQ(1, Wire[0].Operation);
  EXPECT_EQ(kBroadcast, Wire[0].Destination);
  EXPECT_EQ(kMacA, Wire[0].SenderMac);
  EXPECT_EQ(kIpA, Wire[0].SenderIp);
  EXPECT_EQ(kIpB, Wire[0].TargetIp);
  EXPECT_TRUE(Probe.Signals.empty());

  Run(100);
  ASSERT_EQ(1u, Probe.Signals.size());
  EXPECT_EQ(kMacB, Probe.Signals[0].Mac);
  // The notification runs at the TPL the event was created with, which is the probe's default
  // here.
  EXPECT_EQ(TPL_NOTIFY, Probe.Signals[0].Tpl);
  Wire = ArpOnWire(*Hub);
  ASSERT_EQ(2u, Wire.size());
  EXPECT_EQ(2, Wire[1].Operation);
  EXPECT_EQ(kMacA, Wire[1].Destination) << "the reply is unicast";
  EXPECT_EQ(kMacB, Wire[1].SenderMac);
  EXPECT_EQ(kIpB, Wire[1].SenderIp);
  EXPECT_EQ(kMacA, Wire[1].TargetMac);
  EXPECT_EQ(kIpA, Wire[1].TargetIp);

  // Cached now: at once, with and without an event; the event is signalled as well.
  UINT8 Mac[32] = {};
  // Without an event there is no later way to report, so EFI_SUCCESS here proves that the answer
  // came from the cache.
  EXPECT_EQ(EFI_SUCCESS, A.Arp->Request(A.Arp, Target.data(), nullptr, Mac));
  EXPECT_EQ(kMacB, MacOf(Mac));
  // The same probe is used again, so its signal count goes from one to two with no Run in between.
  EXPECT_EQ(EFI_SUCCESS, A.Arp->Request(A.Arp, Target.data(), Probe.Event, Probe.Answer));
  EXPECT_EQ(2u, Probe.Signals.size());
  EXPECT_EQ(2u, ArpOnWire(*Hub).size()) << "nothing more on the wire";

  // The answering side learnt the asker, being its target.
  Ip Asker = kIpA;
  // B never asked for this address. An immediate EFI_SUCCESS means the entry was made while B was
  // answering A's request.
  EXPECT_EQ(EFI_SUCCESS, B.Arp->Request(B.Arp, Asker.data(), nullptr, Mac));
  EXPECT_EQ(kMacA, MacOf(Mac));
}

TEST_F(ArpResolveTest, ARequestWithoutAnEventStillFillsTheCache) {
  ArpChild &A = Configured(NicA, &StationA);
  Configured(NicB, &StationB);
  Ip Target = kIpB;
  UINT8 Mac[32] = {};
  EXPECT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), nullptr, Mac));
  // The second call finds the resolution still pending and joins it, so it returns the same status
  // without sending another frame.
  EXPECT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), nullptr, Mac));
  EXPECT_EQ(1u, CountArp(*Hub, 1, kIpB)) << "one request per address at a time";
  Run(100);
  EXPECT_EQ(EFI_SUCCESS, A.Arp->Request(A.Arp, Target.data(), nullptr, Mac));
  EXPECT_EQ(kMacB, MacOf(Mac));
}

// Waiters are shared per address across the card's children, not per child: two wait through A1
// and one through A2, yet a single request goes out.
TEST_F(ArpResolveTest, WaitersForOneAddressShareOneRequestAndAllHearTheAnswer) {
  ArpChild &A1 = Configured(NicA, &StationA);
  ArpChild &A2 = Configured(NicA, &StationA);
  Configured(NicB, &StationB);
  ResolveProbe First, Second, Third;
  Ip Target = kIpB;
  ASSERT_EQ(EFI_NOT_READY, A1.Arp->Request(A1.Arp, Target.data(), First.Event, First.Answer));
  ASSERT_EQ(EFI_NOT_READY, A1.Arp->Request(A1.Arp, Target.data(), Second.Event, Second.Answer));
  ASSERT_EQ(EFI_NOT_READY, A2.Arp->Request(A2.Arp, Target.data(), Third.Event, Third.Answer));
  Run(100);
  EXPECT_EQ(1u, CountArp(*Hub, 1, kIpB));
  for (ResolveProbe *P : {&First, &Second, &Third}) {
    ASSERT_EQ(1u, P->Signals.size());
    EXPECT_EQ(kMacB, P->Signals[0].Mac);
  }
}

// The first request is not counted as a retry, so RetryCount + 1 requests go out and the failure
// comes one time-out after the last. Four retries of 200 ms give 5 requests and a failure at 5 x
// 200 = 1000 ms. The zeros of the first case select the defaults, which show as 3 requests and
// 3000 ms.
TEST_F(ArpResolveTest, RetriesThenFailsWithAZeroAnswerAtTheConfiguredTimes) {
  struct Case {
    const char *Name;
    UINT32 RetryCount, RetryTimeOut;
    UINT64 Requests;
    UINT64 FailMs;  // when the failure is due (within one 100 ms tick)
  } Cases[] = {
      {"defaults", 0, 0, 3, 3000},
      {"one retry of half a second", 1, kSecond / 2, 2, 1000},
      {"four retries of 200 ms", 4, kSecond / 5, 5, 1000},
  };
  for (const Case &C : Cases) {
    ArpChild &A = Configured(NicA, &StationA, 0, C.RetryCount, C.RetryTimeOut);
    ResolveProbe Probe;
    // The probe's constructor zeroes the buffer, so without this pattern the zero answer checked
    // below would also pass if nothing had been written.
    std::memset(Probe.Answer, 0xAA, sizeof(Probe.Answer));
    Ip Target = kIpNobody;
    // The hub's record grows over all the cases, so each case counts from its own starting value.
    size_t Before = CountArp(*Hub, 1, kIpNobody);
    UINT64 Start = Model.NowNs();
    ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Probe.Event, Probe.Answer));
    // Stops 50 ms before the earliest allowed failure. With the defaults that is 2850 ms, and the
    // next Run reaches 3100 ms, past the latest allowed moment of 3000 ms.
    Run(C.FailMs - 150);
    EXPECT_TRUE(Probe.Signals.empty()) << C.Name;
    Run(250);
    ASSERT_EQ(1u, Probe.Signals.size()) << C.Name;
    EXPECT_EQ(kZeroMac, Probe.Signals[0].Mac) << C.Name;
    // Nanoseconds to whole milliseconds, rounded down.
    UINT64 Elapsed = (Probe.Signals[0].TimeNs - Start) / 1000000;
    EXPECT_GE(Elapsed, C.FailMs - 100) << C.Name;
    EXPECT_LE(Elapsed, C.FailMs) << C.Name;
    EXPECT_EQ(C.Requests, CountArp(*Hub, 1, kIpNobody) - Before) << C.Name;
    // Spaced by the retry time-out.
    std::vector<UINT64> Times;
    for (const WireArp &W : ArpOnWire(*Hub)) {
      // The start time keeps out the requests of earlier cases, which asked for the same address.
      if (W.Operation == 1 && W.TargetIp == kIpNobody && W.TimeNs >= Start) {
        Times.push_back(W.TimeNs);
      }
    }
    // Time-outs count 100 ns units and the wire record counts nanoseconds, hence the factor of
    // 100: half a second is 5000000 units, or 500000000 ns.
    UINT64 Gap = (C.RetryTimeOut != 0 ? C.RetryTimeOut : kSecond) * 100ull;
    for (size_t I = 1; I < Times.size(); I++) {
      EXPECT_LE(Times[I] - Times[I - 1], Gap) << C.Name;
      // A gap may be shorter by up to one 100 ms tick, but never longer than the time-out. For the
      // 200 ms case this allows 100 to 200 ms.
      EXPECT_GE(Times[I] - Times[I - 1], Gap - 100000000ull) << C.Name;
    }
    // Nothing more once failed; a new request starts over.
    Run(5000);
    EXPECT_EQ(1u, Probe.Signals.size()) << C.Name;
    EXPECT_EQ(C.Requests, CountArp(*Hub, 1, kIpNobody) - Before) << C.Name;
    // Removes the child before the next case configures another with different retry settings.
    // Destroy clears the handle, so TearDown skips it.
    Destroy(A);
  }
}

TEST_F(ArpResolveTest, CancelSignalsBeforeItReturnsAndStopsTheRequests) {
  ArpChild &A = Configured(NicA, &StationA);
  ResolveProbe Kept, Cancelled;
  std::memset(Cancelled.Answer, 0xAA, sizeof(Cancelled.Answer));
  Ip Target = kIpNobody;
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Kept.Event, Kept.Answer));
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Cancelled.Event, Cancelled.Answer));
  // By event: only that waiter goes.
  ASSERT_EQ(EFI_SUCCESS, A.Arp->Cancel(A.Arp, Target.data(), Cancelled.Event));
  // No time has passed since Cancel, so the signal must have been raised inside it.
  ASSERT_EQ(1u, Cancelled.Signals.size());
  EXPECT_EQ(kZeroMac, Cancelled.Signals[0].Mac);
  EXPECT_TRUE(Kept.Signals.empty());
  // The waiter is already gone, so a second cancel of the same pair finds nothing and does not
  // signal again.
  EXPECT_EQ(EFI_NOT_FOUND, A.Arp->Cancel(A.Arp, Target.data(), Cancelled.Event));
  // An address needs its event and an event its address.
  EXPECT_EQ(EFI_INVALID_PARAMETER, A.Arp->Cancel(A.Arp, Target.data(), nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, A.Arp->Cancel(A.Arp, nullptr, Kept.Event));
  EXPECT_TRUE(Kept.Signals.empty());
  // The last waiter goes: the requests stop.
  ASSERT_EQ(EFI_SUCCESS, A.Arp->Cancel(A.Arp, Target.data(), Kept.Event));
  EXPECT_EQ(1u, Kept.Signals.size());
  size_t Sent = CountArp(*Hub, 1, kIpNobody);
  // Well beyond the 3 seconds after which the default settings would have reported a failure.
  Run(5000);
  EXPECT_EQ(Sent, CountArp(*Hub, 1, kIpNobody));
  EXPECT_EQ(1u, Kept.Signals.size()) << "no failure signal after the cancel";
  EXPECT_EQ(EFI_NOT_FOUND, A.Arp->Cancel(A.Arp, nullptr, nullptr));
}

TEST_F(ArpResolveTest, CancelWithNeitherAddressNorEventEndsOnlyThisInstancesRequests) {
  ArpChild &A1 = Configured(NicA, &StationA);
  ArpChild &A2 = Configured(NicA, &StationA);
  ResolveProbe Mine1, Mine2, Theirs;
  Ip First = kIpNobody, Second = kIpPeer;
  ASSERT_EQ(EFI_NOT_READY, A1.Arp->Request(A1.Arp, First.data(), Mine1.Event, Mine1.Answer));
  ASSERT_EQ(EFI_NOT_READY, A1.Arp->Request(A1.Arp, Second.data(), Mine2.Event, Mine2.Answer));
  // Both instances now wait for kIpNobody, while only A1 waits for kIpPeer. The cancel must
  // therefore end one resolution and only thin out the other.
  ASSERT_EQ(EFI_NOT_READY, A2.Arp->Request(A2.Arp, First.data(), Theirs.Event, Theirs.Answer));
  ASSERT_EQ(EFI_SUCCESS, A1.Arp->Cancel(A1.Arp, nullptr, nullptr));
  EXPECT_EQ(1u, Mine1.Signals.size());
  EXPECT_EQ(1u, Mine2.Signals.size());
  EXPECT_TRUE(Theirs.Signals.empty());
  // The other instance's resolution goes on in its own name and still fails on time.
  size_t Sent = CountArp(*Hub, 1, kIpNobody);
  // The default failure is due at 3000 ms at the latest; the extra 100 ms leaves room for one
  // tick.
  Run(3100);
  EXPECT_GT(CountArp(*Hub, 1, kIpNobody), Sent);
  ASSERT_EQ(1u, Theirs.Signals.size());
  EXPECT_EQ(kZeroMac, Theirs.Signals[0].Mac);
}

// Context shared by QueueMark and MarkRan. Dpc must be set before the event can be signalled, and
// the object must outlive both the event and the queued procedure, since each holds a plain
// pointer to it.
struct DeferredFlag {
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  bool Ran = false;
  EFI_TPL Tpl = 0;
};

// Second stage: the deferred procedure itself. It notes the TPL it runs at, so a test can tell
// that it ran at the level it was queued for.
VOID EFIAPI MarkRan(VOID *Context) {
  DeferredFlag *F = static_cast<DeferredFlag *>(Context);
  F->Ran = true;
  F->Tpl = FirmwareModel::Current().Events().CurrentTpl();
}

// First stage: the event's notification, which only queues MarkRan. Ran therefore stays false
// after the signal until somebody dispatches the queue.
VOID EFIAPI QueueMark(EFI_EVENT, VOID *Context) {
  DeferredFlag *F = static_cast<DeferredFlag *>(Context);
  F->Dpc->QueueDpc(F->Dpc, TPL_CALLBACK, MarkRan, F);
}

TEST_F(ArpResolveTest, TheDeferredWorkOfACancelledRequestRunsBeforeCancelReturns) {
  ArpChild &A = Configured(NicA, &StationA);
  DeferredFlag Flag;
  ASSERT_EQ(EFI_SUCCESS, LocateProtocolInterface(&kEfiDpcProtocolGuid, &Flag.Dpc));
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(EFI_SUCCESS, gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueMark, &Flag, &Event));
  UINT8 Mac[32];
  Ip Target = kIpNobody;
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Event, Mac));
  // As a driver calls it: from TPL_CALLBACK.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  // The event notifies at TPL_NOTIFY, above the caller's TPL_CALLBACK, so QueueMark runs within
  // this call. Ran is checked before RestoreTPL, so that lowering the TPL cannot be what made the
  // procedure run.
  EXPECT_EQ(EFI_SUCCESS, A.Arp->Cancel(A.Arp, Target.data(), Event));
  EXPECT_TRUE(Flag.Ran);
  EXPECT_EQ(TPL_CALLBACK, Flag.Tpl);
  gBS->RestoreTPL(Old);
  gBS->CloseEvent(Event);
}

TEST_F(ArpResolveTest, ACachedAnswerSignalsButLeavesTheDeferredWorkToTheCaller) {
  // The caller links what the event refers to only after Request returns (the IPv4 link's
  // wait queue): its deferred procedure must not run inside Request.
  ArpChild &A = Configured(NicA, &StationA);
  Ip Cached = kIpPeer;
  // Seeding the cache lets Request answer at once, with no peer and no traffic. The cast is needed
  // because Add takes a non-const address pointer.
  ASSERT_EQ(EFI_SUCCESS, A.Arp->Add(A.Arp, FALSE, Cached.data(),
                                    const_cast<UINT8 *>(kMacPeer.data()), 0, FALSE));
  DeferredFlag Flag;
  ASSERT_EQ(EFI_SUCCESS, LocateProtocolInterface(&kEfiDpcProtocolGuid, &Flag.Dpc));
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(EFI_SUCCESS, gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, QueueMark, &Flag, &Event));
  UINT8 Mac[32] = {};
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(EFI_SUCCESS, A.Arp->Request(A.Arp, Cached.data(), Event, Mac));
  EXPECT_EQ(kMacPeer, MacOf(Mac));
  // The answer is already in Mac, but the procedure is still waiting in the queue.
  EXPECT_FALSE(Flag.Ran);
  // The caller's own dispatch runs it. That Ran then becomes true also proves that Request did
  // signal the event.
  EXPECT_EQ(EFI_SUCCESS, Flag.Dpc->DispatchDpc(Flag.Dpc));
  EXPECT_TRUE(Flag.Ran);
  gBS->RestoreTPL(Old);
  gBS->CloseEvent(Event);
}

TEST_F(ArpResolveTest, AnswersRequestsForItsStationAddressAndLearnsTheAsker) {
  ArpChild &A = Configured(NicA, &StationA);
  Hub->Inject(ArpFrame(1, kMacPeer, kIpPeer, kZeroMac, kIpA, kBroadcast));
  // Same asker, but a target address that no child holds. It must bring no reply.
  Hub->Inject(ArpFrame(1, kMacPeer, kIpPeer, kZeroMac, kIpNobody, kBroadcast));
  Run(100);
  std::vector<WireArp> Replies;
  for (const WireArp &W : ArpOnWire(*Hub)) {
    if (W.Operation == 2) {
      Replies.push_back(W);
    }
  }
  ASSERT_EQ(1u, Replies.size()) << "only the request for our address is answered";
  // Port 0 belongs to NicA, the first card the fixture attaches to the hub.
  EXPECT_EQ(0, Replies[0].SourcePort);
  EXPECT_EQ(kMacPeer, Replies[0].Destination);
  EXPECT_EQ(kMacA, Replies[0].SenderMac);
  EXPECT_EQ(kIpA, Replies[0].SenderIp);
  EXPECT_EQ(kMacPeer, Replies[0].TargetMac);
  EXPECT_EQ(kIpPeer, Replies[0].TargetIp);
  UINT8 Mac[32] = {};
  Ip Asker = kIpPeer;
  EXPECT_EQ(EFI_SUCCESS, A.Arp->Request(A.Arp, Asker.data(), nullptr, Mac));
  EXPECT_EQ(kMacPeer, MacOf(Mac));
  // An unconfigured instance answers for nothing.
  ASSERT_EQ(EFI_SUCCESS, A.Arp->Configure(A.Arp, nullptr));
  Hub->Inject(ArpFrame(1, kMacPeer, kIpPeer, kZeroMac, kIpA, kBroadcast));
  Run(100);
  // Still only the reply from before the instance was reset.
  EXPECT_EQ(1u, CountArp(*Hub, 2, kIpPeer));
}

TEST_F(ArpResolveTest, AnAddressProbeIsAnsweredButTeachesNothing) {
  ArpChild &A = Configured(NicA, &StationA);
  const Ip Unspecified = {0, 0, 0, 0};
  // "Is 10.0.0.1 taken?" from a host with no address yet.
  Hub->Inject(ArpFrame(1, kMacPeer, Unspecified, kZeroMac, kIpA, kBroadcast));
  Run(100);
  std::vector<WireArp> Wire = ArpOnWire(*Hub);
  // Injected frames are recorded too, so entry 0 is the probe and entry 1 the reply.
  ASSERT_EQ(2u, Wire.size());
  EXPECT_EQ(2, Wire[1].Operation) << "the address is defended";
  EXPECT_EQ(kMacPeer, Wire[1].Destination);
  EXPECT_EQ(Unspecified, Wire[1].TargetIp);
  UINT32 Length = 0, Count = 0;
  // A null address matches any entry, so EFI_NOT_FOUND means that the whole cache is empty.
  EXPECT_EQ(EFI_NOT_FOUND, A.Arp->Find(A.Arp, TRUE, nullptr, &Length, &Count, nullptr, FALSE))
      << "0.0.0.0 is not learnt";
}

TEST_F(ArpResolveTest, ALaterPacketFromAKnownSenderUpdatesItsEntry) {
  ArpChild &A = Configured(NicA, &StationA);
  Hub->Inject(ArpFrame(1, kMacPeer, kIpPeer, kZeroMac, kIpA, kBroadcast));
  Run(50);
  // The peer moved to another card: a gratuitous announcement (not addressed to us).
  const MacBytes Moved = {0x02, 0, 0, 0, 0, 0x78};
  // Sender and target address are equal, so the packet is not for A. It may refresh an entry that
  // exists but, as the stranger below shows, not create one.
  Hub->Inject(ArpFrame(1, Moved, kIpPeer, kZeroMac, kIpPeer, kBroadcast));
  Run(50);
  UINT8 Mac[32] = {};
  Ip Peer = kIpPeer;
  EXPECT_EQ(EFI_SUCCESS, A.Arp->Request(A.Arp, Peer.data(), nullptr, Mac));
  EXPECT_EQ(Moved, MacOf(Mac));
  // An announcement from a stranger does not create an entry.
  Ip Stranger = {10, 0, 0, 50};
  Hub->Inject(ArpFrame(1, kMacB, Stranger, kZeroMac, Stranger, kBroadcast));
  Run(50);
  // EFI_NOT_READY shows there was no entry. The call also starts a resolution, which is left
  // pending when the test ends.
  EXPECT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Stranger.data(), nullptr, Mac));
}

TEST_F(ArpResolveTest, PacketsThatTeachNothingAreIgnored) {
  ArpChild &A = Configured(NicA, &StationA);
  // A well-formed reply addressed to A; each case below spoils one byte of a copy. The ARP packet
  // starts at offset 14, after the Ethernet header, so 14-15 hold the hardware type, 16-17 the
  // protocol type, 18 and 19 the two lengths, 20-21 the operation and 22-27 the sender's hardware
  // address.
  Frame Good = ArpFrame(2, kMacPeer, kIpPeer, kMacA, kIpA, kMacA);
  struct Case {
    const char *Name;
    size_t Offset;  // in the frame; the byte is replaced
    UINT8 Value;
    ARP_DROP_REASON Reason;
  } Cases[] = {
      {"hardware type not Ethernet", 15, 6, ArpDropNotEthernet},
      {"protocol type not IPv4", 16, 0x86, ArpDropNoChild},
      {"hardware length 5", 18, 5, ArpDropNotEthernet},
      {"protocol length 6", 19, 6, ArpDropNoChild},
      {"protocol length 0", 19, 0, ArpDropBadLength},
      {"protocol length 17", 19, 17, ArpDropBadLength},
      {"operation 3", 21, 3, ArpDropBadOperation},
      {"sender hardware multicast", 22, 0x01, ArpDropGroupSender},
      // Our own packet coming back.
      {"sender hardware ours", 27, kMacA[5], ArpDropOwnPacket},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Frame F = Good;
    // For the last case, byte 27 changes from 0x77 to 0x0A, which turns the peer's address into
    // kMacA.
    F[C.Offset] = C.Value;
    // Counters accumulate and some cases share a reason, so only the difference is meaningful.
    UINT64 Before = Dropped(NicA, C.Reason);
    Hub->Inject(F);
    Run(30);
    EXPECT_EQ(Before + 1, Dropped(NicA, C.Reason));
    UINT8 Mac[32] = {};
    Ip Peer = kIpPeer;
    EXPECT_NE(EFI_SUCCESS, A.Arp->Request(A.Arp, Peer.data(), nullptr, Mac));
    // The Request above started a resolution of its own, so this clears the instance before the
    // next case. The status is not checked.
    A.Arp->Cancel(A.Arp, nullptr, nullptr);
  }
}

TEST_F(ArpResolveTest, BroadcastAndMulticastTargetsAreAnsweredAtOnce) {
  ArpChild &A = Configured(NicA, &StationA);
  struct Case {
    const char *Name;
    bool NoAddress;
    Ip Target;
    MacBytes Expected;
  } Cases[] = {
      {"no address", true, {}, kBroadcast},
      {"limited broadcast", false, {255, 255, 255, 255}, kBroadcast},
      {"multicast", false, {224, 0, 0, 251}, {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}},
      {"multicast high bit dropped", false, {239, 129, 2, 3}, {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}},
  };
  for (const Case &C : Cases) {
    ResolveProbe Probe;
    // A copy, because the case is const and Request takes a non-const pointer.
    Ip Target = C.Target;
    ASSERT_EQ(EFI_SUCCESS, A.Arp->Request(A.Arp, C.NoAddress ? nullptr : Target.data(), Probe.Event,
                                          Probe.Answer))
        << C.Name;
    EXPECT_EQ(C.Expected, MacOf(Probe.Answer)) << C.Name;
    EXPECT_EQ(1u, Probe.Signals.size()) << C.Name;
  }
  EXPECT_TRUE(ArpOnWire(*Hub).empty());
}

}  // namespace
}  // namespace arp_test

namespace arp_test {
namespace {

// The same set-up under its own suite name, for tests in which the hub loses, repeats or damages
// frames.
class ArpWireFaultTest : public ArpFixture {};

TEST_F(ArpWireFaultTest, ALostRequestIsRetriedAndADuplicatedReplySignalsOnce) {
  ArpChild &A = Configured(NicA, &StationA);
  Configured(NicB, &StationB);
  // The first request is lost; the reply to the second one arrives twice.
  Hub->AddFault(HubFault::When(
      HubFault::Action::Drop, [](const Frame &F) { return FrameIsArp(F) && F[21] == 1; }, 1));
  // Byte 21 is the low byte of the operation, 1 for a request and 2 for a reply. The final
  // argument limits the fault to one matching frame.
  Hub->AddFault(HubFault::When(
      HubFault::Action::Duplicate, [](const Frame &F) { return FrameIsArp(F) && F[21] == 2; }, 1));
  ResolveProbe Probe;
  Ip Target = kIpB;
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Probe.Event, Probe.Answer));
  // The default retry is due after one second, or up to one 100 ms tick sooner. The next Run goes
  // on to 1200 ms, which covers the retry and its reply.
  Run(900);
  EXPECT_TRUE(Probe.Signals.empty()) << "nothing came back for the lost request";
  Run(300);
  ASSERT_EQ(1u, Probe.Signals.size());
  EXPECT_EQ(kMacB, Probe.Signals[0].Mac);
  EXPECT_EQ(2u, CountArp(*Hub, 2, kIpA)) << "the reply was carried twice";
  Run(5000);
  // The second copy of the reply finds no waiter left, and no failure follows either.
  EXPECT_EQ(1u, Probe.Signals.size());
  // The lost request never reached the wire; the retry is the one request carried.
  EXPECT_EQ(1u, CountArp(*Hub, 1, kIpB)) << "no request after the answer";
  // This count includes the dropped request but not the extra copy of the reply, whereas the
  // carried frames are one request and two replies.
  EXPECT_EQ(3u, Hub->FramesEntered()) << "two requests and one reply entered the hub";
}

TEST_F(ArpWireFaultTest, AReplyDamagedOnTheWireIsIgnoredAndTheRetryStillResolves) {
  ArpChild &A = Configured(NicA, &StationA);
  Configured(NicB, &StationB);
  // The hardware type of the first reply is damaged: the packet is not ARP over Ethernet.
  Hub->AddFault(
      HubFault::When(
          HubFault::Action::Corrupt, [](const Frame &F) { return FrameIsArp(F) && F[21] == 2; }, 1)
          .CorruptAt(15, 0xFF));
  ResolveProbe Probe;
  Ip Target = kIpB;
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Probe.Event, Probe.Answer));
  Run(500);
  EXPECT_TRUE(Probe.Signals.empty());
  // ArpOnWire does not check the hardware type, so the damaged reply still counts here although
  // the driver ignores it.
  EXPECT_EQ(1u, CountArp(*Hub, 2, kIpA)) << "the damaged reply was carried";
  // Reaches 1500 ms in total, past the first retry at about one second, whose reply is no longer
  // touched by the fault.
  Run(1000);
  ASSERT_EQ(1u, Probe.Signals.size());
  EXPECT_EQ(kMacB, Probe.Signals[0].Mac);
  A.Arp->Cancel(A.Arp, nullptr, nullptr);
}

}  // namespace
}  // namespace arp_test
