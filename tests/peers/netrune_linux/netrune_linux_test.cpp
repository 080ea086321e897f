// Netrune, loaded from its host image over the platform's drivers, against the Linux kernel over
// a TAP device in a network namespace the test makes for itself. An application instance (an
// EFI_IP4_PROTOCOL child made through the service binding, protocol 17, with a UDP header of the
// test's own) exchanges 100-byte and 3000-byte datagrams with a Linux socket both ways, the
// large ones fragmented by each side and reassembled by the other; an instance joined to
// 239.1.2.3 gets what Linux sends there and nothing of a group it did not join. tshark,
// capturing in the namespace, finds no malformed frame and no bad checksum in what we sent.
// The model runs in real time. Skips with the reason where TAP devices or namespaces are not
// to be had.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>

#include "platform/core/devices.h"
#include "platform/hosts/netrune_host_stack.h"
#include "tests/peers/netrune_linux/tap_peer.h"
#include "tests/target/netrune_probe/udp_echo.h"
#include "tests/target/netrune_probe/udp_endpoint.h"
#include "tests/unit/netrune/ip4/tshark_check.h"

namespace netrune_linux {
namespace {

const char *kTap = "nrlx0";
const UINT16 kLinuxPort = 40000;
const UINT16 kOurPort = 7000;
const UINT16 kGroupPort = 7001;

class NetruneOnTap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Why = EnterNamespaceOrSayWhyNot();
    if (!Why.empty()) {
      GTEST_SKIP() << Why;
    }
    Capture = "/tmp/netrune_linux." + std::to_string(::getpid()) + ".pcap";
    NetruneStackOptions Options;
    Options.TapName = kTap;
    Options.ImagePath = std::string(NETRUNE_HOST_IMAGE_DIR) + "/Netrune.so";
    std::string Error;
    Stack = NetruneStack::Start(Options, &Error);
    ASSERT_NE(Stack, nullptr) << Error;
    ASSERT_TRUE(LinuxSideUp(kTap));
    ASSERT_EQ(Stack->UseStaticAddress(ntohl(::inet_addr(kOurAddress)), 0xFFFFFF00u, 0),
              EFI_SUCCESS);

    Tshark = std::make_unique<NamespaceCapture>(kTap, Capture, 6);
    ASSERT_TRUE(Pump([&] { return Tshark->Started(); }, 15000)) << "tshark did not start";
    Pump([] { return false; }, 300);

    Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(Socket, 0);
    sockaddr_in Local = SocketAddress(kLinuxAddress, kLinuxPort);
    ASSERT_EQ(::bind(Socket, reinterpret_cast<sockaddr *>(&Local), sizeof(Local)), 0)
        << std::strerror(errno);

    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = EFI_IP_PROTO_UDP;
    Config.UseDefaultAddress = TRUE;
    Config.TimeToLive = 64;
    ASSERT_EQ(UdpEndpointOpen(&Endpoint, Stack->Card(), &Config), EFI_SUCCESS);
    Opened = true;
  }

  void TearDown() override {
    if (Opened) {
      EXPECT_EQ(UdpEndpointClose(&Endpoint), EFI_SUCCESS);
    }
    if (Socket >= 0) {
      ::close(Socket);
    }
    if (Stack != nullptr) {
      std::vector<std::string> Problems = Stack->Stop();
      for (const std::string &Problem : Problems) {
        ADD_FAILURE() << Problem;
      }
    }
    if (!Capture.empty()) {
      std::remove(Capture.c_str());
    }
  }

  static sockaddr_in SocketAddress(const char *Address, UINT16 Port) {
    sockaddr_in Out{};
    Out.sin_family = AF_INET;
    Out.sin_port = htons(Port);
    ::inet_pton(AF_INET, Address, &Out.sin_addr);
    return Out;
  }

  // The model in real time until Done or the wall time is up.
  bool Pump(const std::function<bool()> &Done, int WallMilliseconds) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WallMilliseconds);
    while (std::chrono::steady_clock::now() < Deadline) {
      if (Done()) {
        return true;
      }
      Stack->CatchUp();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Done();
  }

  // Linux sends Data to Destination:Port; the endpoint must get exactly that.
  void LinuxSends(const char *Destination, UINT16 Port, const std::vector<UINT8> &Data) {
    sockaddr_in To = SocketAddress(Destination, Port);
    ASSERT_EQ(::sendto(Socket, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr *>(&To),
                       sizeof(To)),
              static_cast<ssize_t>(Data.size()))
        << std::strerror(errno);
    UDP_RECEIVED Got{};
    ASSERT_TRUE(Pump([&] { return UdpEndpointReceive(&Endpoint, &Got) == EFI_SUCCESS; }, 5000))
        << Data.size() << " bytes to " << Destination << " never arrived";
    EXPECT_EQ(AddressText(Got.Source), kLinuxAddress);
    EXPECT_EQ(AddressText(Got.Destination), Destination);
    EXPECT_EQ(Got.View.SourcePort, kLinuxPort);
    EXPECT_EQ(Got.View.DestinationPort, Port);
    EXPECT_TRUE(Got.View.ChecksumPresent) << "Linux checksums what it sends";
    std::vector<UINT8> Copy(Got.View.DataLength);
    EXPECT_EQ(UdpCopyData(Got.RxData, &Got.View, 0, Copy.data(), Got.View.DataLength),
              Got.View.DataLength);
    EXPECT_EQ(Copy, Data);
    EXPECT_EQ(UdpEndpointRecycle(&Endpoint), EFI_SUCCESS);
  }

  // The endpoint sends Data to Linux's socket, which must get exactly that from our port.
  void WeSend(const std::vector<UINT8> &Data) {
    EFI_IPv4_ADDRESS Linux = NetAddress(kLinuxAddress);
    ASSERT_EQ(UdpEndpointSend(&Endpoint, &Linux, kOurPort, kLinuxPort, Data.data(),
                              static_cast<UINT32>(Data.size())),
              EFI_SUCCESS);
    EFI_STATUS Sent = EFI_NOT_READY;
    ASSERT_TRUE(Pump([&] { return UdpEndpointSendDone(&Endpoint, &Sent); }, 5000));
    EXPECT_EQ(Sent, EFI_SUCCESS);
    std::vector<UINT8> Got(65536);
    sockaddr_in From{};
    ssize_t Length = -1;
    ASSERT_TRUE(Pump(
        [&] {
          socklen_t Size = sizeof(From);
          Length = ::recvfrom(Socket, Got.data(), Got.size(), 0,
                              reinterpret_cast<sockaddr *>(&From), &Size);
          return Length >= 0;
        },
        5000))
        << "Linux never got our " << Data.size() << " bytes";
    Got.resize(static_cast<size_t>(Length));
    EXPECT_EQ(Got, Data);
    char Text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &From.sin_addr, Text, sizeof(Text));
    EXPECT_STREQ(Text, kOurAddress);
    EXPECT_EQ(ntohs(From.sin_port), kOurPort);
  }

  // The capture once tshark has ended, read: every IPv4 frame we sent has a good header
  // checksum, and nothing we sent is malformed or otherwise flagged.
  void CaptureDone() {
    ASSERT_TRUE(Pump([&] { return Tshark->Finished(); }, 20000));
    CommandResult Captured = Tshark->Result();
    ASSERT_EQ(Captured.ExitCode, 0) << Captured.Output;
    EXPECT_GT(ip4_tshark::ExpectClean(Capture, ip4_tshark::kFromUs + " && ip",
                                      {"ip.checksum.status"}, ip4_tshark::kFromUs),
              0u);
  }

  std::unique_ptr<NetruneStack> Stack;
  std::unique_ptr<NamespaceCapture> Tshark;
  std::string Capture;
  int Socket = -1;
  UDP_ENDPOINT Endpoint{};
  bool Opened = false;
};

TEST_F(NetruneOnTap, UdpBothWaysSmallAndFragmented) {
  for (size_t Size : {100u, 3000u}) {
    SCOPED_TRACE(Size);
    LinuxSends(kOurAddress, kOurPort, Pattern(Size, 1));
    WeSend(Pattern(Size, 2));
  }
  for (UINT64 Count : Endpoint.Refused) {
    EXPECT_EQ(Count, 0u);
  }
  CaptureDone();
  // Our two datagrams, each with good IPv4 and UDP checksums (the large one as reassembled).
  EXPECT_EQ(
      ip4_tshark::ExpectClean(Capture, ip4_tshark::kFromUs + " && udp",
                              {"ip.checksum.status", "udp.checksum.status"}, ip4_tshark::kFromUs),
      2u);
  // 3008 bytes of UDP leave in three pieces, two of them with more to follow; Linux's large
  // datagram came in pieces as well.
  EXPECT_EQ(ip4_tshark::FieldLines(Capture,
                                   ip4_tshark::kFromUs + " && ip.flags.mf == 1 && ip.proto == 17",
                                   {"ip.frag_offset"})
                .size(),
            2u);
  EXPECT_EQ(ip4_tshark::FieldLines(
                Capture, "!(" + ip4_tshark::kFromUs + ") && ip.flags.mf == 1 && ip.proto == 17",
                {"ip.frag_offset"})
                .size(),
            2u);
}

TEST_F(NetruneOnTap, GroupMemberGetsWhatLinuxSendsToTheGroup) {
  EFI_IPv4_ADDRESS Group = NetAddress("239.1.2.3");
  ASSERT_EQ(Endpoint.Ip4->Groups(Endpoint.Ip4, TRUE, &Group), EFI_SUCCESS);
  in_addr Interface{};
  ::inet_pton(AF_INET, kLinuxAddress, &Interface);
  ASSERT_EQ(::setsockopt(Socket, IPPROTO_IP, IP_MULTICAST_IF, &Interface, sizeof(Interface)), 0);

  // A group nobody here joined first: it must not come through.
  std::vector<UINT8> Other = Pattern(100, 3);
  sockaddr_in ToOther = SocketAddress("239.1.2.4", kGroupPort);
  ASSERT_EQ(::sendto(Socket, Other.data(), Other.size(), 0, reinterpret_cast<sockaddr *>(&ToOther),
                     sizeof(ToOther)),
            static_cast<ssize_t>(Other.size()));
  LinuxSends("239.1.2.3", kGroupPort, Pattern(100, 4));
  LinuxSends("239.1.2.3", kGroupPort, Pattern(3000, 5));
  UDP_RECEIVED Stray{};
  EXPECT_FALSE(Pump([&] { return UdpEndpointReceive(&Endpoint, &Stray) == EFI_SUCCESS; }, 300))
      << "a datagram of a group not joined was delivered";

  ASSERT_EQ(Endpoint.Ip4->Groups(Endpoint.Ip4, FALSE, &Group), EFI_SUCCESS);
  Pump([] { return false; }, 200);
  CaptureDone();
  // The join was announced (report, version 2) and the leave too, checksums good.
  EXPECT_GE(ip4_tshark::ExpectClean(
                Capture, ip4_tshark::kFromUs + " && igmp.type == 0x16 && igmp.maddr == 239.1.2.3",
                {"ip.checksum.status", "igmp.checksum.status"}, ip4_tshark::kFromUs),
            1u);
  EXPECT_GE(ip4_tshark::ExpectClean(
                Capture, ip4_tshark::kFromUs + " && igmp.type == 0x17 && igmp.maddr == 239.1.2.3",
                {"ip.checksum.status", "igmp.checksum.status"}, ip4_tshark::kFromUs),
            1u);
}

// The echo service of the U-Boot probe, run here against Linux: each datagram comes back whole
// from the echo port, and the "stop" it keeps unrecycled goes back with the child.
TEST_F(NetruneOnTap, TheProbesEchoServiceAnswersAndItsHeldDatagramGoesWithTheChild) {
  std::vector<UINT8> Buffer(65535);
  UDP_ECHO Echo;
  UdpEchoInit(&Echo, &Endpoint, 7, Buffer.data(), static_cast<UINT32>(Buffer.size()));
  auto Step = [&] {
    BOOLEAN Event = FALSE;
    EXPECT_EQ(UdpEchoStep(&Echo, &Event), EFI_SUCCESS);
  };
  sockaddr_in To = SocketAddress(kOurAddress, 7);
  for (size_t Size : {100u, 3000u}) {
    std::vector<UINT8> Data = Pattern(Size, 6);
    ASSERT_EQ(::sendto(Socket, Data.data(), Data.size(), 0, reinterpret_cast<sockaddr *>(&To),
                       sizeof(To)),
              static_cast<ssize_t>(Size));
    std::vector<UINT8> Got(65536);
    ssize_t Length = -1;
    ASSERT_TRUE(Pump(
        [&] {
          Step();
          if (Length < 0) {
            Length = ::recv(Socket, Got.data(), Got.size(), 0);
          }
          // The echo is done once its token completed, which may come after Linux has it.
          return Length >= 0 && !Echo.Sending;
        },
        5000))
        << "no echo of " << Size << " bytes";
    Got.resize(static_cast<size_t>(Length));
    EXPECT_EQ(Got, Data);
  }
  EXPECT_EQ(Echo.Echoed, 2u);
  EXPECT_EQ(Echo.EchoedBytes, 3100u);
  ASSERT_EQ(::sendto(Socket, "stop", 4, 0, reinterpret_cast<sockaddr *>(&To), sizeof(To)), 4);
  ASSERT_TRUE(Pump(
      [&] {
        Step();
        return Echo.Stopped == TRUE;
      },
      5000));
  EXPECT_EQ(AddressText(Echo.LastPeer), kLinuxAddress);
  EXPECT_EQ(Echo.LastPeerPort, kLinuxPort);
  Opened = false;
  ASSERT_EQ(UdpEndpointClose(&Endpoint), EFI_SUCCESS);
  EXPECT_NE(
      Stack->Model().Devices().SerialLog().find("Ip4: a delivered datagram was never recycled"),
      std::string::npos)
      << Stack->Model().Devices().SerialLog();
  CaptureDone();
  EXPECT_EQ(
      ip4_tshark::ExpectClean(Capture, ip4_tshark::kFromUs + " && udp.srcport == 7",
                              {"ip.checksum.status", "udp.checksum.status"}, ip4_tshark::kFromUs),
      2u);
}

}  // namespace
}  // namespace netrune_linux
