// The receive checks through frames on the in-memory hub: each bad field of a crafted datagram
// is dropped and counted under its reason, its frame goes back to the managed network and the
// receive request is posted again; link padding is trimmed and a zero checksum is accepted.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "netrune/ip4/drop_counters.h"
#include "service_fixture.h"

namespace ip4_service_test {
namespace {

// A case starts from a 100-byte datagram that the receive path would accept and changes just what
// it is about, so a drop can be put down to that one change.
struct CheckCase {
  const char *Name;
  // Runs after the payload is set, so a case may replace the payload too; the test later compares
  // with the datagram as Spoil left it.
  std::function<void(Datagram &)> Spoil;
  bool Delivered;
  IP4_DROP_REASON Reason;  // when not delivered
};

void PrintTo(const CheckCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class ReceiveCheckTest : public ServiceTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ReceiveCheckTest, DropsEachBadFieldAndPostsTheNextReceive) {
  Receiver &App = AddReceiver(DefaultConfig());
  Datagram D;
  D.Payload = Pattern(100, 3);
  GetParam().Spoil(D);
  Service->Receive(D);

  // Fatal on purpose: the checks below index Got[0], which does not exist when nothing was
  // delivered.
  ASSERT_EQ(App.Got.size(), GetParam().Delivered ? 1u : 0u);
  if (GetParam().Delivered) {
    EXPECT_EQ(App.Got[0].Status, EFI_SUCCESS);
    EXPECT_EQ(App.Got[0].Data, D.Payload) << "link padding trimmed, nothing else";
    EXPECT_EQ(App.Got[0].Options, D.Options);
    EXPECT_EQ(Service->AllDrops(), 0u);
  } else {
    EXPECT_EQ(Service->Drops(GetParam().Reason), 1u) << Ip4DropReasonName(GetParam().Reason);
    // Together with the line above, this shows that the drop was counted once and under no second
    // reason.
    EXPECT_EQ(Service->AllDrops(), 1u);
  }
  EXPECT_NE(Service->Primary->PendingReceive, nullptr) << "the receive request is posted again";
  EXPECT_TRUE(IsListEmpty(&Service->IpSb->Reassembly.Incomplete));

  // The service goes on receiving after the drop.
  Datagram Good;
  // A different length and pattern from the first datagram, so a late delivery of the spoiled one
  // could not pass for this one.
  Good.Payload = Pattern(40, 9);
  Service->Receive(Good);
  ASSERT_EQ(App.Got.size(), GetParam().Delivered ? 2u : 1u);
  EXPECT_EQ(App.Got.back().Data, Good.Payload);
}

// Delivered cases name Ip4DropNoData as a filler, since Reason is not read for them. In the
// source-route cases the third option byte is the pointer: 8 lies past the 7-byte option, so the
// route is used up and the datagram is at its final destination, while 4 still points at an
// address to visit.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReceiveCheckTest,
    ::testing::Values(
        CheckCase{"Good", [](Datagram &) {}, true, Ip4DropNoData},
        CheckCase{"PaddedByTheLink",  // a 28-byte datagram in a 60-byte frame
                  [](Datagram &D) { D.Payload = Pattern(8, 1); }, true, Ip4DropNoData},
        CheckCase{"ChecksumZero", [](Datagram &D) { D.Checksum = 0; }, true, Ip4DropNoData},
        CheckCase{
            "CompletedSourceRoute",
            [](Datagram &D) { D.Options = {IPV4_OPTION_LOOSE_SOURCE_ROUTE, 7, 8, 10, 0, 0, 9, 0}; },
            true, Ip4DropNoData},
        CheckCase{"BadChecksum", [](Datagram &D) { D.Checksum = 0x1234; }, false,
                  Ip4DropBadChecksum},
        CheckCase{"Version6", [](Datagram &D) { D.Version = 6; }, false, Ip4DropBadVersion},
        CheckCase{"HeaderOf16Bytes", [](Datagram &D) { D.HeaderWords = 4; }, false,
                  Ip4DropBadHeaderLength},
        CheckCase{"HeaderLongerThanTheFrame",
                  [](Datagram &D) {
                    // Fifteen header words claim 60 bytes, but the datagram has 28 and the padded
                    // frame carries 46 behind its 14-byte Ethernet header, so the claimed header
                    // would run past the data.
                    D.Payload = Pattern(8, 1);
                    D.HeaderWords = 15;
                    D.TotalLength = 28;
                  },
                  false, Ip4DropBadLength},
        CheckCase{"TotalLengthBelowHeader", [](Datagram &D) { D.TotalLength = 16; }, false,
                  Ip4DropBadLength},
        CheckCase{"TotalLengthBeyondFrame", [](Datagram &D) { D.TotalLength = 200; }, false,
                  Ip4DropBadLength},
        CheckCase{"NotForThisHost", [](Datagram &D) { D.Destination = Ip("10.0.0.9"); }, false,
                  Ip4DropNotForUs},
        CheckCase{"EndsBeyond65535",
                  [](Datagram &D) {
                    D.Payload = Pattern(24, 1);
                    // The offset counts units of 8 bytes: 8190 * 8 = 65520, and 24 more bytes end
                    // at 65544, past the 65535 an IPv4 datagram can have. No flag bit is set, so
                    // this is a last fragment.
                    D.Fragmentation = 8190;  // 65520 + 24
                  },
                  false, Ip4DropBeyondMaximum},
        CheckCase{
            "SourceRouteNotCompleted",
            [](Datagram &D) { D.Options = {IPV4_OPTION_LOOSE_SOURCE_ROUTE, 7, 4, 10, 0, 0, 9, 0}; },
            false, Ip4DropBadOptions},
        CheckCase{"OptionLengthPastTheHeader",
                  [](Datagram &D) {
                    // The option claims 9 bytes where the header has 4 for options.
                    D.Options = {IPV4_OPTION_SECURITY, 9, 0, 0};
                  },
                  false, Ip4DropBadOptions},
        CheckCase{"FragmentWithDontFragment",
                  [](Datagram &D) {
                    // The payload is still 100 bytes, which is no multiple of 8 either. Expecting
                    // the don't-fragment reason therefore also fixes the order of the two checks.
                    D.Fragmentation = IPV4_FLAG_DONT_FRAGMENT | IPV4_FLAG_MORE_FRAGMENTS;
                  },
                  false, Ip4DropFragmentDontFragment},
        CheckCase{"MiddleFragmentNotMultipleOf8",
                  [](Datagram &D) {
                    // With MF set and offset 1 this piece covers bytes 8 to 18, and the next one
                    // could not start at 18 because offsets count in eights.
                    D.Payload = Pattern(10, 1);
                    D.Fragmentation = IPV4_FLAG_MORE_FRAGMENTS | 1;
                  },
                  false, Ip4DropFragmentBadLength}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// What no card can carry: no data at all, and fewer bytes than a header, handed in as the link
// would hand them.
TEST_F(ReceiveCheckTest, FrameWithoutDataOrTooShortForAHeaderIsDropped) {
  Receiver &App = AddReceiver(DefaultConfig());
  // Takes back the request the link holds, so that the handler can be called by hand; the pending
  // request seen afterwards must then come from the handler itself.
  Ip4LinkStopReceive(Service->Primary);
  NetDispatchDeferred();
  {
    TplGuard Guard(TPL_CALLBACK);
    // The status is success, so the missing packet is what gets counted and not a link error.
    Ip4ReceiveFrame(nullptr, nullptr, EFI_SUCCESS, 0, IpSb());
  }
  EXPECT_EQ(Service->Drops(Ip4DropNoData), 1u);
  EXPECT_NE(Service->Primary->PendingReceive, nullptr);

  std::vector<UINT8> Short = Datagram{}.Bytes();
  // Twelve bytes are fewer than the 20 of the smallest IPv4 header, so not even the fixed fields
  // can be read.
  Short.resize(12);
  NET_PACKET *Packet = ip4_link_test::PacketOver(Short, {12});
  ASSERT_NE(Packet, nullptr);
  {
    TplGuard Guard(TPL_CALLBACK);
    Ip4ReceiveFrame(nullptr, Packet, EFI_SUCCESS, 0, IpSb());
  }
  EXPECT_EQ(Service->Drops(Ip4DropShortHeader), 1u);
  EXPECT_TRUE(App.Got.empty());
}

TEST_F(ReceiveCheckTest, LinkErrorEndsReceivingUntilRestarted) {
  Receiver &App = AddReceiver(DefaultConfig());
  Ip4LinkStopReceive(Service->Primary);  // completes with the MNP's cancellation status
  NetDispatchDeferred();
  EXPECT_EQ(Service->Primary->PendingReceive, nullptr) << "not posted after an error";
  Datagram D;
  D.Payload = Pattern(20, 1);
  // Sent while no receive request is posted, so it cannot reach the receiver yet.
  Service->Receive(D);
  EXPECT_TRUE(App.Got.empty());
  // Restarting takes the same handler and context as before; the receiver itself was left alone
  // and needs no new setup.
  ASSERT_EQ(Ip4LinkStartReceive(Service->Primary, nullptr, Ip4ReceiveFrame, IpSb()), EFI_SUCCESS);
  Service->Receive(D);
  EXPECT_EQ(App.Got.size(), 2u) << "the frame the MNP kept meanwhile, then the new one";
}

}  // namespace
}  // namespace ip4_service_test
