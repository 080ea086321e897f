// The per-datagram records of the IPv4 core (receive and send requests with their events,
// receive wraps, reassembly entries, packet records) come back from their caches: once a kind
// of traffic has passed, passing it again takes no record from the pool; the cached events are
// closed when the caches are given back; and a recycle event signalled twice changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/wire/icmp.h"
#include "service_fixture.h"

namespace ip4_service_test {
namespace {

// The routines that take the per-datagram records from the pool when their cache is empty.
const char *const kRecordAllocators[] = {"NewReceiveRequest", "NewSendRequest", "NewReceiveWrap",
                                         "NetPacketRecordAllocate", "Ip4ReassemblyAdd"};

class RecordReuseTest : public ServiceTest {
 protected:
  void TearDown() override {
    Model.Memory().ClearCallerFailures();
    Peers.clear();
    ServiceTest::TearDown();
  }
  void RefuseFreshRecords() {
    for (const char *Caller : kRecordAllocators) {
      Model.Memory().FailAllocationsFromCaller(Caller);
    }
  }
  // Lets ARP resolve and every send complete.
  void Settle() {
    for (int Step = 0; Step < 50; Step++) {
      Model.AdvanceTimeMs(10);
    }
    NetDispatchDeferred();
  }
  std::vector<SentDatagram> Sent() const {
    return SentDatagrams(*Service->World->Hub, ip4_link_test::kMacA);
  }
  std::vector<std::unique_ptr<ArpPeer>> Peers;  // go before the service
};

// One round of traffic; returns whether it did its whole work (checked by the round itself).
struct ReuseCase {
  const char *Name;
  std::function<void(RecordReuseTest &)> Prepare;
  std::function<bool(RecordReuseTest &)> Round;
};

void PrintTo(const ReuseCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class RecordReuseCaseTest : public RecordReuseTest,
                            public ::testing::WithParamInterface<ReuseCase> {
 public:
  using RecordReuseTest::AddReceiver;
  using RecordReuseTest::Peers;
  using RecordReuseTest::Receivers;
  using RecordReuseTest::Sent;
  using RecordReuseTest::Service;
  using RecordReuseTest::Settle;
};

// Every receiver got one more datagram carrying Payload; all of them are recycled.
bool EachGotAndRecycled(std::vector<std::unique_ptr<Receiver>> &Receivers, size_t Before,
                        const std::vector<UINT8> &Payload) {
  bool Ok = !Receivers.empty();
  for (auto &R : Receivers) {
    Ok = Ok && R->Got.size() == Before + 1 && R->Got.back().Data == Payload;
    R->RecycleAll();
    R->Post(1);
  }
  return Ok;
}

Datagram Payload(size_t Length, UINT16 Id) {
  Datagram D;
  D.Identification = Id;
  D.Payload = Pattern(Length, 7);
  return D;
}

TEST_P(RecordReuseCaseTest, ASecondRoundTakesNoRecordFromThePool) {
  const ReuseCase &Case = GetParam();
  Case.Prepare(*this);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Case.Round(*this)) << "the first round, which fills the caches";
  RefuseFreshRecords();
  for (int Round = 0; Round < 3; Round++) {
    EXPECT_TRUE(Case.Round(*this)) << "round " << Round << " with fresh records refused";
  }
  EXPECT_EQ(Model.Memory().InjectedFailureCount(), 0u) << "no record was asked of the pool";
}

// Instances receivers, then rounds of a datagram of Length bytes (in fragments of FragmentSize
// bytes when that is not 0) that each of them gets and recycles.
ReuseCase Received(const char *Name, int Instances, size_t Length, size_t FragmentSize) {
  return ReuseCase{Name,
                   [Instances](RecordReuseTest &T) {
                     auto &Self = static_cast<RecordReuseCaseTest &>(T);
                     for (int I = 0; I < Instances; I++) {
                       Self.AddReceiver(DefaultConfig(), 1);
                     }
                   },
                   [Length, FragmentSize](RecordReuseTest &T) {
                     auto &Self = static_cast<RecordReuseCaseTest &>(T);
                     size_t Before = Self.Receivers[0]->Got.size();
                     Datagram D = Payload(Length, static_cast<UINT16>(Before + 1));
                     if (FragmentSize == 0) {
                       Self.Service->Receive(D);
                     } else {
                       for (const Datagram &Piece : Fragments(D, FragmentSize)) {
                         Self.Service->Receive(Piece);
                       }
                     }
                     return EachGotAndRecycled(Self.Receivers, Before, D.Payload);
                   }};
}

INSTANTIATE_TEST_SUITE_P(
    Traffic, RecordReuseCaseTest,
    ::testing::Values(Received("OneInstance", 1, 1000, 0), Received("TwoInstances", 2, 700, 0),
                      Received("ReassembledFromSixFragments", 1, 6 * 1480 - 100, 1480),
                      ReuseCase{"EchoAnsweredInTwoPieces",
                                [](RecordReuseTest &T) {
                                  auto &Self = static_cast<RecordReuseCaseTest &>(T);
                                  Self.Peers.push_back(std::make_unique<ArpPeer>(
                                      *Self.Service->World, *Self.Service->World->NicB,
                                      Ip("10.0.0.2")));
                                  ASSERT_TRUE(Self.Peers.back()->Ok());
                                },
                                [](RecordReuseTest &T) {
                                  auto &Self = static_cast<RecordReuseCaseTest &>(T);
                                  size_t Before = Self.Sent().size();
                                  Datagram D;
                                  D.Protocol = IPV4_PROTOCOL_ICMP;
                                  D.Payload = IcmpMessage(ICMP_TYPE_ECHO_REQUEST, 0, 0x00010001,
                                                          Pattern(1900, 3));
                                  for (const Datagram &Piece : Fragments(D, 1480)) {
                                    Self.Service->Receive(Piece);
                                  }
                                  Self.Settle();
                                  return Self.Sent().size() == Before + 2;
                                }}),
    [](const ::testing::TestParamInfo<ReuseCase> &Info) { return std::string(Info.param.Name); });

TEST_F(RecordReuseTest, GivingTheCachesBackClosesTheEventsTheyKept) {
  size_t EventsBefore = Model.Events().OpenEventCount();
  Receiver &R = AddReceiver(DefaultConfig(), 1);
  size_t EventsWithReceiver = Model.Events().OpenEventCount();
  Datagram D = Payload(300, 4);
  Service->Receive(D);
  ASSERT_EQ(R.Got.size(), 1u);
  R.RecycleAll();
  EXPECT_GT(Model.Events().OpenEventCount(), EventsWithReceiver)
      << "the frame's request and the wrap wait in their caches with their events";
  NetPacketReleaseCache();
  // The receive request posted for the next frame keeps its event.
  EXPECT_EQ(Model.Events().OpenEventCount(), EventsWithReceiver);
  EXPECT_GT(EventsWithReceiver, EventsBefore);

  // Nothing stale is left: the next datagram is delivered with fresh records.
  Service->Receive(D);
  R.Post(1);
  ASSERT_EQ(R.Got.size(), 2u);
  EXPECT_EQ(R.Got[1].Data, D.Payload);
}

TEST_F(RecordReuseTest, ARecycleEventSignalledTwiceChangesNothing) {
  Receiver &R = AddReceiver(DefaultConfig(), 2);
  Datagram D = Payload(200, 5);
  Service->Receive(D);
  ASSERT_EQ(R.Got.size(), 1u);
  EFI_EVENT Recycle = R.Got[0].RxData->RecycleSignal;
  R.RecycleAll();
  // The wrap (and its event) now waits in the cache; a second signal reaches it there.
  EXPECT_EQ(gBS->SignalEvent(Recycle), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&Service->Instances[0]->DeliveredQueue));

  // The cached wrap carries the next datagram as if nothing had happened.
  Datagram Next = Payload(250, 6);
  Service->Receive(Next);
  ASSERT_EQ(R.Got.size(), 2u);
  EXPECT_EQ(R.Got[1].RxData->RecycleSignal, Recycle) << "the cached wrap was reused";
  EXPECT_EQ(R.Got[1].Data, Next.Payload);
  EXPECT_FALSE(IsListEmpty(&Service->Instances[0]->DeliveredQueue));
}

TEST_F(RecordReuseTest, ADatagramTheDriverTakesBackKeepsNoEventForALateSignal) {
  Receiver &R = AddReceiver(DefaultConfig(), 2);
  IP4_PROTOCOL_INSTANCE *Instance = Service->Instances[0].get();

  // Recycled by the application, a wrap keeps its event for the next datagram (the events
  // closed are the link's own for the frame).
  Service->Receive(Payload(300, 8));
  ASSERT_EQ(R.Got.size(), 1u);
  size_t Before = Model.Events().OpenEventCount();
  R.Recycle(0);
  size_t ClosedByTheApplication = Before - Model.Events().OpenEventCount();

  // Taken back below TPL_NOTIFY without the application, as an instance reset does: the
  // application may still signal its recycle event later, so that one is closed too.
  Service->Receive(Payload(200, 7));
  ASSERT_EQ(R.Got.size(), 2u);
  Before = Model.Events().OpenEventCount();
  IP4_RECEIVE_WRAP *Wrap = BASE_CR(GetFirstNode(&Instance->DeliveredQueue), IP4_RECEIVE_WRAP, Link);
  {
    TplGuard Guard(TPL_CALLBACK);
    Ip4ReceiveWrapRecycle(Wrap->RxData.RecycleSignal, Wrap);
  }
  R.Got[1].RxData = nullptr;  // the application is left with its event only
  EXPECT_TRUE(IsListEmpty(&Instance->DeliveredQueue));
  EXPECT_EQ(Before - Model.Events().OpenEventCount(), ClosedByTheApplication + 1)
      << "the wrap's event was closed, not cached for another datagram";
}

}  // namespace
}  // namespace ip4_service_test
