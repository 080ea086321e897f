// netrune-host itself on a TAP device in a network namespace the test makes: Linux pings it
// (56 and 3000 bytes), it reports its address, its group and an ICMP message it drops, stops
// cleanly on SIGINT with an empty leak report, and its capture shows good replies; a second run
// on the same variable store comes up with the saved static address and stops on SIGTERM.
// With dnsmasq serving the namespace, it takes its address, router and DNS server from the lease
// through Netrune's DHCP policy. Skips with the reason where TAP devices, namespaces or dnsmasq
// are not to be had.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/wire/icmp.h"
#include "netrune/netlib/checksum.h"
#include "tests/peers/netrune_linux/tap_peer.h"
#include "tests/support/child_process.h"
#include "tests/unit/netrune/ip4/tshark_check.h"

namespace netrune_linux {
namespace {

const char *kTap = "nrhx0";

// An ICMP message of a type no host answers, from Linux's raw socket to our address.
bool SendUnknownIcmpType() {
  int Raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (Raw < 0) {
    return false;
  }
  UINT8 Message[ICMP_HEADER_SIZE] = {42, 0, 0, 0, 0, 0, 0, 0};
  UINT16 Sum = static_cast<UINT16>(~NetChecksumBuffer(Message, sizeof(Message)));
  std::memcpy(Message + ICMP_CHECKSUM_OFFSET, &Sum, sizeof(Sum));
  sockaddr_in To{};
  To.sin_family = AF_INET;
  ::inet_pton(AF_INET, kOurAddress, &To.sin_addr);
  bool Sent = ::sendto(Raw, Message, sizeof(Message), 0, reinterpret_cast<sockaddr *>(&To),
                       sizeof(To)) == static_cast<ssize_t>(sizeof(Message));
  ::close(Raw);
  return Sent;
}

// The namespace with the TAP device up on Linux's side, and the files of the run (removed at
// the end).
class NetruneHostOnTap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Why = EnterNamespaceOrSayWhyNot();
    if (!Why.empty()) {
      GTEST_SKIP() << Why;
    }
    ASSERT_TRUE(Sh(std::string("ip tuntap add dev ") + kTap + " mode tap"));
    ASSERT_TRUE(LinuxSideUp(kTap));
  }
  void TearDown() override {
    for (const char *Suffix : {".vars", ".pcap", ".leases", ".pid"}) {
      std::remove((Base + Suffix).c_str());
    }
  }
  std::string Base = "/tmp/netrune_host_linux." + std::to_string(::getpid());
  std::string Capture = Base + ".pcap";
};

TEST_F(NetruneHostOnTap, AnswersPingReportsEventsAndKeepsItsAddressAcrossRuns) {
  std::string Variables = Base + ".vars";

  ChildProcess First;
  ASSERT_TRUE(First.Start(NETRUNE_HOST_PROGRAM,
                          {"--tap", kTap, "--address", std::string(kOurAddress) + "/24", "--join",
                           "239.1.2.3", "-v", "--variables", Variables, "--pcap", Capture}))
      << First.Output();
  ASSERT_TRUE(First.WaitForText("station address 10.92.0.2/24", 10000)) << First.Output();
  CommandResult Small = RunCommand("ping -c 3 -i 0.2 -W 2 " + std::string(kOurAddress));
  EXPECT_EQ(Small.ExitCode, 0) << Small.Output;
  EXPECT_NE(Small.Output.find("3 received"), std::string::npos) << Small.Output;
  CommandResult Large = RunCommand("ping -c 2 -i 0.2 -W 2 -s 3000 " + std::string(kOurAddress));
  EXPECT_EQ(Large.ExitCode, 0) << Large.Output;
  EXPECT_NE(Large.Output.find("3008 bytes from 10.92.0.2"), std::string::npos) << Large.Output;
  ASSERT_TRUE(SendUnknownIcmpType());
  EXPECT_TRUE(
      First.WaitForText("event: IPv4 dropped a datagram: ICMP type not handled (1 in all)", 5000))
      << First.Output();
  First.Signal(SIGINT);
  EXPECT_EQ(First.Wait(10000), 0) << First.Output();
  for (const char *Line : {"event: address 10.92.0.2/24 applied", "event: group 224.0.0.1 joined",
                           "event: group 239.1.2.3 joined", "netrune-host: policy static\n",
                           "netrune-host: leak report: empty"}) {
    EXPECT_NE(First.Output().find(Line), std::string::npos) << Line << "\n" << First.Output();
  }
  // Its own capture of the card: five replies, each checksum good, nothing flagged.
  EXPECT_EQ(
      ip4_tshark::ExpectClean(Capture, ip4_tshark::kFromUs + " && icmp.type == 0",
                              {"ip.checksum.status", "icmp.checksum.status"}, ip4_tshark::kFromUs),
      5u);

  ChildProcess Second;
  ASSERT_TRUE(Second.Start(NETRUNE_HOST_PROGRAM, {"--tap", kTap, "--variables", Variables}))
      << Second.Output();
  ASSERT_TRUE(Second.WaitForText("station address 10.92.0.2/24", 10000)) << Second.Output();
  EXPECT_TRUE(Second.WaitForText("policy static (from the variable store)", 5000))
      << Second.Output();
  CommandResult Again = RunCommand("ping -c 1 -W 2 " + std::string(kOurAddress));
  EXPECT_EQ(Again.ExitCode, 0) << Again.Output;
  Second.Signal(SIGTERM);
  EXPECT_EQ(Second.Wait(10000), 0) << Second.Output();
  EXPECT_NE(Second.Output().find("netrune-host: leak report: empty"), std::string::npos)
      << Second.Output();
}

TEST_F(NetruneHostOnTap, TakesItsAddressFromDnsmasq) {
  if (!Sh("command -v dnsmasq")) {
    GTEST_SKIP() << "dnsmasq is not installed (package dnsmasq-base)";
  }
  std::string Leases = Base + ".leases";
  ChildProcess Server;
  ASSERT_TRUE(Server.Start(
      "/usr/sbin/dnsmasq",
      {"--no-daemon", "--port=0", "--interface=" + std::string(kTap), "--bind-interfaces",
       "--dhcp-range=10.92.0.50,10.92.0.60,255.255.255.0,1h", "--dhcp-option=3,10.92.0.1",
       "--dhcp-option=6,10.92.0.1", "--no-ping", "--dhcp-leasefile=" + Leases,
       "--pid-file=" + Base + ".pid", "--user=root", "--log-dhcp"}))
      << Server.Output();
  ASSERT_TRUE(Server.WaitForText("DHCP, IP range 10.92.0.50", 5000)) << Server.Output();

  ChildProcess Host;
  ASSERT_TRUE(Host.Start(NETRUNE_HOST_PROGRAM, {"--tap", kTap, "--dhcp", "-v", "--pcap", Capture}))
      << Host.Output();
  ASSERT_TRUE(Host.WaitForText("event: DNS servers 10.92.0.1", 20000)) << Host.Output();
  std::smatch Found;
  std::string Output = Host.Output();
  ASSERT_TRUE(std::regex_search(Output, Found,
                                std::regex("station address (10\\.92\\.0\\.(5[0-9]|60))/24")))
      << Output;
  std::string Address = Found[1];
  EXPECT_NE(Output.find("event: DHCP lease of " + Address +
                        "/24 from 10.92.0.1, router 10.92.0.1, for 3600 s"),
            std::string::npos)
      << Output;
  CommandResult Ping = RunCommand("ping -c 2 -i 0.2 -W 2 " + Address);
  EXPECT_EQ(Ping.ExitCode, 0) << Ping.Output;
  Host.Signal(SIGINT);
  EXPECT_EQ(Host.Wait(10000), 0) << Host.Output();
  EXPECT_NE(Host.Output().find("netrune-host: leak report: empty"), std::string::npos)
      << Host.Output();
  Server.Signal(SIGTERM);
  Server.Wait(5000);
  EXPECT_NE(
      Server.Output().find("DHCPACK(" + std::string(kTap) + ") " + Address + " 02:00:00:00:00:0a"),
      std::string::npos)
      << Server.Output();
  std::stringstream Lease;
  Lease << std::ifstream(Leases).rdbuf();
  EXPECT_NE(Lease.str().find("02:00:00:00:00:0a " + Address), std::string::npos) << Lease.str();
  // What we sent the server: a discover and a request (a slow run may repeat one), each
  // checksum good.
  EXPECT_GE(
      ip4_tshark::ExpectClean(Capture, ip4_tshark::kFromUs + " && udp.dstport == 67",
                              {"ip.checksum.status", "udp.checksum.status"}, ip4_tshark::kFromUs),
      2u);
}

}  // namespace
}  // namespace netrune_linux
