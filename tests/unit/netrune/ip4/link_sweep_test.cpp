// Ip4LinkTransmit (broadcast, multicast, and two frames behind one ARP resolution that the
// peer answers) and the receive path under the allocation-failure sweep, over the real MNP, ARP
// and DPC drivers: every accepted frame is completed exactly once, a refused one never, and
// nothing leaks once the interface is released. The DPC queue starts full, so that queueing the
// first completion is an allocation the sweep fails too; such a completion is run by
// Ip4LinkRunMissedCompletions, as the service's tick would.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip4_fixture.h"
#include "link_fixture.h"
#include "platform/core/alloc_sweep.h"

namespace ip4_link_test {
namespace {

// Drives the link interface through three allocation sweeps: transmit, receive and configure. For
// each, Setup builds a fresh SweepRun and leaves it in gRun, Scenario works on it and checks what
// must hold whether or not an allocation failed, and Teardown hands it to EndRun. A scenario
// returns true only when the whole operation went through, so false reports an operation cut short
// rather than a broken expectation. Completions reach the checks through RecordLinkCall, which is
// given a LinkProbe naming the run's Log and an Id.
struct SweepRun {
  std::unique_ptr<LinkWorld> World;
  IP4_LINK_INTERFACE *Interface = nullptr;
  EFI_HANDLE PeerChild = nullptr;
  EFI_IPv4_ADDRESS PeerAddress = {{10, 0, 0, 2}};
  LinkLog Log;
  // Held by pointer so that the address passed to the link as callback context stays the same when
  // the vector grows.
  std::vector<std::unique_ptr<LinkProbe>> Probes;
  std::vector<std::vector<UINT8>> Payloads;
  // Packets made for sending; they stay the run's property after completion and EndRun frees them.
  // Received packets are not kept here.
  std::vector<NET_PACKET *> Packets;
};

// Setup, Scenario and Teardown get only the FirmwareModel, so they share the run through this
// pointer. EndRun sets it back to null.
SweepRun *gRun = nullptr;

// gRun is set before the first assertion, so EndRun can clean up a run that was only partly built.
// A failed ASSERT returns from this function alone, not from its caller, which is why the
// scenarios test Interface before using it.
void BuildRun(FirmwareModel &Model) {
  gRun = new SweepRun;
  gRun->World = std::make_unique<LinkWorld>(Model);
  ASSERT_TRUE(gRun->World->Ok());
  LinkWorld &W = *gRun->World;
  ASSERT_EQ(NetServiceChildCreate(W.NicB->Handle(), W.Agent, &kEfiArpServiceBindingProtocolGuid,
                                  &gRun->PeerChild),
            EFI_SUCCESS);
  EFI_ARP_PROTOCOL *PeerArp = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(gRun->PeerChild, &kEfiArpProtocolGuid, (VOID **)&PeerArp),
            EFI_SUCCESS);
  EFI_ARP_CONFIG_DATA Config{};
  Config.SwAddressType = IP4_ETHER_PROTO;
  Config.SwAddressLength = 4;
  Config.StationAddress = &gRun->PeerAddress;
  ASSERT_EQ(PeerArp->Configure(PeerArp, &Config), EFI_SUCCESS);
  gRun->Interface = Ip4LinkCreate(W.Mnp, W.NicA->Handle(), W.Agent);
  ASSERT_NE(gRun->Interface, nullptr);
  ASSERT_EQ(Ip4LinkConfigure(gRun->Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);
  // Room for more than the four payloads pushed later, so the elements do not move while packets
  // are built over them.
  gRun->Payloads.reserve(8);
  FillDeferredQueue();
}

// Undoes whatever part of BuildRun succeeded. The interface goes first, while the packets, probes
// and log its completions refer to still exist; the peer's child goes before the World that owns
// its card.
void EndRun() {
  if (gRun == nullptr) {
    return;
  }
  if (gRun->Interface != nullptr) {
    Ip4LinkRelease(gRun->Interface, nullptr);
  }
  if (gRun->PeerChild != nullptr) {
    NetServiceChildDestroy(gRun->World->NicB->Handle(), gRun->World->Agent,
                           &kEfiArpServiceBindingProtocolGuid, gRun->PeerChild);
  }
  for (NET_PACKET *Packet : gRun->Packets) {
    if (Packet != nullptr) {
      NetPacketFree(Packet);
    }
  }
  // Reset by hand because members are destroyed in reverse order of declaration: left to the
  // delete, World would go last, after Log and Probes.
  gRun->World.reset();
  delete gRun;
  gRun = nullptr;
}

TEST(LinkSweepTest, TransmitCompletesEveryAcceptedFrameOnceUnderEveryAllocationFailure) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    BuildRun(Model);
    // Packets are the caller's: made before the failures are armed.
    for (int I = 0; I < 4; I++) {
      // The two block sizes add up to the payload length: frame 3 has 63 bytes, split as 30 and
      // 33.
      gRun->Payloads.push_back(Pattern(60 + I, static_cast<UINT8>(I)));
      gRun->Packets.push_back(PacketOver(gRun->Payloads.back(), {30, 30u + I}));
    }
  };
  Sweep.Scenario = [](FirmwareModel &Model) {
    if (gRun == nullptr || gRun->Interface == nullptr) {
      return false;
    }
    const char *NextHops[] = {"255.255.255.255", "239.1.2.3", "10.0.0.2", "10.0.0.2"};
    std::map<int, EFI_STATUS> Accepted;
    for (int I = 0; I < 4; I++) {
      // The Id is the frame's index, which later finds its packet and its count of calls.
      gRun->Probes.push_back(std::make_unique<LinkProbe>(LinkProbe{&gRun->Log, I}));
      EFI_STATUS Status =
          Ip4LinkTransmit(gRun->Interface, nullptr, gRun->Packets[I], Ip(NextHops[I]),
                          RecordLinkCall, gRun->Probes.back().get());
      if (Status == EFI_SUCCESS) {
        Accepted[I] = Status;
      }
    }
    // Three seconds in steps of 10 ms. The ARP queue is expected to be empty afterwards, so this
    // must cover the resolution even when an allocation in it fails.
    for (int Step = 0; Step < 300; Step++) {
      Model.AdvanceTimeMs(10);
    }
    // Comes before the last dispatch, so that completions still queued are also run before the log
    // is counted.
    Ip4LinkRunMissedCompletions(gRun->Interface);
    NetDispatchDeferred();
    std::map<int, int> Calls;
    // Starts false if a frame was refused, and turns false if an accepted one ends with an error.
    bool AllSent = Accepted.size() == 4;
    for (const LinkCall &Call : gRun->Log.Calls) {
      Calls[Call.Id]++;
      EXPECT_EQ(Call.Packet, gRun->Packets[Call.Id]);
      AllSent = AllSent && Call.Status == EFI_SUCCESS;
    }
    for (int I = 0; I < 4; I++) {
      // A missing key reads as 0, so a refused frame without calls passes as 0 against 0, while an
      // accepted one completed twice fails as 2 against 1.
      EXPECT_EQ(Calls[I], Accepted.count(I) ? 1 : 0) << "frame " << I;
    }
    // Checked before Teardown releases the interface, so the queues must have emptied through
    // completion and not through the release.
    EXPECT_TRUE(IsListEmpty(&gRun->Interface->ArpQues));
    EXPECT_TRUE(IsListEmpty(&gRun->Interface->SentFrames));
    return AllSent;
  };
  Sweep.Teardown = [](FirmwareModel &) { EndRun(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // Guards against an empty sweep, in which no allocation was failed and the expectations proved
  // nothing.
  EXPECT_GT(Result.FailurePointsTried, 0u);
  RecordProperty("FailurePointsTried", std::to_string(Result.FailurePointsTried));
}

TEST(LinkSweepTest, ReceiveReportsEveryFrameOrItsFailureUnderEveryAllocationFailure) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) { BuildRun(Model); };
  Sweep.Scenario = [](FirmwareModel &) {
    if (gRun == nullptr || gRun->Interface == nullptr) {
      return false;
    }
    gRun->Probes.push_back(std::make_unique<LinkProbe>(LinkProbe{&gRun->Log, 0}));
    EFI_STATUS Status =
        Ip4LinkStartReceive(gRun->Interface, nullptr, RecordLinkCall, gRun->Probes.back().get());
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(gRun->Interface->PendingReceive, nullptr);
      return false;
    }
    // An Ethernet frame by hand: destination, six source bytes, then type 0x0800 for IPv4. The
    // payload is a plain pattern with no IP header, as only the link layer looks at it.
    Frame Bytes(kMacA.begin(), kMacA.end());
    Bytes.insert(Bytes.end(), {0x02, 0, 0, 0, 0, 0x77, 0x08, 0x00});
    std::vector<UINT8> Payload = Pattern(100, 3);
    Bytes.insert(Bytes.end(), Payload.begin(), Payload.end());
    gRun->World->Hub->Inject(Bytes);
    gRun->World->Mnp->Poll(gRun->World->Mnp);
    Ip4LinkRunMissedCompletions(gRun->Interface);
    NetDispatchDeferred();
    bool Received = false;
    for (const LinkCall &Call : gRun->Log.Calls) {
      if (Call.Packet != nullptr) {
        EXPECT_EQ(Call.Status, EFI_SUCCESS);
        EXPECT_EQ(Call.Bytes, Payload);
        // A delivered packet belongs to the receiver, and EndRun does not know of it, so it is
        // freed here.
        NetPacketFree(Call.Packet);
        Received = true;
      }
    }
    // One receive was posted, so a second call would be a double report. No call at all is
    // accepted too, and the scenario then returns false.
    EXPECT_LE(gRun->Log.Calls.size(), 1u);
    return Received;
  };
  Sweep.Teardown = [](FirmwareModel &) { EndRun(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 0u);
  RecordProperty("FailurePointsTried", std::to_string(Result.FailurePointsTried));
}

TEST(LinkSweepTest, ConfigureLeavesNoHalfMadeArpChildUnderEveryAllocationFailure) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    // Does without BuildRun, which would already have configured the interface; the first
    // Ip4LinkConfigure has to happen inside the sweep.
    gRun = new SweepRun;
    gRun->World = std::make_unique<LinkWorld>(Model);
    ASSERT_TRUE(gRun->World->Ok());
    gRun->Interface =
        Ip4LinkCreate(gRun->World->Mnp, gRun->World->NicA->Handle(), gRun->World->Agent);
    ASSERT_NE(gRun->Interface, nullptr);
  };
  Sweep.Scenario = [](FirmwareModel &) {
    if (gRun == nullptr || gRun->Interface == nullptr) {
      return false;
    }
    IP4_LINK_INTERFACE *Interface = gRun->Interface;
    EFI_STATUS Status = Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24));
    if (EFI_ERROR(Status)) {
      EXPECT_FALSE(Interface->Configured) << "keeps its previous value";
      EXPECT_EQ(Interface->ArpChild, nullptr);
      EXPECT_EQ(Interface->ArpProtocol, nullptr);
      return false;
    }
    EXPECT_TRUE(Interface->Configured);
    EXPECT_NE(Interface->ArpProtocol, nullptr);
    // A second address replaces the child; a failure leaves the interface without one.
    Status = Ip4LinkConfigure(Interface, Ip("10.0.0.9"), Mask(24));
    if (EFI_ERROR(Status)) {
      // Configured stays set from the first call although the ARP child is gone, so it does not by
      // itself mean that ArpProtocol can be used.
      EXPECT_TRUE(Interface->Configured);
      EXPECT_EQ(Interface->ArpChild, nullptr);
      EXPECT_EQ(Interface->ArpProtocol, nullptr);
      return false;
    }
    EXPECT_NE(Interface->ArpProtocol, nullptr);
    return Interface->StationAddress == Ip("10.0.0.9");
  };
  Sweep.Teardown = [](FirmwareModel &) { EndRun(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 0u);
  RecordProperty("FailurePointsTried", std::to_string(Result.FailurePointsTried));
}

}  // namespace
}  // namespace ip4_link_test
