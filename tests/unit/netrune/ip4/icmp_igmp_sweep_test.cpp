// ICMP and IGMP under the allocation-failure sweep over the real MNP, ARP and DPC drivers: an
// echo request (fragmented, so that reassembly, the copy and the fragmented reply all allocate)
// is answered whole or not at all, and a join, its repeat and the leave either succeed or leave
// no group record and no MAC in the filter; nothing leaks either way.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/wire/icmp.h"
#include "common/wire/igmp.h"
#include "platform/core/alloc_sweep.h"
#include "service_fixture.h"

namespace ip4_service_test {
namespace {

struct SweepRun {
  std::unique_ptr<ServiceWorld> Service;
  std::unique_ptr<ArpPeer> Peer;
  IP4_PROTOCOL_INSTANCE *Instance = nullptr;
};

SweepRun *gRun = nullptr;

void BuildRun(FirmwareModel &Model) {
  gRun = new SweepRun;
  gRun->Service = std::make_unique<ServiceWorld>(Model);
  ASSERT_TRUE(gRun->Service->Ok());
  gRun->Peer =
      std::make_unique<ArpPeer>(*gRun->Service->World, *gRun->Service->World->NicB, Ip("10.0.0.2"));
  ASSERT_TRUE(gRun->Peer->Ok());
  gRun->Instance = gRun->Service->AddInstance(DefaultConfig(IPV4_PROTOCOL_UDP));
  ASSERT_NE(gRun->Instance, nullptr);
  TplGuard Guard(TPL_CALLBACK);
  ASSERT_EQ(Ip4IgmpStart(gRun->Service->IpSb.get()), EFI_SUCCESS);
}

void EndRun() {
  if (gRun == nullptr) {
    return;
  }
  gRun->Peer.reset();
  gRun->Service.reset();
  delete gRun;
  gRun = nullptr;
}

// Long enough for ARP to give up after its retries when a request could not be sent.
void Settle(FirmwareModel &Model) {
  for (int Step = 0; Step < 400; Step++) {
    Model.AdvanceTimeMs(10);
  }
  NetDispatchDeferred();
}

bool Ready() {
  return gRun != nullptr && gRun->Service != nullptr && gRun->Service->Ok() &&
         gRun->Instance != nullptr;
}

TEST(IcmpIgmpSweepTest, FragmentedEchoIsAnsweredWholeOrNotAtAll) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) { BuildRun(Model); };
  Sweep.Scenario = [](FirmwareModel &Model) {
    if (!Ready()) {
      return false;
    }
    Datagram Request;
    Request.Protocol = IPV4_PROTOCOL_ICMP;
    Request.Payload = IcmpMessage(ICMP_TYPE_ECHO_REQUEST, 0, 0x00420001, Pattern(2000, 7));
    for (const Datagram &Piece : Fragments(Request, 1480)) {
      gRun->Service->Receive(Piece);
    }
    Settle(Model);
    size_t Pieces = 0;
    for (const SentDatagram &D : SentDatagrams(*gRun->Service->World->Hub, ip4_link_test::kMacA)) {
      Pieces += D.Protocol() == IPV4_PROTOCOL_ICMP ? 1 : 0;
    }
    EXPECT_TRUE(IsListEmpty(&gRun->Service->Primary->SentFrames));
    EXPECT_TRUE(IsListEmpty(&gRun->Service->Primary->ArpQues));
    // A refused piece withdraws the ones before it only while they wait for ARP; once on the
    // wire they stay, so a broken reply shows as fewer pieces than two.
    EXPECT_LE(Pieces, 2u);
    return Pieces == 2;
  };
  Sweep.Teardown = [](FirmwareModel &) { EndRun(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 5u);
}

TEST(IcmpIgmpSweepTest, JoinRepeatAndLeaveLeaveNoHalfMadeGroup) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) { BuildRun(Model); };
  Sweep.Scenario = [](FirmwareModel &) {
    if (!Ready()) {
      return false;
    }
    IP4_SERVICE_BLOCK *IpSb = gRun->Service->IpSb.get();
    EFI_SIMPLE_NETWORK_MODE &Mode = gRun->Service->World->NicA->Mode();
    EFI_STATUS Joined;
    {
      TplGuard Guard(TPL_CALLBACK);
      Joined = Ip4IgmpJoin(gRun->Instance, Ip("239.1.1.1"));
    }
    if (EFI_ERROR(Joined)) {
      EXPECT_EQ(Ip4IgmpFindGroup(&IpSb->IgmpState, Ip("239.1.1.1")), nullptr);
      EXPECT_EQ(Mode.MCastFilterCount, 1u) << "only the all-systems group";
      return false;
    }
    for (int Second = 0; Second < 10; Second++) {
      TplGuard Guard(TPL_CALLBACK);
      Ip4IgmpTick(IpSb);
    }
    gRun->Service->World->Mnp->Poll(gRun->Service->World->Mnp);
    NetDispatchDeferred();
    EFI_STATUS Left;
    {
      TplGuard Guard(TPL_CALLBACK);
      Left = Ip4IgmpLeave(gRun->Instance, Ip("239.1.1.1"));
    }
    gRun->Service->World->Mnp->Poll(gRun->Service->World->Mnp);
    NetDispatchDeferred();
    EXPECT_EQ(Left, EFI_SUCCESS) << "a leave needs no memory of its own to succeed";
    EXPECT_EQ(Ip4IgmpFindGroup(&IpSb->IgmpState, Ip("239.1.1.1")), nullptr);
    EXPECT_TRUE(IsListEmpty(&gRun->Service->Primary->SentFrames));
    size_t Messages = 0;
    for (const SentDatagram &D : SentDatagrams(*gRun->Service->World->Hub, ip4_link_test::kMacA)) {
      Messages += D.Protocol() == IPV4_PROTOCOL_IGMP ? 1 : 0;
    }
    return Messages == 3;  // the report, its repeat and the leave
  };
  Sweep.Teardown = [](FirmwareModel &) { EndRun(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 3u);
}

}  // namespace
}  // namespace ip4_service_test
