// The receive path with reassembly and delivery to two instances, and the transmit path with
// fragmentation, under the allocation-failure sweep over the real MNP, ARP and DPC drivers:
// nothing leaks, no datagram reaches an instance twice, and every datagram the transmit path
// accepted completes exactly once (a refused one never).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/transmit.h"
#include "platform/core/alloc_sweep.h"
#include "service_fixture.h"

namespace ip4_service_test {
namespace {

using ip4_link_test::LinkCall;
using ip4_link_test::LinkLog;
using ip4_link_test::LinkProbe;

// Drives the receive and transmit paths through AllocationSweep, with all state shared between its
// callbacks through gRun because they take just the model. Setup builds a world with two instances
// and, for transmit, two packets; the scenario sends traffic and reports whether everything got
// through; teardown frees it all. A scenario may return false once an allocation has failed, but
// its EXPECT checks have to hold in partial runs too.
struct SweepRun {
  std::unique_ptr<ServiceWorld> Service;
  std::vector<std::unique_ptr<Receiver>> Receivers;
  // Fragment descriptors point into these buffers. Growing the outer vector moves the inner
  // vectors but not their heap storage, so earlier pointers stay valid.
  std::vector<std::vector<UINT8>> Payloads;
  std::vector<NET_PACKET *> Packets;
  LinkLog Log;
  // Each probe is the completion context of one send, so it is held by pointer to keep its address
  // while the vector grows.
  std::vector<std::unique_ptr<LinkProbe>> Probes;
};

SweepRun *gRun = nullptr;

// The bytes belong to Payloads, so there is nothing to free when a packet lets go of them.
VOID EFIAPI NoRelease(VOID *) {}

// A failed ASSERT returns from this function alone and leaves gRun partly built, which is why the
// scenarios check it again.
void BuildRun(FirmwareModel &Model, bool Transmit) {
  gRun = new SweepRun;
  gRun->Service = std::make_unique<ServiceWorld>(Model);
  ASSERT_TRUE(gRun->Service->Ok());
  for (int I = 0; I < 2; I++) {
    IP4_PROTOCOL_INSTANCE *Instance = gRun->Service->AddInstance(DefaultConfig());
    ASSERT_NE(Instance, nullptr);
    gRun->Receivers.push_back(std::make_unique<Receiver>(Instance));
    // The receive scenario sends two datagrams, so the third token is spare: a duplicate would
    // show up in Got instead of waiting in a queue.
    gRun->Receivers.back()->Post(3);
  }
  if (Transmit) {
    for (int I = 0; I < 2; I++) {
      // 3000 bytes exceed the 1500 an Ethernet frame carries and need fragmenting; 200 fit in one
      // frame.
      gRun->Payloads.push_back(Pattern(I == 0 ? 3000 : 200, static_cast<UINT8>(I)));
      NET_PACKET_FRAGMENT Fragment = {static_cast<UINT32>(gRun->Payloads.back().size()),
                                      gRun->Payloads.back().data()};
      gRun->Packets.push_back(
          NetPacketFromFragments(&Fragment, 1, IP4_TRANSMIT_HEAD_SPACE, 0, NoRelease, nullptr));
      ASSERT_NE(gRun->Packets.back(), nullptr);
    }
  }
}

void EndRun() {
  if (gRun == nullptr) {
    return;
  }
  for (NET_PACKET *P : gRun->Packets) {
    NetPacketFree(P);
  }
  // Receivers hold instances of the service, so they go first.
  gRun->Receivers.clear();
  gRun->Service.reset();
  delete gRun;
  gRun = nullptr;
}

TEST(DatapathSweepTest, ReceiveWithReassemblyAndDeliveryUnderEveryAllocationFailure) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) { BuildRun(Model, false); };
  Sweep.Scenario = [](FirmwareModel &) {
    if (gRun == nullptr || gRun->Service == nullptr || !gRun->Service->Ok()) {
      return false;
    }
    Datagram Whole;
    Whole.Payload = Pattern(48, 1);
    std::vector<Datagram> Pieces = Fragments(Whole, 16);
    // 48 bytes in pieces of 16 give three fragments. The last arrives first and the middle one
    // closes the gap.
    for (size_t I : {2u, 0u, 1u}) {
      gRun->Service->Receive(Pieces[I]);
    }
    Datagram Single;
    Single.Identification = 9;
    Single.Payload = Pattern(30, 2);
    gRun->Service->Receive(Single);
    bool All = true;
    for (auto &R : gRun->Receivers) {
      EXPECT_LE(R->Got.size(), 2u) << "no datagram twice";
      for (const Delivered &D : R->Got) {
        EXPECT_TRUE(D.Data == Whole.Payload || D.Data == Single.Payload);
      }
      // Two equal entries would mean one datagram came twice and the other was lost, which the
      // size check alone would miss.
      if (R->Got.size() == 2) {
        EXPECT_NE(R->Got[0].Data, R->Got[1].Data);
      }
      All = All && R->Got.size() == 2;
    }
    return All;
  };
  Sweep.Teardown = [](FirmwareModel &) { EndRun(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // Guards against a sweep that passes because hardly any allocation was made to fail.
  EXPECT_GT(Result.FailurePointsTried, 10u);
}

TEST(DatapathSweepTest, FragmentedTransmitCompletesOnceUnderEveryAllocationFailure) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) { BuildRun(Model, true); };
  Sweep.Scenario = [](FirmwareModel &Model) {
    if (gRun == nullptr || gRun->Service == nullptr || !gRun->Service->Ok()) {
      return false;
    }
    std::map<int, bool> Accepted;
    for (int I = 0; I < 2; I++) {
      gRun->Probes.push_back(std::make_unique<LinkProbe>(LinkProbe{&gRun->Log, I}));
      EFI_IP4_HEADER Header{};
      Header.Protocol = 253;
      Header.TimeToLive = 64;
      // A broadcast address maps straight to the broadcast MAC, so the send does not wait for an
      // ARP reply.
      Ip4HeaderSetDestination(&Header, Ip("10.0.0.255"));
      // The guard ends with each loop pass, so time advances below at the original TPL.
      TplGuard Guard(TPL_CALLBACK);
      EFI_STATUS Status =
          Ip4SendDatagram(gRun->Service->IpSb.get(), nullptr, gRun->Packets[I], &Header, nullptr, 0,
                          0, ip4_link_test::RecordLinkCall, gRun->Probes.back().get());
      Accepted[I] = Status == EFI_SUCCESS;
    }
    Model.AdvanceTimeMs(20);
    NetDispatchDeferred();
    std::map<int, int> Calls;
    bool AllSent = Accepted[0] && Accepted[1];
    for (const LinkCall &Call : gRun->Log.Calls) {
      Calls[Call.Id]++;
      EXPECT_EQ(Call.Packet, gRun->Packets[Call.Id]);
      AllSent = AllSent && Call.Status == EFI_SUCCESS;
    }
    // Looping over the ids instead of the log also catches an accepted datagram that never
    // completed: Calls[I] is then 0.
    for (int I = 0; I < 2; I++) {
      EXPECT_EQ(Calls[I], Accepted[I] ? 1 : 0) << "datagram " << I;
    }
    EXPECT_TRUE(IsListEmpty(&gRun->Service->Primary->SentFrames));
    return AllSent;
  };
  Sweep.Teardown = [](FirmwareModel &) { EndRun(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 3u);
}

}  // namespace
}  // namespace ip4_service_test
