// IGMP as timelines on the in-memory hub with the service tick driven second by second: joins,
// leaves, queries and other hosts' reports go in, and the messages the service sends come out
// with the second they left at (each with TTL 1, the router-alert option and a good checksum);
// the card's multicast filter is read where it matters. Also the messages dropped as malformed,
// tshark's reading of what was sent, and the instances' arrays of joined groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "common/lib/pool.h"
#include "common/wire/igmp.h"
#include "netrune/ip4/igmp.h"
#include "service_fixture.h"
#include "tshark_check.h"

namespace ip4_service_test {
namespace {

// The MAC a group maps to (RFC 1112: 01-00-5E and the low 23 bits).
MacBytes GroupMac(UINT32 Group) {
  return {0x01,
          0x00,
          0x5E,
          static_cast<UINT8>((Group >> 16) & 0x7F),
          static_cast<UINT8>(Group >> 8),
          static_cast<UINT8>(Group)};
}

// An IGMP message as another host or a router sends it.
std::vector<UINT8> IgmpMessage(UINT8 Type, UINT8 MaxRespTime, UINT32 Group, int Checksum = -1) {
  // A negative Checksum has the right one computed, after the other fields are in place because it
  // covers them; any other value, 0 included, is written as given, which is how the drop cases
  // spoil a message.
  std::vector<UINT8> M(IGMP_MESSAGE_SIZE, 0);
  M[IGMP_TYPE_OFFSET] = Type;
  M[IGMP_MAX_RESP_TIME_OFFSET] = MaxRespTime;
  WireWrite32(&M[IGMP_GROUP_OFFSET], Group);
  if (Checksum >= 0) {
    WireWrite16(&M[IGMP_CHECKSUM_OFFSET], static_cast<UINT16>(Checksum));
  } else {
    UINT16 Sum = static_cast<UINT16>(~NetChecksumBuffer(M.data(), IGMP_MESSAGE_SIZE));
    std::memcpy(&M[IGMP_CHECKSUM_OFFSET], &Sum, 2);
  }
  return M;
}

Datagram IgmpDatagram(const std::vector<UINT8> &Message, UINT32 Destination,
                      UINT32 Source = Ip("10.0.0.254")) {
  Datagram D;
  D.Protocol = IPV4_PROTOCOL_IGMP;
  D.Ttl = 1;
  D.Source = Source;
  D.Destination = Destination;
  D.Options = {IPV4_OPTION_ROUTER_ALERT, IPV4_OPTION_ROUTER_ALERT_SIZE, 0, 0};
  D.Payload = Message;
  return D;
}

// One message the service sent, at the second it left.
struct Sent {
  int Second;
  UINT8 Type;
  std::string Group;
  std::string To;
  bool operator==(const Sent &O) const {
    return Second == O.Second && Type == O.Type && Group == O.Group && To == O.To;
  }
};

void PrintTo(const Sent &S, std::ostream *Out) {
  *Out << "{" << S.Second << "s 0x" << std::hex << int(S.Type) << std::dec << " " << S.Group
       << " to " << S.To << "}";
}

// One action of a timeline. A step uses only the fields its kind needs, and the one-letter helpers
// below fill the rest with neutral values, so that the tables read as a script.
struct Step {
  enum Kind { Join, Leave, Query, PeerReport, Tick, Filter } What;
  int Instance = 0;
  std::string Group;
  int Value = 0;  // Query: MaxRespTime; Tick: seconds; PeerReport: type
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<std::string> Groups;  // Filter: the groups whose MACs the card receives
};

Step J(int Instance, const char *Group) {
  return {Step::Join, Instance, Group, 0, EFI_SUCCESS, {}};
}
Step L(int Instance, const char *Group, EFI_STATUS Status = EFI_SUCCESS) {
  return {Step::Leave, Instance, Group, 0, Status, {}};
}
// MaxRespTime is in tenths of a second: 100 allows ten seconds, 5 half a second. 0 marks a
// version-1 query, which the service answers as if ten seconds had been allowed. Without a group
// it is a general query.
Step Q(int MaxRespTime, const char *Group = "0.0.0.0") {
  return {Step::Query, 0, Group, MaxRespTime, EFI_SUCCESS, {}};
}
Step R(const char *Group, int Type = IGMP_TYPE_V2_MEMBERSHIP_REPORT) {
  return {Step::PeerReport, 0, Group, Type, EFI_SUCCESS, {}};
}
Step T(int Seconds) {
  return {Step::Tick, 0, "", Seconds, EFI_SUCCESS, {}};
}
Step F(std::vector<std::string> Groups) {
  return {Step::Filter, 0, "", 0, EFI_SUCCESS, std::move(Groups)};
}

const UINT8 V2 = IGMP_TYPE_V2_MEMBERSHIP_REPORT;
const UINT8 V1 = IGMP_TYPE_V1_MEMBERSHIP_REPORT;
const UINT8 Leave = IGMP_TYPE_LEAVE_GROUP;

struct Timeline {
  const char *Name;
  std::vector<Step> Steps;
  std::vector<Sent> Wire;
};

void PrintTo(const Timeline &T, std::ostream *Out) {
  *Out << T.Name;
}

// The service's IGMP time moves only through Tick. Second counts those calls, Seen marks how far
// the hub's frames have been read, and Wire_ gathers the messages that Run collects after its
// steps, ready to be compared as one list.
class IgmpTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Ip4IgmpStart(IpSb()), EFI_SUCCESS);
    for (int I = 0; I < 2; I++) {
      Instances[I] = Service->AddInstance(DefaultConfig(IPV4_PROTOCOL_UDP));
      ASSERT_NE(Instances[I], nullptr);
    }
  }
  // Completes what was handed to the card.
  void Flush() {
    Service->World->Mnp->Poll(Service->World->Mnp);
    NetDispatchDeferred();
  }
  void Tick() {
    {
      TplGuard Guard(TPL_CALLBACK);
      Ip4IgmpTick(IpSb());
    }
    Flush();
    // Raised before Collect runs, so a message sent during the tenth tick is stamped 10.
    Second++;
  }
  // The IGMP messages sent since the last call, checked as every one must be, at this second.
  std::vector<Sent> Collect() {
    std::vector<Sent> Out;
    for (const SentDatagram &D : SentDatagrams(*Service->World->Hub, ip4_link_test::kMacA, Seen)) {
      if (D.Protocol() != IPV4_PROTOCOL_IGMP) {
        continue;
      }
      EXPECT_EQ(D.Ttl(), 1);
      EXPECT_EQ(D.Options(), (std::vector<UINT8>{0x94, 0x04, 0x00, 0x00})) << "router alert";
      EXPECT_EQ(IpText(D.Source()), "10.0.0.1");
      EXPECT_EQ(D.Destination, GroupMac(D.Destination4()));
      EXPECT_EQ(D.Fragment(), 0);
      EXPECT_EQ(D.Payload.size(), IGMP_MESSAGE_SIZE);
      // EXPECT does not stop the test, so a short payload is skipped here before the fixed offsets
      // are read from it.
      if (D.Payload.size() < IGMP_MESSAGE_SIZE) {
        continue;
      }
      EXPECT_EQ(static_cast<UINT16>(~NetChecksumBuffer(D.Payload.data(), IGMP_MESSAGE_SIZE)), 0);
      EXPECT_EQ(D.Payload[IGMP_MAX_RESP_TIME_OFFSET], 0);
      Out.push_back({Second, D.Payload[IGMP_TYPE_OFFSET],
                     IpText(WireRead32(&D.Payload[IGMP_GROUP_OFFSET])), IpText(D.Destination4())});
    }
    // Counts all frames on the hub, not just the messages kept above, because the index given to
    // SentDatagrams runs over the carried frames. The next call then starts behind them and
    // reports no message twice.
    Seen = Service->World->Hub->Carried().size();
    return Out;
  }
  // The groups whose MACs the card's multicast filter holds.
  std::vector<MacBytes> FilterMacs() {
    EFI_SIMPLE_NETWORK_MODE &Mode = Service->World->NicA->Mode();
    std::vector<MacBytes> Out;
    // Only the first MCastFilterCount entries are in use, and of each address field the first six
    // bytes are the Ethernet MAC. Sorting makes the result independent of the order in which
    // groups were joined.
    for (UINT32 I = 0; I < Mode.MCastFilterCount; I++) {
      MacBytes Mac;
      std::memcpy(Mac.data(), Mode.MCastFilter[I].Addr, 6);
      Out.push_back(Mac);
    }
    std::sort(Out.begin(), Out.end());
    return Out;
  }
  // Join, leave, query and peer report break out to the flush and collection at the end, so what
  // they cause is stamped with the current second. Tick collects after each second by itself, as
  // one collection at the end would stamp all its messages with the last second. Filter sends
  // nothing and only looks.
  void Run(const Step &S) {
    switch (S.What) {
      case Step::Join:
      case Step::Leave: {
        TplGuard Guard(TPL_CALLBACK);
        EFI_STATUS Status = S.What == Step::Join
                                ? Ip4IgmpJoin(Instances[S.Instance], Ip(S.Group.c_str()))
                                : Ip4IgmpLeave(Instances[S.Instance], Ip(S.Group.c_str()));
        EXPECT_EQ(Status, S.Status) << (S.What == Step::Join ? "join " : "leave ") << S.Group;
        break;
      }
      case Step::Query: {
        UINT32 Group = Ip(S.Group.c_str());
        UINT32 To = Group == 0 ? IGMP_ALL_SYSTEMS_GROUP : Group;
        Service->Receive(
            IgmpDatagram(
                IgmpMessage(IGMP_TYPE_MEMBERSHIP_QUERY, static_cast<UINT8>(S.Value), Group), To),
            GroupMac(To));
        break;
      }
      case Step::PeerReport: {
        UINT32 Group = Ip(S.Group.c_str());
        Service->Receive(
            IgmpDatagram(IgmpMessage(static_cast<UINT8>(S.Value), 0, Group), Group, Ip("10.0.0.7")),
            GroupMac(Group));
        break;
      }
      case Step::Tick:
        for (int I = 0; I < S.Value; I++) {
          Tick();
          Wire_ = Append(Wire_, Collect());
        }
        return;
      case Step::Filter: {
        std::vector<MacBytes> Expected;
        for (const std::string &G : S.Groups) {
          Expected.push_back(GroupMac(Ip(G.c_str())));
        }
        std::sort(Expected.begin(), Expected.end());
        // Groups that share a MAC take one filter entry, so duplicates are removed from the
        // expectation.
        Expected.erase(std::unique(Expected.begin(), Expected.end()), Expected.end());
        EXPECT_EQ(FilterMacs(), Expected) << "multicast filter at second " << Second;
        return;
      }
    }
    Flush();
    Wire_ = Append(Wire_, Collect());
  }
  static std::vector<Sent> Append(std::vector<Sent> A, const std::vector<Sent> &B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  }

  IP4_PROTOCOL_INSTANCE *Instances[2] = {};
  int Second = 0;
  size_t Seen = 0;
  std::vector<Sent> Wire_;
};

class IgmpTimelineTest : public IgmpTest, public ::testing::WithParamInterface<Timeline> {};

// The whole list must match, so an extra message, a missing one or one in the wrong second fails
// alike. No drop may be counted either, since the messages in the timelines are well formed.
TEST_P(IgmpTimelineTest, SendsWhatTheTimelineCallsFor) {
  for (const Step &S : GetParam().Steps) {
    Run(S);
  }
  EXPECT_EQ(Wire_, GetParam().Wire);
  EXPECT_EQ(Service->AllDrops(), 0u);
  EXPECT_TRUE(IsListEmpty(&Service->Primary->SentFrames)) << "every message completed";
}

#define G1 "239.1.1.1"
#define G1_SAME_MAC "239.129.1.1"
#define G2 "239.2.2.2"
#define ALL "224.0.0.1"
#define ROUTERS "224.0.0.2"

// A join reports at once and repeats ten seconds later. A query's answer comes when its time is
// up, rounded up to a tick: 100 at second 10 gives 20, 5 gives 11. A pending report only moves
// forward: due at 10, it ignores a query at 7 allowing ten seconds, but one allowing a single
// second brings it to 8. After another host's report the leave is silent. The version-1 window
// opened at second 10 lasts 400 seconds: at 409 a join still reports in version 1, at 410 leaves
// are sent again.
INSTANTIATE_TEST_SUITE_P(
    Timelines, IgmpTimelineTest,
    ::testing::Values(
        Timeline{
            "TwoJoinsOneReportThenTheRepeat",
            {J(0, G1), J(1, G1), F({ALL, G1}), T(10), L(0, G1), F({ALL, G1}), L(1, G1), F({ALL})},
            {{0, V2, G1, G1}, {10, V2, G1, G1}, {10, Leave, G1, ROUTERS}}},
        Timeline{"LeaveBeforeTheRepeatCancelsIt",
                 {J(0, G1), T(3), L(0, G1), T(10)},
                 {{0, V2, G1, G1}, {3, Leave, G1, ROUTERS}}},
        Timeline{"LeaveOfAGroupNotJoined", {L(0, G1, EFI_NOT_FOUND), T(12)}, {}},
        Timeline{"GeneralQueryOfTenSeconds",
                 {J(0, G1), T(10), Q(100), T(9), T(1), T(15)},
                 {{0, V2, G1, G1}, {10, V2, G1, G1}, {20, V2, G1, G1}, {20, V2, ALL, ALL}}},
        Timeline{"GeneralQueryOfHalfASecondAnswersAtTheNextTick",
                 {J(0, G1), T(10), Q(5), T(1), T(15)},
                 {{0, V2, G1, G1}, {10, V2, G1, G1}, {11, V2, G1, G1}, {11, V2, ALL, ALL}}},
        Timeline{"QueryAskingLaterLeavesThePendingReport",
                 {J(0, G1), T(7), Q(100, G1), T(3), T(15)},
                 {{0, V2, G1, G1}, {10, V2, G1, G1}}},
        Timeline{"QueryAskingSoonerBringsItForward",
                 {J(0, G1), T(7), Q(10, G1), T(1), T(15)},
                 {{0, V2, G1, G1}, {8, V2, G1, G1}}},
        Timeline{"GroupQueryAsksOnlyItsGroup",
                 {J(0, G1), J(0, G2), T(10), Q(20, G2), T(5)},
                 {{0, V2, G1, G1},
                  {0, V2, G2, G2},
                  {10, V2, G2, G2},
                  {10, V2, G1, G1},
                  {12, V2, G2, G2}}},
        Timeline{"AnotherHostsReportSuppressesOursAndTheLeave",
                 {J(0, G1), R(G1), T(12), L(0, G1)},
                 {{0, V2, G1, G1}}},
        Timeline{
            "SuppressedAfterAQueryWhileAllSystemsStillAnswers",
            {J(0, G1), T(10), Q(100), T(4), R(G1, IGMP_TYPE_V1_MEMBERSHIP_REPORT), T(8), L(0, G1)},
            {{0, V2, G1, G1}, {10, V2, G1, G1}, {20, V2, ALL, ALL}}},
        Timeline{"VersionOneQueryOpensTheVersionOneWindow",
                 {J(0, G1), T(10), Q(0), T(10), L(0, G1), J(0, G2), T(389), J(0, G1), T(1),
                  L(0, G2), J(1, G1), L(0, G1), L(1, G1)},
                 {{0, V2, G1, G1},
                  {10, V2, G1, G1},
                  {20, V1, G1, G1},
                  {20, V1, ALL, ALL},
                  {20, V1, G2, G2},
                  {30, V1, G2, G2},
                  {409, V1, G1, G1},
                  {410, Leave, G2, ROUTERS},
                  {410, Leave, G1, ROUTERS}}},
        Timeline{"QueryForTheAllSystemsGroupChangesNothing",
                 {J(0, G1), T(10), Q(100, ALL), Q(5, ALL), T(20), L(0, G1)},
                 {{0, V2, G1, G1}, {10, V2, G1, G1}, {30, Leave, G1, ROUTERS}}},
        Timeline{"TwoGroupsOnOneMacKeepItInTheFilter",
                 {J(0, G1), J(1, G1_SAME_MAC), F({ALL, G1}), L(0, G1), F({ALL, G1_SAME_MAC}),
                  L(1, G1_SAME_MAC), F({ALL})},
                 {{0, V2, G1, G1},
                  {0, V2, G1_SAME_MAC, G1_SAME_MAC},
                  {0, Leave, G1, ROUTERS},
                  {0, Leave, G1_SAME_MAC, ROUTERS}}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct IgmpDropCase {
  const char *Name;
  std::vector<UINT8> Message;
  IP4_DROP_REASON Reason;
};

void PrintTo(const IgmpDropCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class IgmpDropTest : public IgmpTest, public ::testing::WithParamInterface<IgmpDropCase> {};

// A general query asking for an answer at the next tick, spoiled by each case; the pending
// state it would change must stay as it was.
TEST_P(IgmpDropTest, CountedAndActedOnNot) {
  // The join's repeat is let out first, so that a message in the twenty seconds that follow could
  // only come from the spoiled one.
  Run(J(0, G1));
  Run(T(10));
  Service->Receive(IgmpDatagram(GetParam().Message, IGMP_ALL_SYSTEMS_GROUP),
                   GroupMac(IGMP_ALL_SYSTEMS_GROUP));
  EXPECT_EQ(Service->Drops(GetParam().Reason), 1u) << Ip4DropReasonName(GetParam().Reason);
  EXPECT_EQ(Service->AllDrops(), 1u);
  Run(T(20));
  EXPECT_EQ(Wire_, (std::vector<Sent>{{0, V2, G1, G1}, {10, V2, G1, G1}})) << "nothing answered";
  // The spoiled queries carry a MaxRespTime of 0, so one taken as good would open the version-1
  // window and show here.
  EXPECT_EQ(IpSb()->IgmpState.V1RouterPresent, 0);
}

std::vector<UINT8> Spoilt(std::vector<UINT8> Message, size_t Length) {
  // The checksum is left alone: the byte cut off in SevenBytes is the zero at the end of group 0,
  // so the sum still holds and only the length is wrong.
  Message.resize(Length);
  return Message;
}

// A zero checksum field counts as wrong in IGMP, whereas ICMP takes it as left out. A leave is
// meant for routers, so to this service it is an unknown type, like the version-3 report 0x22.
INSTANTIATE_TEST_SUITE_P(
    Messages, IgmpDropTest,
    ::testing::Values(
        IgmpDropCase{"SevenBytes", Spoilt(IgmpMessage(IGMP_TYPE_MEMBERSHIP_QUERY, 0, 0), 7),
                     Ip4DropIgmpTooShort},
        IgmpDropCase{"NoBytes", {}, Ip4DropIgmpTooShort},
        IgmpDropCase{"BadChecksum", IgmpMessage(IGMP_TYPE_MEMBERSHIP_QUERY, 0, 0, 0x1234),
                     Ip4DropIgmpBadChecksum},
        IgmpDropCase{"ChecksumLeftOut", IgmpMessage(IGMP_TYPE_MEMBERSHIP_QUERY, 0, 0, 0),
                     Ip4DropIgmpBadChecksum},
        IgmpDropCase{"LeaveFromAnotherHost", IgmpMessage(IGMP_TYPE_LEAVE_GROUP, 0, Ip(G1)),
                     Ip4DropIgmpUnknownType},
        IgmpDropCase{"VersionThreeReport", IgmpMessage(0x22, 0, 0), Ip4DropIgmpUnknownType}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(IgmpTest, LongerQueryIsReadByItsFirstEightBytes) {
  Run(J(0, G1));
  Run(T(10));
  // A version-3 query: 12 bytes and more, with the checksum over all of them.
  std::vector<UINT8> Query = IgmpMessage(IGMP_TYPE_MEMBERSHIP_QUERY, 5, 0, 0);
  // The four extra bytes make 12. The checksum field was left at 0 by the call above, as it must
  // count as zero while the sum over all 12 bytes is taken.
  Query.insert(Query.end(), {0x02, 0x7D, 0x00, 0x00});
  UINT16 Sum = static_cast<UINT16>(~NetChecksumBuffer(Query.data(), 12));
  std::memcpy(&Query[IGMP_CHECKSUM_OFFSET], &Sum, 2);
  Service->Receive(IgmpDatagram(Query, IGMP_ALL_SYSTEMS_GROUP), GroupMac(IGMP_ALL_SYSTEMS_GROUP));
  Run(T(1));
  // MaxRespTime 5 is still read as half a second, so G1 and the all-systems group answer at second
  // 11, in version 2.
  EXPECT_EQ(Wire_, (std::vector<Sent>{
                       {0, V2, G1, G1}, {10, V2, G1, G1}, {11, V2, G1, G1}, {11, V2, ALL, ALL}}));
}

TEST_F(IgmpTest, TsharkReadsEveryMessageWithoutAWarning) {
  if (!ip4_tshark::Available()) {
    GTEST_SKIP() << "tshark is not installed";
  }
  // The steps draw out both versions: the query of 5 at second 0 gives three version-2 answers at
  // second 1, the version-1 query then three more at second 11. The leave of G1 falls inside the
  // version-1 window and sends nothing; 400 seconds later the window is over and the leave of G2
  // is sent.
  for (const Step &S : {J(0, G1), J(1, G2), Q(5), T(1), Q(0), T(10), L(0, G1), T(400), L(1, G2)}) {
    Run(S);
  }
  ASSERT_EQ(Wire_.size(), 9u);  // two joins, three answers in each version, one leave
  EXPECT_EQ(
      ip4_tshark::ExpectClean(PcapPath, ip4_tshark::kFromUs + " && igmp",
                              {"ip.checksum.status", "igmp.checksum.status"}, ip4_tshark::kFromUs),
      Wire_.size());
  for (const std::string &Line : ip4_tshark::FieldLines(PcapPath, ip4_tshark::kFromUs + " && igmp",
                                                        {"ip.ttl", "ip.opt.ra", "igmp.version"})) {
    EXPECT_TRUE(Line == "1\t0\t1" || Line == "1\t0\t2") << "TTL, router alert, version: " << Line;
  }
}

// The list functions leave ownership with the caller: adding allocates and copies but does not
// free the old array, and removing returns the new count without giving any memory back.
TEST(Ip4GroupList, GrowsIntoANewArrayAndShrinksInPlace) {
  FirmwareModel Model;
  UseModel(Model);
  const EFI_IPv4_ADDRESS A = {{239, 1, 1, 1}}, B = {{239, 2, 2, 2}}, C = {{224, 0, 0, 9}};
  EFI_IPv4_ADDRESS *One = Ip4GroupListAdd(nullptr, 0, &A);
  ASSERT_NE(One, nullptr);
  EFI_IPv4_ADDRESS *Two = Ip4GroupListAdd(One, 1, &B);
  ASSERT_NE(Two, nullptr);
  EFI_IPv4_ADDRESS *Three = Ip4GroupListAdd(Two, 2, &C);
  ASSERT_NE(Three, nullptr);
  EXPECT_EQ(IpText(One[0]), "239.1.1.1") << "the old array is left as it was";
  std::vector<std::string> Texts = {IpText(Three[0]), IpText(Three[1]), IpText(Three[2])};
  EXPECT_EQ(Texts, (std::vector<std::string>{"239.1.1.1", "239.2.2.2", "224.0.0.9"}));

  // Removing B from A, B, C moves C from index 2 to 1 and gives 2. An absent address leaves the
  // count as it is, and an empty list may be null.
  EXPECT_EQ(Ip4GroupListRemove(Three, 3, &B), 2u);
  EXPECT_EQ(IpText(Three[0]), "239.1.1.1");
  EXPECT_EQ(IpText(Three[1]), "224.0.0.9") << "later entries move down";
  const EFI_IPv4_ADDRESS Absent = {{239, 9, 9, 9}};
  EXPECT_EQ(Ip4GroupListRemove(Three, 2, &Absent), 2u);
  EXPECT_EQ(Ip4GroupListRemove(Three, 2, &C), 1u);
  EXPECT_EQ(Ip4GroupListRemove(Three, 1, &A), 0u);
  EXPECT_EQ(Ip4GroupListRemove(nullptr, 0, &A), 0u);

  // The next allocation fails and null comes back, while Two still belongs to the caller and is
  // freed below with the others.
  Model.Memory().FailNthAllocationFromNow(1);
  EXPECT_EQ(Ip4GroupListAdd(Two, 2, &C), nullptr) << "out of memory";
  Model.Memory().ClearFaultInjection();
  FreePool(One);
  FreePool(Two);
  FreePool(Three);
  EXPECT_EQ(Model.LeakReport(), "");
}

}  // namespace
}  // namespace ip4_service_test
