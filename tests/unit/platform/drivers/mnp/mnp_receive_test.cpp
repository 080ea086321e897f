// The MNP receive side: which children take a frame and the flags they see, shared frames and
// recycling, the token lifecycle, Cancel delivering before it returns (deferred procedures
// included), Poll and background polling, queue time-outs and limits, oversized frames.
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "common/debug/debug.h"
#include "common/debug/debug_settings.h"
#include "platform/core/devices.h"
#include "platform/core/memory.h"
#include "tests/unit/platform/drivers/mnp/mnp_fixture.h"

namespace mnp_test {
namespace {

// The three cast flags of one delivery, reduced to bools so that a whole map from child name to
// flags can be compared in a single expectation.
struct Seen {
  bool Broadcast;
  bool Multicast;
  bool Promiscuous;
  bool operator==(const Seen &Other) const {
    return Broadcast == Other.Broadcast && Multicast == Other.Multicast &&
           Promiscuous == Other.Promiscuous;
  }
};

// Found by gtest when a comparison fails, so a broadcast seen by the promiscuous child prints as
// {B1 M0 P1} instead of raw bytes.
std::ostream &operator<<(std::ostream &Out, const Seen &S) {
  return Out << "{B" << S.Broadcast << " M" << S.Multicast << " P" << S.Promiscuous << "}";
}

// Five children with different filters share one card. For each case every child posts a token,
// one frame is injected, and the map of children whose token completed must equal the expected
// map, so a child that wrongly takes a frame fails the test just as one that misses it does.
TEST_F(MnpTest, ChildrenTakeFramesByEtherTypeCastFlagsAndGroups) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Ip = DefaultConfig(0x0800);
  EFI_MANAGED_NETWORK_CONFIG_DATA Arp = DefaultConfig(0x0806);
  Arp.EnableMulticastReceive = FALSE;
  // Zero-initialised, so the type filter is 0 and takes every EtherType, while broadcast and
  // multicast stay off. That is why this child gets the IPv6 frame but neither of the broadcasts.
  EFI_MANAGED_NETWORK_CONFIG_DATA UnicastOnly{};
  UnicastOnly.EnableUnicastReceive = TRUE;
  EFI_MANAGED_NETWORK_CONFIG_DATA Promiscuous{};
  Promiscuous.EnablePromiscuousReceive = TRUE;
  EFI_MANAGED_NETWORK_CONFIG_DATA Deaf = DefaultConfig();
  // With all three cast flags off and no promiscuous mode this child takes nothing, so it appears
  // in no Expected map below.
  Deaf.EnableUnicastReceive = Deaf.EnableBroadcastReceive = Deaf.EnableMulticastReceive = FALSE;

  std::map<std::string, EFI_MANAGED_NETWORK_PROTOCOL *> Kids = {
      {"ip", ConfiguredChild(NicA, Ip)},
      {"arp", ConfiguredChild(NicA, Arp)},
      {"unicast", ConfiguredChild(NicA, UnicastOnly)},
      {"promisc", ConfiguredChild(NicA, Promiscuous)},
      {"deaf", ConfiguredChild(NicA, Deaf)},
  };
  EFI_MAC_ADDRESS G1 = Mac(kGroup1);
  // Only "ip" joins the first group. A frame to kGroup1 therefore reaches "ip" and "promisc", and
  // one to kGroup2 reaches "promisc" alone.
  ASSERT_EQ(Kids["ip"]->Groups(Kids["ip"], TRUE, &G1), EFI_SUCCESS);

  // The flags belong to the delivery, not just to the frame: one unicast to the card is None for
  // "ip" but P for the promiscuous child, whose flag is set even when the frame was addressed to
  // the card.
  const Seen None{false, false, false};
  const Seen P{false, false, true};
  const Seen B{true, false, false};
  const Seen BP{true, false, true};
  const Seen M{false, true, false};
  const Seen MP{false, true, true};
  struct Case {
    const char *Name;
    MacBytes Destination;
    UINT16 Type;
    // Children missing from this map must not receive the frame.
    std::map<std::string, Seen> Expected;
  } Cases[] = {
      {"IPv4 to us", kMacA, 0x0800, {{"ip", None}, {"unicast", None}, {"promisc", P}}},
      {"ARP to us", kMacA, 0x0806, {{"arp", None}, {"unicast", None}, {"promisc", P}}},
      {"IPv6 to us", kMacA, 0x86DD, {{"unicast", None}, {"promisc", P}}},
      {"ARP broadcast", kBroadcast, 0x0806, {{"arp", B}, {"promisc", BP}}},
      {"IPv4 broadcast", kBroadcast, 0x0800, {{"ip", B}, {"promisc", BP}}},
      {"joined group", kGroup1, 0x0800, {{"ip", M}, {"promisc", MP}}},
      {"group not joined", kGroup2, 0x0800, {{"promisc", MP}}},
      {"another station", kMacOther, 0x0800, {{"promisc", P}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::map<std::string, std::unique_ptr<TokenProbe>> Probes;
    // Every child gets a token, "deaf" included, so a token left uncompleted means the child's
    // filter refused the frame and not that nothing was waiting for it.
    for (auto &[Name, Mnp] : Kids) {
      Probes[Name] = std::make_unique<TokenProbe>();
      ASSERT_EQ(Mnp->Receive(Mnp, &Probes[Name]->Token), EFI_SUCCESS) << Name;
    }
    // 64 bytes of data and a 14-byte header make 78, above the 60-byte minimum, so no padding is
    // added and the payload can be compared whole. The seed is the low byte of the type, for
    // example 0x06 for ARP.
    std::vector<UINT8> Payload = Pattern(64, static_cast<UINT8>(C.Type));
    Inject(MakeFrame(C.Destination, kMacOther, C.Type, Payload));
    // A poll by one child serves the whole card: "deaf" gets nothing itself, yet the tokens of the
    // others complete and the call still reports success.
    ASSERT_EQ(Kids["deaf"]->Poll(Kids["deaf"]), EFI_SUCCESS);
    std::map<std::string, Seen> Got;
    for (auto &[Name, Probe] : Probes) {
      if (Probe->Count() == 0) {
        // Success here proves the token was still queued. It also takes the token back before its
        // probe is destroyed at the end of the case.
        EXPECT_EQ(Kids[Name]->Cancel(Kids[Name], &Probe->Token), EFI_SUCCESS);
        continue;
      }
      ASSERT_EQ(Probe->Count(), 1u) << Name;
      ASSERT_EQ(Probe->Completions[0].Status, EFI_SUCCESS) << Name;
      EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Probe->RxData();
      Got[Name] = {Rx->BroadcastFlag != 0, Rx->MulticastFlag != 0, Rx->PromiscuousFlag != 0};
      EXPECT_EQ(Rx->ProtocolType, C.Type) << Name;
      EXPECT_EQ(Probe->Payload(), Payload) << Name;
      EXPECT_EQ(Probe->Recycle(), EFI_SUCCESS);
    }
    EXPECT_EQ(Got, C.Expected);
  }
}

// Checks the fields of the receive data against one short padded frame, once with receive
// timestamps off and once with them on. The child is reset at the end of each round.
TEST_F(MnpTest, ReceiveDataDescribesTheFrame) {
  for (BOOLEAN Stamps : {FALSE, TRUE}) {
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
    Config.EnableReceiveTimestamps = Stamps;
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, Config);
    ASSERT_NE(Mnp, nullptr);
    Model.AdvanceTimeMs(1234);
    TokenProbe Probe;
    ASSERT_EQ(Mnp->Receive(Mnp, &Probe.Token), EFI_SUCCESS);
    // A queued token reads EFI_NOT_READY until it completes.
    EXPECT_EQ(Probe.Token.Status, EFI_NOT_READY);
    // Shorter than the minimum: the wire pads it to 60 bytes.
    Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(20, 5)));
    ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
    ASSERT_EQ(Probe.Count(), 1u);
    EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Probe.RxData();
    ASSERT_NE(Rx, nullptr);
    // The 14-byte header and 20 data bytes make 34, which the wire pads to 60. The driver reports
    // the padding as data, so DataLength is 60 - 14 = 46 and not 20.
    EXPECT_EQ(Rx->PacketLength, 60u);
    EXPECT_EQ(Rx->HeaderLength, 14u);
    EXPECT_EQ(Rx->AddressLength, 6u);
    EXPECT_EQ(Rx->DataLength, 46u);
    EXPECT_EQ(Rx->ProtocolType, 0x0800);
    EXPECT_EQ(std::memcmp(Rx->DestinationAddress, kMacA.data(), 6), 0);
    EXPECT_EQ(std::memcmp(Rx->SourceAddress, kMacOther.data(), 6), 0);
    // Header and data are contiguous in one buffer, so the data pointer is the header pointer plus
    // 14.
    EXPECT_EQ(static_cast<UINT8 *>(Rx->MediaHeader) + 14, Rx->PacketData);
    // The data after the media header is 4-byte aligned for consumers reading headers in place.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Rx->PacketData) % 4, 0u);
    // Only the first 20 bytes are the sender's; the other 26 are padding.
    EXPECT_EQ(std::memcmp(Rx->PacketData, Pattern(20, 5).data(), 20), 0);
    // Stays all zero when timestamps are off, which is then what the driver must report.
    EFI_TIME Expected{};
    if (Stamps) {
      // The test does not advance model time between the poll and this call, so the clock and the
      // stamp must agree byte for byte.
      ASSERT_EQ(gRT->GetTime(&Expected, nullptr), EFI_SUCCESS);
    }
    EXPECT_EQ(std::memcmp(&Rx->Timestamp, &Expected, sizeof(EFI_TIME)), 0);
    ASSERT_NE(Rx->RecycleEvent, nullptr);
    EXPECT_EQ(Probe.Recycle(), EFI_SUCCESS);
    ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  }
}

// One child filters on IPv4 and the other takes every type, so a broadcast IPv4 frame goes to
// both. The test then recycles in one child while the other still holds the frame.
TEST_F(MnpTest, TwoChildrenShareOneFrameUntilBothRecycle) {
  EFI_MANAGED_NETWORK_PROTOCOL *One = ConfiguredChild(NicA, DefaultConfig(0x0800));
  EFI_MANAGED_NETWORK_PROTOCOL *Two = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(One, nullptr);
  ASSERT_NE(Two, nullptr);
  TokenProbe First;
  TokenProbe Second;
  ASSERT_EQ(One->Receive(One, &First.Token), EFI_SUCCESS);
  ASSERT_EQ(Two->Receive(Two, &Second.Token), EFI_SUCCESS);
  std::vector<UINT8> Payload = Pattern(300, 11);
  Inject(MakeFrame(kBroadcast, kMacOther, 0x0800, Payload));
  ASSERT_EQ(One->Poll(One), EFI_SUCCESS);
  ASSERT_EQ(First.Count(), 1u);
  // Completed by the other child's Poll; this child never polls.
  ASSERT_EQ(Second.Count(), 1u);
  // Each child has its own receive data and recycle event.
  ASSERT_NE(First.RxData(), Second.RxData());
  EXPECT_NE(First.RxData()->RecycleEvent, Second.RxData()->RecycleEvent);
  EXPECT_EQ(First.Payload(), Payload);
  EXPECT_EQ(Second.Payload(), Payload);
  // The first recycle leaves the second child's view intact, and later traffic does not
  // overwrite it.
  ASSERT_EQ(First.Recycle(), EFI_SUCCESS);
  TokenProbe Third;
  ASSERT_EQ(One->Receive(One, &Third.Token), EFI_SUCCESS);
  // If the first recycle had already released the shared buffer, this frame could land in it. The
  // seeds 11 and 99 make such an overwrite visible in the payload check on Second.
  Inject(MakeFrame(kBroadcast, kMacOther, 0x0800, Pattern(300, 99)));
  ASSERT_EQ(One->Poll(One), EFI_SUCCESS);
  ASSERT_EQ(Third.Count(), 1u);
  EXPECT_EQ(Second.Payload(), Payload);
  EXPECT_EQ(Third.Payload(), Pattern(300, 99));
  ASSERT_EQ(Second.Recycle(), EFI_SUCCESS);
  ASSERT_EQ(Third.Recycle(), EFI_SUCCESS);
  // The second child's copy of the later frame waits in its queue; it goes with the reset.
  ASSERT_EQ(Two->Configure(Two, nullptr), EFI_SUCCESS);
}

// Delivered frames have a lifetime of their own: one is recycled after its child is destroyed and
// the other is left for the driver's teardown.
TEST_F(MnpTest, AFrameNotRecycledStaysValidPastItsChild) {
  EFI_HANDLE Child = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig(), &Child);
  ASSERT_NE(Mnp, nullptr);
  TokenProbe Held;
  TokenProbe Kept;
  ASSERT_EQ(Mnp->Receive(Mnp, &Held.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &Kept.Token), EFI_SUCCESS);
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(100, 1)));
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(100, 2)));
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  ASSERT_EQ(Held.Count(), 1u);
  ASSERT_EQ(Kept.Count(), 1u);

  EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(NicA->Handle());
  ASSERT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
  // The child is gone; what it handed out is the receiver's until recycled.
  EXPECT_EQ(Held.Payload(), Pattern(100, 1));
  // The recycle event has to keep working although the child that created the delivery no longer
  // exists.
  EXPECT_EQ(Held.Recycle(), EFI_SUCCESS);
  // The other frame is never recycled: the driver's teardown frees it (the fixture checks
  // that nothing leaks).
  EXPECT_EQ(Kept.Payload(), Pattern(100, 2));
}

// Tokens complete first in, first out, and a token that is still queued cannot be posted again.
// Three tokens meet two frames, so the third stays pending until a later frame comes.
TEST_F(MnpTest, ReceiveTokensAreServedInOrderAndNotTwice) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Mnp, nullptr);
  TokenProbe T1;
  TokenProbe T2;
  TokenProbe T3;
  EXPECT_EQ(Mnp->Receive(nullptr, &T1.Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mnp->Receive(Mnp, nullptr), EFI_INVALID_PARAMETER);
  // Zero-initialised, so its Event is null and there would be nothing to signal on completion.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN NoEvent{};
  EXPECT_EQ(Mnp->Receive(Mnp, &NoEvent), EFI_INVALID_PARAMETER);

  ASSERT_EQ(Mnp->Receive(Mnp, &T1.Token), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Receive(Mnp, &T1.Token), EFI_ACCESS_DENIED);
  // Another token with the same event is the same request.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN SameEvent{};
  SameEvent.Event = T1.Token.Event;
  EXPECT_EQ(Mnp->Receive(Mnp, &SameEvent), EFI_ACCESS_DENIED);
  ASSERT_EQ(Mnp->Receive(Mnp, &T2.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &T3.Token), EFI_SUCCESS);

  // Two frames for three tokens: T1 takes seed 1, T2 takes seed 2 and T3 keeps waiting.
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(50, 1)));
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(50, 2)));
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  ASSERT_EQ(T1.Count(), 1u);
  ASSERT_EQ(T2.Count(), 1u);
  EXPECT_EQ(T3.Count(), 0u);
  EXPECT_EQ(T3.Token.Status, EFI_NOT_READY);
  EXPECT_EQ(std::memcmp(T1.RxData()->PacketData, Pattern(50, 1).data(), 50), 0);
  EXPECT_EQ(std::memcmp(T2.RxData()->PacketData, Pattern(50, 2).data(), 50), 0);
  // A completed token may be posted again; it waits behind T3.
  ASSERT_EQ(T1.Recycle(), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &T1.Token), EFI_SUCCESS);
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(50, 3)));
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  ASSERT_EQ(T3.Count(), 1u);
  // This is still the count from the first completion; had the reposted token overtaken T3, it
  // would be 2.
  EXPECT_EQ(T1.Count(), 1u);
  EXPECT_EQ(std::memcmp(T3.RxData()->PacketData, Pattern(50, 3).data(), 50), 0);
  ASSERT_EQ(T2.Recycle(), EFI_SUCCESS);
  ASSERT_EQ(T3.Recycle(), EFI_SUCCESS);
}

// Records the runs of a deferred procedure.
struct DeferredLog {
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  // One entry for each run, so the size tells how many times the procedure was dispatched.
  std::vector<std::string> Runs;
  static VOID EFIAPI Procedure(VOID *Context) {
    static_cast<DeferredLog *>(Context)->Runs.push_back("ran");
  }
};

// When Cancel returns, the notify functions of the cancelled tokens must have run, and so must the
// deferred procedures they queued. The test covers cancelling one token, cancelling all of them,
// and receiving again afterwards.
TEST_F(MnpTest, CancelDeliversTheCancelledTokensBeforeItReturns) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Mnp, nullptr);
  DeferredLog Log;
  ASSERT_EQ(gBS->LocateProtocol(&kEfiDpcProtocolGuid, nullptr, (VOID **)&Log.Dpc), EFI_SUCCESS);
  // As Netrune does: the notify function at TPL_NOTIFY only queues deferred work.
  TokenProbe Notify(TPL_NOTIFY);
  // Queues the procedure for TPL_CALLBACK and does nothing else. The log can only fill if
  // something dispatches the queue, and the test itself never does.
  Notify.OnComplete = [&Log] {
    EXPECT_EQ(Log.Dpc->QueueDpc(Log.Dpc, TPL_CALLBACK, DeferredLog::Procedure, &Log), EFI_SUCCESS);
  };
  TokenProbe Callback(TPL_CALLBACK);
  TokenProbe Other(TPL_CALLBACK);
  ASSERT_EQ(Mnp->Receive(Mnp, &Notify.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &Callback.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Receive(Mnp, &Other.Token), EFI_SUCCESS);

  EXPECT_EQ(Mnp->Cancel(nullptr, &Notify.Token), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Mnp->Cancel(Mnp, &Notify.Token), EFI_SUCCESS);
  ASSERT_EQ(Notify.Count(), 1u);
  EXPECT_EQ(Notify.Completions[0].Status, EFI_ABORTED);
  EXPECT_EQ(Notify.Completions[0].Tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(Log.Runs.size(), 1u) << "the deferred procedure runs before Cancel returns";
  // Naming one token leaves the others queued.
  EXPECT_EQ(Callback.Count(), 0u);
  // The token left the queue when it was aborted, so a second cancel does not find it.
  EXPECT_EQ(Mnp->Cancel(Mnp, &Notify.Token), EFI_NOT_FOUND);

  // Cancel of everything: both remaining tokens, each at its own TPL, before the return.
  ASSERT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Callback.Count(), 1u);
  ASSERT_EQ(Other.Count(), 1u);
  EXPECT_EQ(Callback.Completions[0].Status, EFI_ABORTED);
  EXPECT_EQ(Callback.Completions[0].Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  // An aborted token carries no receive data, so a consumer has to check the status before it
  // looks at the frame.
  EXPECT_EQ(Callback.RxData(), nullptr);
  // Cancelling everything succeeds even with nothing queued, whereas naming a token that is not
  // queued gives EFI_NOT_FOUND.
  EXPECT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Cancel(Mnp, &Other.Token), EFI_NOT_FOUND);

  // Frames still arrive for tokens posted after the cancellation.
  ASSERT_EQ(Mnp->Receive(Mnp, &Other.Token), EFI_SUCCESS);
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, 4)));
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  // The first completion was the abort and the second is the frame, hence index 1 below.
  ASSERT_EQ(Other.Count(), 2u);
  EXPECT_EQ(Other.Completions[1].Status, EFI_SUCCESS);
  EXPECT_EQ(Other.Recycle(), EFI_SUCCESS);
}

// A receiver in the way Netrune's link interface works: one receive token, whose notify
// function (TPL_NOTIFY) only queues a deferred procedure that takes the frame, recycles it and
// posts the token again.
struct Reposter {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  std::unique_ptr<TokenProbe> Probe;
  // The first data byte of each frame, in the order the frames were taken.
  std::vector<UINT8> Tags;
  // The result of the latest repost, or the failure status of the token that ended the chain.
  EFI_STATUS LastStatus = EFI_SUCCESS;
  static VOID EFIAPI Take(VOID *Context) {
    Reposter *R = static_cast<Reposter *>(Context);
    // An aborted token has no receive data to read, and reposting it would work against the reset
    // that aborted it, so the chain ends here.
    if (R->Probe->Token.Status != EFI_SUCCESS) {
      R->LastStatus = R->Probe->Token.Status;
      return;
    }
    // Read before the recycle, which gives the buffer back to the driver.
    R->Tags.push_back(static_cast<const UINT8 *>(R->Probe->RxData()->PacketData)[0]);
    R->Probe->Recycle();
    // Reposted last: Receive can complete the token at once from the child's queue, which replaces
    // its receive data, so the old frame must have been recycled by then.
    R->LastStatus = R->Mnp->Receive(R->Mnp, &R->Probe->Token);
  }
};

// Twenty frames arrive for a receiver that has a single token. All of them must come through in
// one poll, which works only if deferred procedures run, and repost the token, while the driver is
// still delivering. One round is driven by the timer and one by Poll.
TEST_F(MnpTest, AReceiverThatRepostsFromADeferredProcedureGetsEveryFrameInOrder) {
  for (bool ByTimer : {true, false}) {
    SCOPED_TRACE(ByTimer ? "background poll" : "Poll");
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig(0x0800);
    // Off in the second round, so that only the explicit Poll can bring the frames.
    Config.DisableBackgroundPolling = !ByTimer;
    Reposter R;
    R.Mnp = ConfiguredChild(NicA, Config);
    ASSERT_NE(R.Mnp, nullptr);
    ASSERT_EQ(gBS->LocateProtocol(&kEfiDpcProtocolGuid, nullptr, (VOID **)&R.Dpc), EFI_SUCCESS);
    R.Probe = std::make_unique<TokenProbe>(TPL_NOTIFY);
    R.Probe->OnComplete = [&R] {
      EXPECT_EQ(R.Dpc->QueueDpc(R.Dpc, TPL_CALLBACK, Reposter::Take, &R), EFI_SUCCESS);
    };
    ASSERT_EQ(R.Mnp->Receive(R.Mnp, &R.Probe->Token), EFI_SUCCESS);
    for (UINT8 Tag = 1; Tag <= 20; Tag++) {
      Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, Tag)));
    }
    if (ByTimer) {
      // Ten milliseconds is one poll period, so the single timer tick has to deliver all twenty.
      Model.AdvanceTimeMs(10);
    } else {
      ASSERT_EQ(R.Mnp->Poll(R.Mnp), EFI_SUCCESS);
    }
    std::vector<UINT8> Expected;
    for (UINT8 Tag = 1; Tag <= 20; Tag++) {
      Expected.push_back(Tag);
    }
    EXPECT_EQ(R.Tags, Expected);
    EXPECT_EQ(R.LastStatus, EFI_SUCCESS);
    // The token posted last is pending; a reset aborts it and the procedure sees that.
    ASSERT_EQ(R.Mnp->Configure(R.Mnp, nullptr), EFI_SUCCESS);
    // LastStatus was EFI_SUCCESS a moment ago, so the deferred procedure ran before Configure
    // returned. R is destroyed at the end of the round and must not be needed by a procedure still
    // queued.
    EXPECT_EQ(R.LastStatus, EFI_ABORTED);
  }
}

// The service is removed and installed again while the child stays configured, so the driver
// cannot rely on an interface pointer it found when it started.
TEST_F(MnpTest, TheDeferredProcedureServiceMayComeAndGo) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Mnp, nullptr);
  // Without it, completions still arrive.
  ASSERT_EQ(UninstallDpcProtocol(), EFI_SUCCESS);
  TokenProbe Plain(TPL_NOTIFY);
  ASSERT_EQ(Mnp->Receive(Mnp, &Plain.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Plain.Count(), 1u);
  EXPECT_EQ(Plain.Completions[0].Status, EFI_ABORTED);

  // Installed later, it is the one Cancel dispatches.
  EFI_HANDLE DpcHandle = nullptr;
  // The handle is null on entry, so the protocol is installed on a new handle.
  ASSERT_EQ(InstallDpcProtocol(&DpcHandle), EFI_SUCCESS);
  DeferredLog Log;
  ASSERT_EQ(gBS->LocateProtocol(&kEfiDpcProtocolGuid, nullptr, (VOID **)&Log.Dpc), EFI_SUCCESS);
  TokenProbe Deferred(TPL_NOTIFY);
  Deferred.OnComplete = [&Log] {
    EXPECT_EQ(Log.Dpc->QueueDpc(Log.Dpc, TPL_CALLBACK, DeferredLog::Procedure, &Log), EFI_SUCCESS);
  };
  ASSERT_EQ(Mnp->Receive(Mnp, &Deferred.Token), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Cancel(Mnp, &Deferred.Token), EFI_SUCCESS);
  EXPECT_EQ(Log.Runs.size(), 1u);
}

// Three tokens in different states meet DestroyChild: one completed by a poll, one completed from
// the child's queue, and one still pending. Only the pending one is aborted, and the two delivered
// frames stay readable.
TEST_F(MnpTest, DestroyChildAbortsItsTokensFirst) {
  EFI_HANDLE Child = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig(), &Child);
  ASSERT_NE(Mnp, nullptr);
  TokenProbe Delivered;
  ASSERT_EQ(Mnp->Receive(Mnp, &Delivered.Token), EFI_SUCCESS);
  // One frame for the token, one left in the child's queue.
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, 1)));
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, 2)));
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  ASSERT_EQ(Delivered.Count(), 1u);
  TokenProbe Queued;
  ASSERT_EQ(Mnp->Receive(Mnp, &Queued.Token), EFI_SUCCESS);
  // No poll in between: Receive itself completes the token from the frame that was waiting in the
  // queue.
  ASSERT_EQ(Queued.Count(), 1u);
  // Both frames are used up, so this token is still pending when the child is destroyed.
  TokenProbe Last;
  ASSERT_EQ(Mnp->Receive(Mnp, &Last.Token), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(NicA->Handle());
  ASSERT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
  ASSERT_EQ(Last.Count(), 1u);
  EXPECT_EQ(Last.Completions[0].Status, EFI_ABORTED);
  // Delivered frames outlive the child until they are recycled.
  EXPECT_EQ(Delivered.Payload(), Pattern(46, 1));
  EXPECT_EQ(Queued.Payload(), Pattern(46, 2));
  EXPECT_EQ(Delivered.Recycle(), EFI_SUCCESS);
  EXPECT_EQ(Queued.Recycle(), EFI_SUCCESS);
}

// With background polling disabled, frames arrive only through Poll; once a second child that
// allows it is configured, the timer brings them.
TEST_F(MnpTest, PollAndBackgroundPolling) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Quiet = DefaultConfig();
  Quiet.DisableBackgroundPolling = TRUE;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, Quiet);
  ASSERT_NE(Mnp, nullptr);
  EXPECT_EQ(Mnp->Poll(nullptr), EFI_INVALID_PARAMETER);
  // EFI_NOT_READY means the poll found no frame on the card; it is not a failure.
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_READY);

  TokenProbe Probe(TPL_NOTIFY);
  ASSERT_EQ(Mnp->Receive(Mnp, &Probe.Token), EFI_SUCCESS);
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, 1)));
  // With background polling disabled by its only child, time alone brings nothing.
  Model.AdvanceTimeMs(200);
  EXPECT_EQ(Probe.Count(), 0u);
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  ASSERT_EQ(Probe.Count(), 1u);
  EXPECT_EQ(Probe.Completions[0].Tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  ASSERT_EQ(Probe.Recycle(), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_READY);

  // Background polling on: the frame arrives within one poll period without any call.
  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Mnp->Configure(Mnp, &Quiet), EFI_SUCCESS);
  // The first child still has background polling disabled, so one child that wants it is enough to
  // keep the timer going.
  EFI_MANAGED_NETWORK_PROTOCOL *Polled = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Polled, nullptr);
  TokenProbe Timed(TPL_CALLBACK);
  ASSERT_EQ(Polled->Receive(Polled, &Timed.Token), EFI_SUCCESS);
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, 2)));
  // Injecting only puts the frame on the card; delivery waits for the next timer tick.
  EXPECT_EQ(Timed.Count(), 0u);
  Model.AdvanceTimeMs(10);
  ASSERT_EQ(Timed.Count(), 1u);
  EXPECT_EQ(Timed.Completions[0].Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(Timed.Recycle(), EFI_SUCCESS);
}

TEST_F(MnpTest, ThePollTimerRunsOnlyWhileAChildIsConfigured) {
  // The value the event model reports when no timer is armed.
  const UINT64 Never = std::numeric_limits<UINT64>::max();
  EFI_MANAGED_NETWORK_PROTOCOL *One = NewChild(NicA);
  EFI_MANAGED_NETWORK_PROTOCOL *Two = NewChild(NicA);
  ASSERT_NE(One, nullptr);
  ASSERT_NE(Two, nullptr);
  // Creating children does not start the timer; configuring one does.
  EXPECT_EQ(Model.Events().NextTimerDueNs(), Never);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
  ASSERT_EQ(One->Configure(One, &Config), EFI_SUCCESS);
  ASSERT_EQ(Two->Configure(Two, &Config), EFI_SUCCESS);
  // 10,000,000 ns is the 10 ms poll period. Model time has not moved since the first Configure, so
  // the second one leaves the due time where it was.
  EXPECT_EQ(Model.Events().NextTimerDueNs(), Model.NowNs() + 10000000u);
  ASSERT_EQ(One->Configure(One, nullptr), EFI_SUCCESS);
  // One child is still configured, so the timer must survive the first reset.
  EXPECT_NE(Model.Events().NextTimerDueNs(), Never);
  ASSERT_EQ(Two->Configure(Two, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Model.Events().NextTimerDueNs(), Never);
}

TEST_F(MnpTest, QueuedFramesTimeOutOnlyWhenAsked) {
  // 30000 microseconds is 30 ms, far less than the second the frame waits below; 0 means that
  // queued frames never expire.
  for (UINT32 TimeoutUs : {30000u, 0u}) {
    SCOPED_TRACE(TimeoutUs);
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
    Config.ReceivedQueueTimeoutValue = TimeoutUs;
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, Config);
    ASSERT_NE(Mnp, nullptr);
    Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, 1)));
    // Taken from the card at the first poll, then left without a token for a while.
    Model.AdvanceTimeMs(10);
    // The timeout concerns a frame in the child's queue, so the frame is first moved there by the
    // 10 ms poll above and only then left to age.
    Model.AdvanceTimeMs(1000);
    TokenProbe Probe;
    ASSERT_EQ(Mnp->Receive(Mnp, &Probe.Token), EFI_SUCCESS);
    if (TimeoutUs != 0) {
      EXPECT_EQ(Probe.Count(), 0u);
      // The counter belongs to the card and is not cleared by the child's reset, which is why the
      // second round also expects 1.
      EXPECT_EQ(Dropped(NicA, MnpDropExpired), 1u);
      EXPECT_EQ(Mnp->Cancel(Mnp, &Probe.Token), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Dropped(NicA, MnpDropExpired), 1u) << "no more than the first round's";
      ASSERT_EQ(Probe.Count(), 1u);
      EXPECT_EQ(Probe.Payload().size(), 46u);
      EXPECT_EQ(Probe.Recycle(), EFI_SUCCESS);
    }
    ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  }
}

// A child that never posts tokens may not hoard frames without limit. The test fixes no exact
// limit, only that some frames are kept, some are dropped, and the two add up to what was sent.
TEST_F(MnpTest, AChildWithoutTokensKeepsABoundedQueue) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
  // Keeps the timer from draining the card early, so that the one Poll below moves all the frames.
  Config.DisableBackgroundPolling = TRUE;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, Config);
  ASSERT_NE(Mnp, nullptr);
  const int Sent = 200;
  for (int Index = 0; Index < Sent; Index++) {
    // Index stays below 200 and fits in a byte, so each frame has a seed of its own and a gap or a
    // swap would show.
    Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, static_cast<UINT8>(Index))));
  }
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  std::vector<std::unique_ptr<TokenProbe>> Probes;
  size_t Delivered = 0;
  for (int Index = 0; Index < Sent; Index++) {
    Probes.push_back(std::make_unique<TokenProbe>());
    ASSERT_EQ(Mnp->Receive(Mnp, &Probes.back()->Token), EFI_SUCCESS);
    // The first tokens complete at once from the queue. When it is empty the rest stay pending
    // until the Cancel at the end.
    if (Probes.back()->Count() == 1) {
      // The oldest frames are the ones kept, in order.
      EXPECT_EQ(Probes.back()->Payload(), Pattern(46, static_cast<UINT8>(Index)));
      EXPECT_EQ(Probes.back()->Recycle(), EFI_SUCCESS);
      Delivered++;
    }
  }
  EXPECT_GT(Delivered, 0u);
  EXPECT_LT(Delivered, static_cast<size_t>(Sent));
  // Each frame was either delivered or counted as dropped; none disappears unrecorded.
  EXPECT_EQ(Dropped(NicA, MnpDropQueueFull), Sent - Delivered);
  EXPECT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
}

// A frame nobody takes is counted once for the card, with one line at the info level; one that
// cannot be kept for want of memory is counted for each child that loses it.
TEST_F(MnpTest, FramesNoChildTakesOrThatFindNoMemoryAreCounted) {
  // Works on a copy of the current settings and only adds the info level, without which the line
  // looked for below might not be logged.
  DEBUG_SETTINGS Settings = *DebugSettingsBoard();
  Settings.RuntimeLevelMask |= DEBUG_LEVEL_INFO;
  DebugSettingsSet(&Settings);
  EFI_MANAGED_NETWORK_PROTOCOL *Ip = ConfiguredChild(NicA, DefaultConfig(ETHERNET_TYPE_IPV4));
  EFI_MANAGED_NETWORK_PROTOCOL *Any = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Ip, nullptr);
  ASSERT_NE(Any, nullptr);
  // With this child reset, only the IPv4 child remains and nobody takes the IPv6 frame.
  ASSERT_EQ(Any->Configure(Any, nullptr), EFI_SUCCESS);
  Inject(MakeFrame(kMacA, kMacOther, ETHERNET_TYPE_IPV6, Pattern(46, 1)));
  // Poll succeeds because it found a frame, even though the frame was then dropped.
  EXPECT_EQ(Ip->Poll(Ip), EFI_SUCCESS);
  EXPECT_EQ(Dropped(NicA, MnpDropNoChild), 1u);
  EXPECT_NE(Model.Devices().SerialLog().find("Mnp: frame dropped: no child takes it"),
            std::string::npos);
  DebugSettingsSet(nullptr);

  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig();
  ASSERT_EQ(Any->Configure(Any, &Config), EFI_SUCCESS);
  struct Case {
    // The function whose allocations are made to fail. A failure in DispatchFrame counts once for
    // the frame; one in NewWrap counts once for each of the two children configured by now.
    const char *Where;
    UINT64 Lost;  // children that lose the frame
  } Cases[] = {{"DispatchFrame", 1}, {"NewWrap", 2}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Where);
    // The counter keeps growing over the rounds, so each round checks only the difference.
    UINT64 Before = Dropped(NicA, MnpDropNoMemory);
    Inject(MakeFrame(kMacA, kMacOther, ETHERNET_TYPE_IPV4, Pattern(46, 2)));
    Model.Memory().FailAllocationsFromCaller(C.Where);
    EXPECT_EQ(Ip->Poll(Ip), EFI_SUCCESS);
    Model.Memory().ClearCallerFailures();
    EXPECT_EQ(Dropped(NicA, MnpDropNoMemory) - Before, C.Lost);
  }
  // Losses for want of memory are kept apart: the count of frames without a taker is still the one
  // from the IPv6 frame.
  EXPECT_EQ(Dropped(NicA, MnpDropNoChild), 1u);
  ASSERT_EQ(Ip->Configure(Ip, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Any->Configure(Any, nullptr), EFI_SUCCESS);
}

TEST_F(MnpTest, AFrameLongerThanTheCardAllowsIsDroppedAndTrafficGoesOn) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Mnp, nullptr);
  // A single token for two frames: the dropped one must not use it up, or the good frame behind it
  // would find none.
  TokenProbe Probe;
  ASSERT_EQ(Mnp->Receive(Mnp, &Probe.Token), EFI_SUCCESS);
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(3000, 1)));
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(100, 2)));
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  ASSERT_EQ(Probe.Count(), 1u);
  EXPECT_EQ(Probe.Payload(), Pattern(100, 2));
  EXPECT_EQ(Probe.Recycle(), EFI_SUCCESS);
  // The long frame was removed from the card too; left at the head of its queue, it would block
  // what comes after it.
  EXPECT_EQ(NicA->ReceiveQueueLength(), 0u);
}

}  // namespace
}  // namespace mnp_test
