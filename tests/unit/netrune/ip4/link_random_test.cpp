// The link interface under random interleavings on the hub, with card B's ARP child answering
// for 10.0.0.2: sends to broadcast, multicast, a resolvable and two unanswered next hops from
// three senders, cancellation by sender or of everything, dispatching, polling, time passing and
// references dropped, some of them from inside completions. Every accepted frame completes
// exactly once with a status a frame can end with, a refused one never, and nothing is left.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <vector>

#include "ip4_fixture.h"
#include "link_fixture.h"

namespace ip4_link_test {
namespace {

struct FrameRecord {
  bool Accepted = false;
  int Completions = 0;
};

class LinkRandomTest : public LinkTest, public ::testing::WithParamInterface<UINT32> {
 protected:
  void TearDown() override {
    Log.Then = nullptr;
    if (Interface != nullptr) {
      EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
      Interface = nullptr;
    }
    for (NET_PACKET *Packet : Packets) {
      NetPacketFree(Packet);
    }
    if (PeerChild != nullptr) {
      NetServiceChildDestroy(World->NicB->Handle(), World->Agent,
                             &kEfiArpServiceBindingProtocolGuid, PeerChild);
    }
    LinkTest::TearDown();
  }

  int Pick(int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(Rng); }

  // One random step; Nested steps run from inside a completion and leave time alone. The
  // core's own callers reach the interface at TPL_CALLBACK; the polling and the clock belong
  // to the application level.
  void Step(bool Nested) {
    static const char *const kNextHops[] = {"255.255.255.255", "239.1.2.3", "10.0.0.2", "10.0.0.98",
                                            "10.0.0.99"};
    int What = Pick(0, 9);
    EFI_TPL Old = 0;
    bool Raise = !Nested && What != 7 && What != 8;
    if (Raise) {
      Old = gBS->RaiseTPL(TPL_CALLBACK);
    }
    if (What <= 4) {
      int Id = static_cast<int>(Frames.size());
      Packets.push_back(PacketOver(Bytes, {static_cast<UINT32>(Pick(20, 100))}));
      EFI_STATUS Status = Ip4LinkTransmit(Interface, Senders[Pick(0, 2)], Packets.back(),
                                          Ip(kNextHops[Pick(0, 4)]), RecordLinkCall, Probe(Id));
      Frames[Id].Accepted = !EFI_ERROR(Status);
    } else if (What == 5) {
      int Sender = Pick(0, 3);
      if (Sender == 3) {
        Ip4LinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
      } else {
        Ip4LinkCancelFrames(Interface, EFI_ABORTED, Ip4LinkIsInstanceFrame, Senders[Sender]);
      }
    } else if (What == 6) {
      NetDispatchDeferred();
    } else if (What == 7) {
      World->Mnp->Poll(World->Mnp);
    } else if (What == 8 && !Nested) {
      Model.AdvanceTimeMs(Pick(1, 600));
      NetDispatchDeferred();
    } else if (What == 9 && !Nested) {
      // A holder comes and goes, cancelling its frames.
      Interface->RefCnt++;
      EXPECT_EQ(Ip4LinkRelease(Interface, Senders[Pick(0, 2)]), EFI_SUCCESS);
    }
    if (Raise) {
      gBS->RestoreTPL(Old);
    }
  }

  std::mt19937 Rng;
  std::vector<UINT8> Bytes = Pattern(100, 3);
  std::vector<NET_PACKET *> Packets;
  std::map<int, FrameRecord> Frames;
  IP4_PROTOCOL_INSTANCE *const Senders[3] = {nullptr,
                                             reinterpret_cast<IP4_PROTOCOL_INSTANCE *>(0x1000),
                                             reinterpret_cast<IP4_PROTOCOL_INSTANCE *>(0x2000)};
  EFI_HANDLE PeerChild = nullptr;
  EFI_IPv4_ADDRESS PeerAddress = {{10, 0, 0, 2}};
};

TEST_P(LinkRandomTest, EveryAcceptedFrameCompletesOnce) {
  Rng.seed(GetParam());
  ASSERT_EQ(NetServiceChildCreate(World->NicB->Handle(), World->Agent,
                                  &kEfiArpServiceBindingProtocolGuid, &PeerChild),
            EFI_SUCCESS);
  EFI_ARP_PROTOCOL *PeerArp = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(PeerChild, &kEfiArpProtocolGuid, (VOID **)&PeerArp), EFI_SUCCESS);
  EFI_ARP_CONFIG_DATA Config{};
  Config.SwAddressType = IP4_ETHER_PROTO;
  Config.SwAddressLength = 4;
  Config.StationAddress = &PeerAddress;
  ASSERT_EQ(PeerArp->Configure(PeerArp, &Config), EFI_SUCCESS);
  ASSERT_EQ(Ip4LinkConfigure(Interface, Ip("10.0.0.1"), Mask(24)), EFI_SUCCESS);

  // Receive completions (Id -1) give their frame back and post again; frame completions are
  // counted and now and then run a step of their own.
  int Depth = 0;
  Log.Then = [&](const LinkCall &Call) {
    if (Call.Id < 0) {
      if (Call.Packet != nullptr) {
        NetPacketFree(Call.Packet);
      }
      if (Call.Status != EFI_ABORTED) {
        Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(-1));
      }
      return;
    }
    Frames[Call.Id].Completions++;
    EXPECT_TRUE(Call.Status == EFI_SUCCESS || Call.Status == EFI_ABORTED ||
                Call.Status == EFI_NO_MAPPING)
        << "frame " << Call.Id << " status " << Call.Status;
    EXPECT_EQ(Call.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    if (Depth < 3 && Pick(0, 3) == 0) {
      Depth++;
      Step(true);
      Depth--;
    }
  };
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(-1)), EFI_SUCCESS);

  for (int I = 0; I < 300; I++) {
    Step(false);
  }
  // Long enough for ARP to answer or give up on everything still waiting.
  for (int I = 0; I < 1200; I++) {
    Model.AdvanceTimeMs(10);
  }
  NetDispatchDeferred();
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
  size_t Accepted = 0;
  for (const auto &[Id, Frame] : Frames) {
    Accepted += Frame.Accepted;
    EXPECT_EQ(Frame.Completions, Frame.Accepted ? 1 : 0) << "frame " << Id;
  }
  EXPECT_GT(Accepted, 0u);

  Log.Then = [&](const LinkCall &Call) {
    if (Call.Id >= 0) {
      Frames[Call.Id].Completions++;
    }
  };
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
  gBS->RestoreTPL(Old);
  Interface = nullptr;
  for (const auto &[Id, Frame] : Frames) {
    EXPECT_EQ(Frame.Completions, Frame.Accepted ? 1 : 0) << "frame " << Id << " after release";
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, LinkRandomTest, ::testing::Range(1u, 9u));

}  // namespace
}  // namespace ip4_link_test
