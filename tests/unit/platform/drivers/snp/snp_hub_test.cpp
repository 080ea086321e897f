// The in-memory hub: delivery to every other card in port order, injected frames and observers,
// the fault rules (drop, duplicate, reorder, corrupt; by index and by predicate, with counts),
// the capture file's format, and tshark reading the capture without a malformed frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/core/snp/net_hub.h"
#include "tests/support/command_output.h"
#include "tests/unit/platform/drivers/snp/snp_frames.h"

namespace {

// Drives simulated cards joined by one hub and checks what each card receives, what observers and
// the wire log are told, and what ends up in a capture file. Test frames carry their identity as
// one repeated payload byte, so a test sends or injects numbered frames and then drains a card
// into a list of numbers to compare. Draining consumes the frames, so a second drain gives just
// what arrived since. The capture tests build a hub of their own and destroy it before they read
// the file back.
std::string TempPath(const std::string &Name) {
  // The process id keeps test processes that run at the same time apart; within one process, the
  // tests must pass different names.
  const char *Dir = std::getenv("TMPDIR");
  return std::string(Dir != nullptr ? Dir : "/tmp") + "/" + Name + "." +
         std::to_string(::getpid()) + ".pcap";
}

// The first payload byte tells the frames apart.
Frame Numbered(const MacBytes &Dest, UINT8 Number) {
  // 46 payload bytes after the 14-byte Ethernet header make a 60-byte frame, the length the
  // capture test expects in its records.
  return EthernetFrame(Dest, kMacC, 0x88B5, std::vector<UINT8>(46, Number));
}

// Takes frames until an empty one says that nothing is waiting. Byte 14 is the first after the
// Ethernet header, where Numbered puts the number.
std::vector<UINT8> ReceivedNumbers(SimulatedNic &Nic) {
  std::vector<UINT8> Numbers;
  for (Frame F = ReceiveOne(Nic); !F.empty(); F = ReceiveOne(Nic)) {
    Numbers.push_back(F[14]);
  }
  return Numbers;
}

// Members are built in declaration order: the model before the hub that uses it, then A before B,
// which makes A port 0.
class HubTest : public ::testing::Test {
 protected:
  FirmwareModel Model;
  NetHub Hub{Model};
  SimulatedNic &A = Hub.AddNic(kMacA);
  SimulatedNic &B = Hub.AddNic(kMacB);
  void SetUp() override {
    BringUp(A);
    BringUp(B);
  }
  // Transmit takes a non-const buffer, hence the copy. A header size of 0 says that the frame
  // already holds its Ethernet header, so the address and type arguments stay null. GetStatus then
  // collects the finished transmit buffer while the copy is still alive.
  void Send(SimulatedNic &From, const Frame &F) {
    Frame Copy = F;
    ASSERT_EQ(EFI_SUCCESS, From.Protocol()->Transmit(From.Protocol(), 0, Copy.size(), Copy.data(),
                                                     nullptr, nullptr, nullptr));
    VOID *TxBuf;
    From.Protocol()->GetStatus(From.Protocol(), nullptr, &TxBuf);
  }
};

TEST_F(HubTest, InjectedFramesReachEveryCardAndObserversSeeTheWire) {
  std::vector<HubFrame> Seen;
  Hub.Observe([&](const HubFrame &F) { Seen.push_back(F); });
  Hub.Inject(Numbered(kBroadcast, 1));
  Send(A, Numbered(kMacB, 2));
  // A gets just the injected broadcast, because a card's own frame is not delivered back to it. An
  // injected frame comes from no card and is reported with source port -1, but it takes an index
  // like the others.
  EXPECT_EQ((std::vector<UINT8>{1}), ReceivedNumbers(A));
  EXPECT_EQ((std::vector<UINT8>{1, 2}), ReceivedNumbers(B));
  ASSERT_EQ(2u, Seen.size());
  EXPECT_EQ(-1, Seen[0].SourcePort);
  EXPECT_EQ(0, Seen[1].SourcePort);
  EXPECT_EQ(1u, Seen[1].Index);
  EXPECT_EQ(2u, Hub.Carried().size());
}

TEST_F(HubTest, TheWireLogCanBeBoundedOrCleared) {
  Hub.SetCarriedLimit(4);
  for (UINT8 N = 0; N < 10; N++) {
    Hub.Inject(Numbered(kMacB, N));
  }
  // The limit is an upper bound: the test does not fix how many of the ten frames remain, only
  // that there are one to four and that the last is the newest. Indexes and the entered count go
  // on regardless of what the log discards.
  ASSERT_LE(Hub.Carried().size(), 4u);
  ASSERT_FALSE(Hub.Carried().empty());
  EXPECT_EQ(9u, Hub.Carried().back().Index) << "the newest frames are kept";
  EXPECT_EQ(10u, Hub.FramesEntered());
  EXPECT_EQ(10u, ReceivedNumbers(B).size()) << "the log does not change delivery";
  Hub.ClearCarried();
  EXPECT_TRUE(Hub.Carried().empty());
}

TEST_F(HubTest, AnObserverThatAnswersIsHeardAfterTheFrameItAnswers) {
  // A scripted peer answering every frame for C with a frame to its sender.
  SimulatedNic &Third = Hub.AddNic(kMacC);
  BringUp(Third);
  Hub.Observe([&](const HubFrame &F) {
    // The answer goes to A, so it fails this test when the observer hears it in turn, and the
    // exchange ends after one round. Frame 7 to C thus gives 107 to A, injected while the hub is
    // still handling frame 7; the log must nevertheless hold 7 first.
    if (std::memcmp(F.Bytes.data(), kMacC.data(), 6) == 0) {
      Hub.Inject(Numbered(kMacA, static_cast<UINT8>(F.Bytes[14] + 100)));
    }
  });
  Send(A, Numbered(kMacC, 7));
  EXPECT_EQ((std::vector<UINT8>{7}), ReceivedNumbers(Third));
  EXPECT_EQ((std::vector<UINT8>{107}), ReceivedNumbers(A));
  ASSERT_EQ(2u, Hub.Carried().size());
  EXPECT_EQ(7, Hub.Carried()[0].Bytes[14]);
}

TEST_F(HubTest, FaultRulesByIndex) {
  struct Case {
    const char *Name;
    HubFault::Action What;
    std::vector<UINT8> Expected;  // the numbers B receives of frames 0, 1, 2
  } Cases[] = {
      {"drop", HubFault::Action::Drop, {0, 2}},
      {"duplicate", HubFault::Action::Duplicate, {0, 1, 1, 2}},
      {"reorder", HubFault::Action::Reorder, {0, 2, 1}},
  };
  for (const Case &C : Cases) {
    // A new hub for each case starts the indexes at 0 again and carries over no rule, so index 1
    // is the second of the three frames each time.
    NetHub Local(Model);
    SimulatedNic &From = Local.AddNic(kMacA);
    SimulatedNic &To = Local.AddNic(kMacB);
    BringUp(From);
    BringUp(To);
    Local.AddFault(HubFault::AtIndex(C.What, 1));
    for (UINT8 N = 0; N < 3; N++) {
      Local.Inject(Numbered(kMacB, N));
    }
    EXPECT_EQ(C.Expected, ReceivedNumbers(To)) << C.Name;
    // Frames are counted as they enter, before any fault: the dropped one counts and the
    // duplicated one counts once.
    EXPECT_EQ(3u, Local.FramesEntered()) << C.Name;
  }
}

// Reorder holds a frame back until another has passed it. With no later frame to do that, it stays
// in the hub until Pump releases it.
TEST_F(HubTest, AReorderedLastFrameWaitsForPump) {
  Hub.AddFault(HubFault::AtIndex(HubFault::Action::Reorder, 0));
  Hub.Inject(Numbered(kMacB, 1));
  EXPECT_TRUE(ReceivedNumbers(B).empty());
  Hub.Pump();
  EXPECT_EQ((std::vector<UINT8>{1}), ReceivedNumbers(B));
}

TEST_F(HubTest, CorruptFlipsOneByteOnTheWire) {
  // Byte 20 lies in the payload, so the addresses stay intact and B still gets the frame. The mask
  // is XORed in: 0x03 becomes 0x0C.
  Hub.AddFault(HubFault::AtIndex(HubFault::Action::Corrupt, 0).CorruptAt(20, 0x0F));
  Hub.AddFault(HubFault::AtIndex(HubFault::Action::Corrupt, 1).CorruptAt(5000));
  Frame Sent = Numbered(kMacB, 3);
  Hub.Inject(Sent);
  Hub.Inject(Sent);
  Frame First = ReceiveOne(B);
  ASSERT_EQ(Sent.size(), First.size());
  for (size_t I = 0; I < Sent.size(); I++) {
    EXPECT_EQ(I == 20 ? (Sent[I] ^ 0x0F) : Sent[I], First[I]) << I;
  }
  EXPECT_EQ(Sent, ReceiveOne(B)) << "an offset past the end changes nothing";
  EXPECT_EQ(First, Hub.Carried()[0].Bytes) << "the wire carries the corrupted frame";
}

TEST_F(HubTest, PredicateRulesTakeTheirCountOfFrames) {
  auto ToB = [](const Frame &F) { return std::memcmp(F.data(), kMacB.data(), 6) == 0; };
  Hub.AddFault(HubFault::When(HubFault::Action::Drop, ToB, 2));
  for (UINT8 N = 0; N < 4; N++) {
    Hub.Inject(Numbered(N % 2 == 0 ? kMacB : kBroadcast, N));
  }
  Hub.Inject(Numbered(kMacB, 4));
  // Frames 0 and 2 are the first two to B; 4 comes after the rule is spent.
  EXPECT_EQ((std::vector<UINT8>{1, 3, 4}), ReceivedNumbers(B));

  // Without this the spent drop rule would still be in the list. In the next rule a count of 0
  // stands for no limit, not for no frames.
  Hub.ClearFaults();
  Hub.AddFault(HubFault::When(HubFault::Action::Duplicate, FrameIsArp, 0));
  for (UINT8 N = 0; N < 3; N++) {
    Hub.Inject(EthernetFrame(kBroadcast, kMacC, 0x0806, std::vector<UINT8>(28, N)));
  }
  EXPECT_EQ((std::vector<UINT8>{0, 0, 1, 1, 2, 2}), ReceivedNumbers(B)) << "no limit";
}

TEST(HubCapture, TheFileIsClassicPcapOfEveryFrameCarried) {
  std::string Path = TempPath("hub_capture");
  {
    FirmwareModel Model;
    NetHub Hub(Model, Path);
    SimulatedNic &B = Hub.AddNic(kMacB);
    BringUp(B);
    ASSERT_NE(nullptr, Hub.Capture());
    ASSERT_TRUE(Hub.Capture()->Ok());
    Hub.AddFault(HubFault::AtIndex(HubFault::Action::Drop, 1));
    Hub.AddFault(HubFault::AtIndex(HubFault::Action::Duplicate, 2));
    for (UINT8 N = 0; N < 3; N++) {
      // The clock moves 1.5 s before each frame, so frames 0, 1 and 2 enter at 1.5, 3.0 and 4.5 s.
      // The argument is in nanoseconds.
      Model.AdvanceTime(1500000000ull);
      Hub.Inject(Numbered(kMacB, N));
    }
    EXPECT_EQ(3u, Hub.Capture()->Records());
  }
  std::ifstream In(Path, std::ios::binary);
  std::vector<UINT8> File((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::remove(Path.c_str());
  ASSERT_GE(File.size(), 24u);
  // Copies the bytes because a field need not be aligned, and reads them in the host's byte order.
  // It checks no bounds, so callers first assert that the file reaches far enough.
  auto U32 = [&](size_t At) {
    UINT32 V;
    std::memcpy(&V, File.data() + At, 4);
    return V;
  };
  EXPECT_EQ(0xA1B2C3D4u, U32(0));
  // Two 16-bit fields are read as one word here, the major version in the low half.
  EXPECT_EQ(2u | (4u << 16), U32(4)) << "version 2.4";
  EXPECT_EQ(65535u, U32(16));
  EXPECT_EQ(1u, U32(20)) << "Ethernet";
  // Records: frame 0 at 1.5 s, the duplicated frame 2 twice at 4.5 s; frame 1 was dropped.
  size_t At = 24;
  const UINT32 Seconds[] = {1, 4, 4};
  const UINT8 Numbers[] = {0, 2, 2};
  // Each record is a 16-byte header (seconds, microseconds, captured length, original length) and
  // then the frame. With 60-byte frames that is 76 bytes, so the three records end at 24 + 3 * 76
  // = 252, which must be the whole file.
  for (int R = 0; R < 3; R++) {
    ASSERT_LE(At + 16, File.size());
    EXPECT_EQ(Seconds[R], U32(At));
    EXPECT_EQ(500000u, U32(At + 4));
    UINT32 Length = U32(At + 8);
    EXPECT_EQ(60u, Length);
    EXPECT_EQ(Length, U32(At + 12));
    ASSERT_LE(At + 16 + Length, File.size());
    EXPECT_EQ(Numbers[R], File[At + 16 + 14]);
    At += 16 + Length;
  }
  EXPECT_EQ(File.size(), At);
}

// RFC 1071 over a buffer.
UINT16 Checksum(const UINT8 *Data, size_t Size) {
  UINT32 Sum = 0;
  // Adds big-endian 16-bit words. The bound I + 1 < Size leaves an odd last byte for the step
  // below, which treats it as the high half of a word padded with zero.
  for (size_t I = 0; I + 1 < Size; I += 2) {
    Sum += (Data[I] << 8) | Data[I + 1];
  }
  if (Size % 2 != 0) {
    Sum += Data[Size - 1] << 8;
  }
  // One fold can carry again, hence the loop: 0x1FFFF gives 0x10000, which gives 1.
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<UINT16>(~Sum);
}

Frame UdpFrame(const MacBytes &Dest, const MacBytes &Src) {
  std::vector<UINT8> Ip = {0x45, 0, 0, 0, 0x12, 0x34, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  std::vector<UINT8> Udp = {0x9C, 0x41, 0x9C, 0x40, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  // The UDP length is 8 header bytes plus 5 of text, 13; setting the low byte alone is enough
  // below 256. The UDP checksum stays 0, which in IPv4 means that none was computed.
  Udp[5] = static_cast<UINT8>(Udp.size());
  UINT16 Total = static_cast<UINT16>(Ip.size() + Udp.size());
  Ip[2] = static_cast<UINT8>(Total >> 8);
  Ip[3] = static_cast<UINT8>(Total);
  // The total length, 33, must be in place and the checksum field still zero when the sum is
  // taken. The words add up to 0xAB69, so the complement 0x5496 is stored.
  UINT16 Sum = Checksum(Ip.data(), Ip.size());
  Ip[10] = static_cast<UINT8>(Sum >> 8);
  Ip[11] = static_cast<UINT8>(Sum);
  Ip.insert(Ip.end(), Udp.begin(), Udp.end());
  return EthernetFrame(Dest, Src, 0x0800, Ip);
}

// Each address is 10.0.0.x with only the last byte passed in, and just the low byte of Op is used.
// Dest is separate from Target because a request goes to the broadcast address while its target
// hardware address is still zero.
Frame ArpFrame(UINT16 Op, const MacBytes &Sender, UINT8 SenderIp, const MacBytes &Target,
               UINT8 TargetIp, const MacBytes &Dest) {
  std::vector<UINT8> Arp = {0, 1, 8, 0, 6, 4, 0, static_cast<UINT8>(Op)};
  Arp.insert(Arp.end(), Sender.begin(), Sender.end());
  Arp.insert(Arp.end(), {10, 0, 0, SenderIp});
  Arp.insert(Arp.end(), Target.begin(), Target.end());
  Arp.insert(Arp.end(), {10, 0, 0, TargetIp});
  return EthernetFrame(Dest, Sender, 0x0806, Arp);
}

TEST(HubCapture, TsharkReadsTheCaptureWithoutAMalformedFrame) {
  if (std::system("command -v tshark > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed";
  }
  std::string Path = TempPath("hub_tshark");
  {
    FirmwareModel Model;
    NetHub Hub(Model, Path);
    SimulatedNic &A = Hub.AddNic(kMacA);
    SimulatedNic &B = Hub.AddNic(kMacB);
    BringUp(A);
    BringUp(B);
    const MacBytes Zero = {};
    Frame Request = ArpFrame(1, kMacA, 1, Zero, 2, kBroadcast);
    Frame Reply = ArpFrame(2, kMacB, 2, kMacA, 1, kMacA);
    Frame Udp = UdpFrame(kMacB, kMacA);
    for (Frame *F : {&Request, &Reply, &Udp}) {
      // The reply must leave from B, whose address it carries as source; the pointer comparison
      // picks it out of the three.
      SimulatedNic &From = F == &Reply ? B : A;
      ASSERT_EQ(EFI_SUCCESS, From.Protocol()->Transmit(From.Protocol(), 0, F->size(), F->data(),
                                                       nullptr, nullptr, nullptr));
      Model.AdvanceTimeMs(10);
    }
  }
  // The shell appends the exit status to the text, so one string shows both what tshark printed
  // and whether it succeeded.
  CommandResult Read = RunCommand("tshark -r '" + Path + "' 2>&1; echo \"exit=$?\"");
  ASSERT_TRUE(Read.Started);
  const std::string &Output = Read.Output;
  std::remove(Path.c_str());
  EXPECT_NE(std::string::npos, Output.find("exit=0")) << Output;
  EXPECT_EQ(std::string::npos, Output.find("Malformed")) << Output;
  EXPECT_NE(std::string::npos, Output.find("Who has 10.0.0.2? Tell 10.0.0.1")) << Output;
  EXPECT_NE(std::string::npos, Output.find("10.0.0.2 is at 02:00:00:00:00:0b")) << Output;
  EXPECT_NE(std::string::npos, Output.find("UDP")) << Output;
}

}  // namespace
