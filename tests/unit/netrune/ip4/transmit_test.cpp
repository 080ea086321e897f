// The transmit path checked on the capture of the in-memory hub: fragmentation of 3000 bytes
// over a 1500-byte link (pieces, offsets, order on the wire, one completion), options copied
// by their copy flag, an exact fit, broadcast and multicast next hops, no route, Identification
// values, and tshark's reading of the capture (checksums good, no warning, reassembled).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/transmit.h"
#include "service_fixture.h"
#include "tests/support/command_output.h"

namespace ip4_service_test {
namespace {

using ip4_link_test::LinkCall;
using ip4_link_test::LinkLog;
using ip4_link_test::LinkProbe;
using ip4_link_test::RecordLinkCall;

// The payload vectors belong to the test bodies and are gone by the time TearDown frees the
// packets, so this release callback leaves its argument alone.
VOID EFIAPI NoRelease(VOID *) {}

// One IPv4 frame as the peer reads it off the wire.
struct WirePiece {
  // Compared with the Ethernet address expected for the next hop, which differs from the IP
  // destination's own host when a gateway is used.
  MacBytes Destination;
  std::vector<UINT8> Header;
  std::vector<UINT8> Payload;
  UINT16 Identification() const { return WireRead16(&Header[IPV4_IDENTIFICATION_OFFSET]); }
  UINT16 Fragment() const { return WireRead16(&Header[IPV4_FRAGMENT_OFFSET]); }
  // The field counts in units of 8 bytes: a stored 185 is byte 1480 and a stored 370 is byte 2960.
  // The mask drops the flag bits first.
  size_t Offset() const { return (Fragment() & IPV4_FRAGMENT_OFFSET_MASK) * 8u; }
  bool More() const { return (Fragment() & IPV4_FLAG_MORE_FRAGMENTS) != 0; }
};

class TransmitTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // An ASSERT that fails inside the base SetUp returns from that function alone; without this
    // check the code below would go on to use a Service that may not be there.
    ASSERT_FALSE(HasFatalFailure());
    // The peer at 10.0.0.2 on card B answers ARP.
    LinkWorld &W = *Service->World;
    ASSERT_EQ(NetServiceChildCreate(W.NicB->Handle(), W.Agent, &kEfiArpServiceBindingProtocolGuid,
                                    &PeerChild),
              EFI_SUCCESS);
    EFI_ARP_PROTOCOL *PeerArp = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(PeerChild, &kEfiArpProtocolGuid, (VOID **)&PeerArp), EFI_SUCCESS);
    EFI_ARP_CONFIG_DATA Config{};
    Config.SwAddressType = IP4_ETHER_PROTO;
    Config.SwAddressLength = 4;
    // The configuration takes a pointer, so the address is a member of the fixture and not a local
    // of SetUp.
    Config.StationAddress = &PeerAddress;
    ASSERT_EQ(PeerArp->Configure(PeerArp, &Config), EFI_SUCCESS);
  }
  // Runs even when SetUp or the test body stopped at a failed ASSERT. Packets and the ARP child go
  // first, because the base TearDown ends the world they live in; a null PeerChild means that
  // Service need not be touched.
  void TearDown() override {
    for (NET_PACKET *P : Packets) {
      NetPacketFree(P);
    }
    Packets.clear();
    if (PeerChild != nullptr) {
      NetServiceChildDestroy(Service->World->NicB->Handle(), Service->World->Agent,
                             &kEfiArpServiceBindingProtocolGuid, PeerChild);
    }
    ServiceTest::TearDown();
  }

  // A datagram of the driver's own over Payload (60 bytes of head room), sent and run to the
  // end. Returns the status of Ip4SendDatagram.
  EFI_STATUS Send(std::vector<UINT8> &Payload, UINT32 Destination,
                  const std::vector<UINT8> &Options = {}, UINT32 NextHop = 0) {
    // The packet is built over the caller's bytes, so Payload has to outlive the transmission;
    // Send runs the clock to the end before it returns for that reason.
    NET_PACKET_FRAGMENT Fragment = {static_cast<UINT32>(Payload.size()), Payload.data()};
    NET_PACKET *Packet =
        NetPacketFromFragments(&Fragment, 1, IP4_TRANSMIT_HEAD_SPACE, 0, NoRelease, nullptr);
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_NE(Packet, nullptr);
    Packets.push_back(Packet);
    // Source, Identification, version and lengths stay zero here. The tests read the source and
    // the Identification back from the wire, where the transmit path has filled them in.
    EFI_IP4_HEADER Header{};
    Header.TimeToLive = 64;
    Header.Protocol = 253;
    Header.TypeOfService = TypeOfService;
    Header.Fragmentation = Flags;
    Ip4HeaderSetDestination(&Header, Destination);
    std::vector<UINT8> OptionBytes = Options;
    // The completion callback gets a raw pointer to the probe. Holding each one by unique_ptr
    // keeps its address fixed while the vector grows, and keeps it alive after Send returns. The
    // id is the count before the insertion, so the first send has id 0.
    Probes.push_back(std::make_unique<LinkProbe>(LinkProbe{&Log, static_cast<int>(Probes.size())}));
    EFI_STATUS Status;
    {
      // The inner block ends the guard before the clock moves: event notifications at TPL_CALLBACK
      // stay pending as long as that level is held.
      TplGuard Guard(TPL_CALLBACK);
      Status = Ip4SendDatagram(
          IpSb(), nullptr, Packet, &Header, OptionBytes.empty() ? nullptr : OptionBytes.data(),
          static_cast<UINT32>(OptionBytes.size()), NextHop, RecordLinkCall, Probes.back().get());
    }
    // 50 steps of 10 ms give 500 ms of model time for the ARP exchange, the frames and their
    // completions.
    for (int Step = 0; Step < 50; Step++) {
      Model.AdvanceTimeMs(10);
    }
    NetDispatchDeferred();
    // This is the immediate answer of the call. The outcome of the transmission itself arrives
    // through RecordLinkCall and is read from Log.
    return Status;
  }

  // Reads the capture back and keeps the IPv4 frames sent from card A, in capture order, so ARP
  // traffic and the peer's frames do not disturb the counts. The tests rely on that order to tell
  // which piece went out first.
  std::vector<WirePiece> Wire() const {
    std::vector<WirePiece> Out;
    for (const Frame &F : ip4_link_test::ReadPcap(PcapPath)) {
      if (FrameEtherType(F) != ETHERNET_TYPE_IPV4 ||
          ip4_link_test::SourceOf(F) != ip4_link_test::kMacA) {
        continue;
      }
      WirePiece P;
      P.Destination = ip4_link_test::DestinationOf(F);
      const UINT8 *Ip = F.data() + ETHERNET_HEADER_SIZE;
      size_t HeaderLength = Ipv4HeaderLength(Ip);
      // The end of the payload comes from the IP total length and not from the frame size, so
      // Ethernet padding behind a short datagram would not be taken for data.
      size_t Total = WireRead16(Ip + IPV4_TOTAL_LENGTH_OFFSET);
      P.Header.assign(Ip, Ip + HeaderLength);
      P.Payload.assign(Ip + HeaderLength, Ip + Total);
      // Summed with its checksum field in place, a good header gives 0xFFFF, whose complement is
      // 0.
      EXPECT_EQ(static_cast<UINT16>(~NetChecksumBuffer(Ip, static_cast<UINT32>(HeaderLength))), 0)
          << "header checksum";
      Out.push_back(P);
    }
    return Out;
  }

  // tshark's verdict on the capture: every IPv4 checksum good, no warning, and the datagram of
  // Length bytes reassembled. Skips without tshark.
  void CheckWithTshark(size_t Length) {
    // The skip returns from this helper and marks the test as skipped. The callers make this their
    // last step, so their own checks of the wire have already run.
    if (std::system("command -v tshark > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "tshark is not installed";
    }
    CommandResult Fields = RunCommand(
        "tshark -r '" + PcapPath +
        "' -o ip.check_checksum:TRUE -o ip.defragment:TRUE -Y ip -T fields -e ip.checksum.status"
        " -e ip.reassembled.length 2>/dev/null");
    ASSERT_EQ(Fields.ExitCode, 0) << Fields.Output;
    // The tab and the newline pin the whole field: for 3000 bytes a line must end in a tab and
    // exactly 3000, so 13000 would not match.
    EXPECT_NE(Fields.Output.find("\t" + std::to_string(Length) + "\n"), std::string::npos)
        << "reassembled by tshark: " << Fields.Output;
    for (size_t Start = 0; Start < Fields.Output.size();) {
      size_t End = Fields.Output.find('\n', Start);
      std::string Line = Fields.Output.substr(Start, End - Start);
      // tshark's own notice about running as root is not a frame.
      if (!Line.empty() && Line.rfind("Running as user", 0) != 0) {
        EXPECT_EQ(Line.substr(0, 2), "1\t") << "checksum status good (1): " << Line;
      }
      // A last line without a newline gives npos; moving Start to the end of the text stops the
      // loop there.
      Start = End == std::string::npos ? Fields.Output.size() : End + 1;
    }
    CommandResult Expert =
        RunCommand("tshark -r '" + PcapPath + "' -o ip.check_checksum:TRUE -q -z expert,warn 2>&1");
    ASSERT_EQ(Expert.ExitCode, 0) << Expert.Output;
    EXPECT_EQ(Expert.Output.find("Warnings ("), std::string::npos) << Expert.Output;
    EXPECT_EQ(Expert.Output.find("Errors ("), std::string::npos) << Expert.Output;
  }

  // Of the next datagrams Send makes.
  UINT8 TypeOfService = 0;
  UINT16 Flags = 0;

  EFI_HANDLE PeerChild = nullptr;
  EFI_IPv4_ADDRESS PeerAddress = {{10, 0, 0, 2}};
  LinkLog Log;
  std::vector<std::unique_ptr<LinkProbe>> Probes;
  // Kept here so that TearDown frees them even when an ASSERT leaves the test early.
  std::vector<NET_PACKET *> Packets;
};

// A 1500-byte link less a 20-byte header carries 1480 bytes a piece, so 3000 splits into 1480 +
// 1480 + 40. The capture must show them from the highest offset down, with the more-fragments flag
// clear on the 40-byte piece alone.
TEST_F(TransmitTest, FragmentsLastPieceFirstWithOneCompletion) {
  std::vector<UINT8> Payload = Pattern(3000, 7);
  ASSERT_EQ(Send(Payload, Ip("10.0.0.2")), EFI_SUCCESS);
  ASSERT_EQ(Log.Calls.size(), 1u) << "only the piece at offset 0 reports to the caller";
  EXPECT_EQ(Log.Calls[0].Packet, Packets[0]);
  EXPECT_EQ(Log.Calls[0].Status, EFI_SUCCESS);

  std::vector<WirePiece> Pieces = Wire();
  ASSERT_EQ(Pieces.size(), 3u);
  const size_t Offsets[] = {2960, 1480, 0};
  const size_t Sizes[] = {40, 1480, 1480};
  const bool More[] = {false, true, true};
  std::vector<UINT8> Joined(3000);
  for (size_t I = 0; I < 3; I++) {
    EXPECT_EQ(Pieces[I].Offset(), Offsets[I]) << I;
    EXPECT_EQ(Pieces[I].Payload.size(), Sizes[I]) << I;
    EXPECT_EQ(Pieces[I].More(), More[I]) << I;
    EXPECT_EQ(Pieces[I].Identification(), Pieces[0].Identification());
    EXPECT_EQ(Pieces[I].Header.size(), IPV4_MIN_HEADER_SIZE);
    EXPECT_EQ(Pieces[I].Destination, ip4_link_test::kMacB);
    // Each payload is put at the offset its own header states, so the comparison after the loop
    // checks offsets and contents together.
    std::copy(Pieces[I].Payload.begin(), Pieces[I].Payload.end(),
              Joined.begin() + static_cast<long>(Pieces[I].Offset()));
  }
  EXPECT_EQ(Joined, Payload);
  CheckWithTshark(3000);
}

TEST_F(TransmitTest, OptionsWithoutTheCopyFlagAppearOnlyInTheFirstPiece) {
  // Router alert (copied), a no-op, and a record route (not copied).
  const std::vector<UINT8> Options = {IPV4_OPTION_ROUTER_ALERT,
                                      4,
                                      0,
                                      0,
                                      IPV4_OPTION_NOP,
                                      IPV4_OPTION_RECORD_ROUTE,
                                      7,
                                      4,
                                      0,
                                      0,
                                      0,
                                      0};
  std::vector<UINT8> Payload = Pattern(3000, 2);
  ASSERT_EQ(Send(Payload, Ip("10.0.0.2"), Options), EFI_SUCCESS);
  std::vector<WirePiece> Pieces = Wire();
  ASSERT_EQ(Pieces.size(), 3u);
  // Pieces of (1500 - 32) rounded down to 8 bytes: 1464, 1464 and 72.
  EXPECT_EQ(Pieces[2].Offset(), 0u);
  // The 12 option bytes make the first header 32 bytes long. The later headers need just 28, yet
  // the piece size stays the one set by the longest header, which leaves 3000 - 2 * 1464 = 72 for
  // the tail.
  EXPECT_EQ(Pieces[2].Payload.size(), 1464u);
  EXPECT_EQ(Pieces[1].Offset(), 1464u);
  EXPECT_EQ(Pieces[0].Payload.size(), 72u);
  std::vector<UINT8> First(Pieces[2].Header.begin() + IPV4_MIN_HEADER_SIZE, Pieces[2].Header.end());
  EXPECT_EQ(First, Options);
  // The no-op stays although its own copy flag is clear. Router alert and no-op take 5 bytes, and
  // zeros fill the options up to 8, since a header length counts in 4-byte words.
  const std::vector<UINT8> Copied = {IPV4_OPTION_ROUTER_ALERT, 4, 0, 0, IPV4_OPTION_NOP, 0, 0, 0};
  for (size_t I : {0u, 1u}) {
    EXPECT_EQ(
        std::vector<UINT8>(Pieces[I].Header.begin() + IPV4_MIN_HEADER_SIZE, Pieces[I].Header.end()),
        Copied)
        << "piece " << I;
  }
  CheckWithTshark(3000);
}

class PieceCountTest : public TransmitTest, public ::testing::WithParamInterface<size_t> {};

// Every piece carries the datagram's fields with its own length, offset and checksum (each
// header checked by the capture's reader), whatever the number of pieces; the caller's DF is not
// carried into them.
TEST_P(PieceCountTest, EveryPieceCarriesTheDatagramsFields) {
  const size_t Length = GetParam();
  std::vector<UINT8> Payload = Pattern(Length, 5);
  // Send copies both members into the header it builds, so they have to be set before the call.
  TypeOfService = 0x28;
  Flags = IPV4_FLAG_DONT_FRAGMENT;
  ASSERT_EQ(Send(Payload, Ip("10.0.0.2")), EFI_SUCCESS);
  ASSERT_EQ(Log.Calls.size(), 1u);
  std::vector<WirePiece> Pieces = Wire();
  // Rounds up: 1481 gives 2960 / 1480 = 2, while 5920, an exact multiple, gives 7399 / 1480 = 4
  // and no empty fifth piece.
  const size_t Count = (Length + 1479) / 1480;
  ASSERT_EQ(Pieces.size(), Count);
  std::vector<UINT8> Joined(Length);
  for (size_t I = 0; I < Count; I++) {
    const WirePiece &P = Pieces[I];
    // Last piece first on the wire.
    size_t Offset = (Count - 1 - I) * 1480;
    EXPECT_EQ(P.Offset(), Offset) << I;
    EXPECT_EQ(P.Payload.size(), std::min<size_t>(1480, Length - Offset)) << I;
    EXPECT_EQ(P.More(), I != 0) << I;
    EXPECT_EQ(P.Fragment() & IPV4_FLAG_DONT_FRAGMENT, 0u) << I;
    ASSERT_EQ(P.Header.size(), IPV4_MIN_HEADER_SIZE) << I;
    // All but the length, the fragment field and the checksum are the first piece's.
    for (UINT32 Byte : {IPV4_VERSION_IHL_OFFSET, IPV4_TOS_OFFSET, IPV4_IDENTIFICATION_OFFSET,
                        IPV4_IDENTIFICATION_OFFSET + 1, IPV4_TTL_OFFSET, IPV4_PROTOCOL_OFFSET}) {
      EXPECT_EQ(P.Header[Byte], Pieces[0].Header[Byte]) << "piece " << I << " byte " << Byte;
    }
    EXPECT_EQ(P.Header[IPV4_TOS_OFFSET], 0x28);
    EXPECT_EQ(WireRead32(&P.Header[IPV4_SOURCE_OFFSET]), Ip("10.0.0.1")) << I;
    EXPECT_EQ(WireRead32(&P.Header[IPV4_DESTINATION_OFFSET]), Ip("10.0.0.2")) << I;
    std::copy(P.Payload.begin(), P.Payload.end(), Joined.begin() + static_cast<long>(Offset));
  }
  EXPECT_EQ(Joined, Payload);
  CheckWithTshark(Length);
}

// Two pieces, the last of one byte; four; and forty-four (a datagram near the largest).
INSTANTIATE_TEST_SUITE_P(Lengths, PieceCountTest, ::testing::Values(1481u, 5920u, 64000u));

TEST_F(TransmitTest, ExactFitGoesInOnePiece) {
  std::vector<UINT8> Payload = Pattern(1480, 3);
  ASSERT_EQ(Send(Payload, Ip("10.0.0.2")), EFI_SUCCESS);
  std::vector<WirePiece> Pieces = Wire();
  ASSERT_EQ(Pieces.size(), 1u);
  // The whole field is compared, so offset and flags must all be zero: 1480 + 20 bytes fill the
  // link exactly.
  EXPECT_EQ(Pieces[0].Fragment(), 0u);
  EXPECT_EQ(Pieces[0].Payload, Payload);
  EXPECT_EQ(Log.Calls.size(), 1u);
}

TEST_F(TransmitTest, NoRouteIsNotFoundAndNothingIsSent) {
  std::vector<UINT8> Payload = Pattern(100, 3);
  EXPECT_EQ(Send(Payload, Ip("192.168.5.5")), EFI_NOT_FOUND);
  // A datagram refused at once is reported by the status alone; the completion callback does not
  // run as well.
  EXPECT_TRUE(Log.Calls.empty());
  EXPECT_TRUE(Wire().empty());
}

TEST_F(TransmitTest, GivenGatewayIsTheNextHopOffTheSubnet) {
  std::vector<UINT8> Payload = Pattern(100, 3);
  // The same destination without a gateway is refused in the test above. Here the frame goes to
  // the gateway's Ethernet address while the IP header keeps the final destination.
  ASSERT_EQ(Send(Payload, Ip("192.168.5.5"), {}, Ip("10.0.0.2")), EFI_SUCCESS);
  std::vector<WirePiece> Pieces = Wire();
  ASSERT_EQ(Pieces.size(), 1u);
  EXPECT_EQ(Pieces[0].Destination, ip4_link_test::kMacB);
  EXPECT_EQ(WireRead32(&Pieces[0].Header[IPV4_DESTINATION_OFFSET]), Ip("192.168.5.5"));
  EXPECT_EQ(WireRead32(&Pieces[0].Header[IPV4_SOURCE_OFFSET]), Ip("10.0.0.1"));
}

struct HopCase {
  const char *Name;
  const char *Destination;
  MacBytes Mac;
};
// GoogleTest finds this by argument-dependent lookup and prints the name; otherwise it would dump
// the bytes of the struct.
void PrintTo(const HopCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class NextHopTest : public TransmitTest, public ::testing::WithParamInterface<HopCase> {};

TEST_P(NextHopTest, BroadcastsAndGroupsNeedNoRoute) {
  ASSERT_EQ(Ip4RtDelete(IpSb()->PrimaryRouteTable, Ip("10.0.0.0"), Mask(24), 0), EFI_SUCCESS);
  std::vector<UINT8> Payload = Pattern(64, 1);
  ASSERT_EQ(Send(Payload, Ip(GetParam().Destination)), EFI_SUCCESS);
  std::vector<WirePiece> Pieces = Wire();
  ASSERT_EQ(Pieces.size(), 1u);
  EXPECT_EQ(Pieces[0].Destination, GetParam().Mac);
}

INSTANTIATE_TEST_SUITE_P(
    Hops, NextHopTest,
    ::testing::Values(HopCase{"LimitedBroadcast", "255.255.255.255", ip4_link_test::kBroadcastMac},
                      HopCase{"SubnetBroadcast", "10.0.0.255", ip4_link_test::kBroadcastMac},
                      HopCase{"AllSystems", "224.0.0.1", {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TransmitTest, ConsecutiveDatagramsCarryConsecutiveIdentifications) {
  // Starting at the largest 16-bit value makes the second datagram cross the wrap.
  Ip4NextIdentification = 0xFFFF;
  std::vector<UINT8> A = Pattern(10, 1);
  std::vector<UINT8> B = Pattern(10, 2);
  ASSERT_EQ(Send(A, Ip("255.255.255.255")), EFI_SUCCESS);
  ASSERT_EQ(Send(B, Ip("255.255.255.255")), EFI_SUCCESS);
  std::vector<WirePiece> Pieces = Wire();
  ASSERT_EQ(Pieces.size(), 2u);
  EXPECT_EQ(Pieces[0].Identification(), 0xFFFF);
  EXPECT_EQ(Pieces[1].Identification(), 0x0000) << "wraps at 65536";
}

TEST_F(TransmitTest, RawDatagramLargerThanTheLinkIsRefused) {
  EFI_IP4_CONFIG_DATA Config = DefaultConfig();
  Config.RawData = TRUE;
  IP4_PROTOCOL_INSTANCE *Raw = Service->AddInstance(Config);
  ASSERT_NE(Raw, nullptr);
  // One byte more than fits behind a 20-byte header. PieceCountTest sends this same length in two
  // pieces without an instance; a raw instance gets an error instead.
  std::vector<UINT8> Payload = Pattern(1481, 1);
  NET_PACKET_FRAGMENT Fragment = {1481, Payload.data()};
  NET_PACKET *Packet =
      NetPacketFromFragments(&Fragment, 1, IP4_TRANSMIT_HEAD_SPACE, 0, NoRelease, nullptr);
  ASSERT_NE(Packet, nullptr);
  Packets.push_back(Packet);
  EFI_IP4_HEADER Header{};
  Header.HeaderLength = 5;
  Header.Version = 4;
  Header.Fragmentation = IPV4_FLAG_DONT_FRAGMENT;
  Ip4HeaderSetDestination(&Header, Ip("10.0.0.2"));
  Probes.push_back(std::make_unique<LinkProbe>(LinkProbe{&Log, 0}));
  // Held to the end of the test: the refusal is immediate, so no clock has to run.
  TplGuard Guard(TPL_CALLBACK);
  EXPECT_EQ(Ip4SendDatagram(IpSb(), Raw, Packet, &Header, nullptr, 0, 0, RecordLinkCall,
                            Probes.back().get()),
            EFI_BAD_BUFFER_SIZE);
  EXPECT_TRUE(Log.Calls.empty());
}

}  // namespace
}  // namespace ip4_service_test
