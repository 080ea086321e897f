// Our ARP against the Linux kernel's over a TAP device in a network namespace the test makes
// for itself: each resolves the other (`ip neigh` learns ours) and tshark reads the capture of
// the exchange. Skips with the reason where TAP devices or namespaces are unavailable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/lib/globals.h"
#include "platform/core/firmware_model.h"
#include "platform/core/protocol_db.h"
#include "platform/core/snp/tap_nic.h"
#include "platform/drivers/arp_driver.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "tests/support/command_output.h"
#include "tests/support/static_module.h"

namespace {

const MacBytes kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
const char *kTap = "nrarp0";

std::string WhyNot() {
  if (::geteuid() != 0) {
    return "needs root for a network namespace and a TAP device";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    return "no /dev/net/tun";
  }
  if (std::system("command -v ip > /dev/null 2>&1") != 0) {
    return "iproute2 (ip) is not installed";
  }
  // From here on the process has a namespace of its own: nothing it does is seen outside.
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  return "";
}

std::string MacText(const MacBytes &Mac) {
  char Text[18];
  std::snprintf(Text, sizeof(Text), "%02x:%02x:%02x:%02x:%02x:%02x", Mac[0], Mac[1], Mac[2], Mac[3],
                Mac[4], Mac[5]);
  return Text;
}

struct Resolved {
  int Signals = 0;
  UINT8 Mac[32] = {};
};

VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) {
  static_cast<Resolved *>(Context)->Signals++;
}

class ArpLinuxPeer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (Arp != nullptr) {
      Sb->DestroyChild(Sb, Child);
    }
    if (Started) {
      EXPECT_EQ(EFI_SUCCESS, ArpDriverUninstall());
      EXPECT_EQ(EFI_SUCCESS, MnpDriverUninstall());
      Tap.reset();
      EXPECT_EQ(EFI_SUCCESS, UninstallDpcProtocol());
      EXPECT_EQ("", Model.LeakReport());
    }
  }
  // Runs the model in small steps of virtual time with real time passing, so that the kernel's
  // answers arrive between the MNP's polls of the TAP device; true once Done says so.
  bool Pump(const std::function<bool()> &Done, int WallMilliseconds) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WallMilliseconds);
    while (std::chrono::steady_clock::now() < Deadline) {
      if (Done()) {
        return true;
      }
      Model.AdvanceTimeMs(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Done();
  }

  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "ArpPeer"};
  std::unique_ptr<TapNic> Tap;
  bool Started = false;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  std::string Capture_;
};

TEST_F(ArpLinuxPeer, ResolvesTheKernelAndTheKernelLearnsUs) {
  std::string Why = WhyNot();
  if (!Why.empty()) {
    GTEST_SKIP() << Why;
  }
  std::string Error;
  Capture_ = std::string("/tmp/arp_linux.") + std::to_string(::getpid()) + ".pcap";
  Tap = TapNic::Open(Model, kTap, kOurMac, &Error, NicOptions{}, Capture_);
  ASSERT_NE(nullptr, Tap) << Error;
  EFI_HANDLE Dpc = nullptr, MnpHandle = nullptr, ArpHandle = nullptr;
  ASSERT_EQ(EFI_SUCCESS, InstallDpcProtocol(&Dpc));
  ASSERT_EQ(EFI_SUCCESS, MnpDriverInstall(gImageHandle, &MnpHandle));
  ASSERT_EQ(EFI_SUCCESS, ArpDriverInstall(gImageHandle, &ArpHandle));
  Started = true;
  gBS->ConnectController(Tap->Handle(), nullptr, nullptr, TRUE);
  Sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(
      Model.Protocols().InterfaceOf(Tap->Handle(), kEfiArpServiceBindingProtocolGuid));
  ASSERT_NE(nullptr, Sb);
  ASSERT_EQ(EFI_SUCCESS, Sb->CreateChild(Sb, &Child));
  Arp = static_cast<EFI_ARP_PROTOCOL *>(Model.Protocols().InterfaceOf(Child, kEfiArpProtocolGuid));
  ASSERT_NE(nullptr, Arp);

  // Linux at 10.88.0.1, we at 10.88.0.2. IPv6 stays off so that only our traffic is seen.
  std::system((std::string("sysctl -qw net.ipv6.conf.") + kTap + ".disable_ipv6=1 >/dev/null 2>&1")
                  .c_str());
  ASSERT_EQ(0, std::system((std::string("ip link set lo up && ip link set ") + kTap +
                            " up && ip addr add 10.88.0.1/24 dev " + kTap)
                               .c_str()));
  // The kernel's side of the TAP (sysfs shows the namespace it was mounted in, not ours).
  std::string Link = RunCommand(std::string("ip -o link show dev ") + kTap).Output;
  size_t At = Link.find("link/ether ");
  ASSERT_NE(std::string::npos, At) << Link;
  std::string KernelMac = Link.substr(At + 11, 17);
  ASSERT_NE(MacText(kOurMac), KernelMac);

  std::array<UINT8, 4> Station = {10, 88, 0, 2}, Kernel = {10, 88, 0, 1};
  EFI_ARP_CONFIG_DATA Config{};
  Config.SwAddressType = 0x0800;
  Config.SwAddressLength = 4;
  Config.StationAddress = Station.data();
  // Generous retries: the kernel may take a moment to bring the link up.
  Config.RetryCount = 10;
  Config.RetryTimeOut = 5000000;  // half a second
  ASSERT_EQ(EFI_SUCCESS, Arp->Configure(Arp, &Config));

  // 1. Our request, the kernel's reply.
  Resolved Answer;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(EFI_SUCCESS,
            gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &Answer, &Event));
  EFI_STATUS Status = Arp->Request(Arp, Kernel.data(), Event, Answer.Mac);
  ASSERT_EQ(EFI_NOT_READY, Status);
  EXPECT_TRUE(Pump([&] { return Answer.Signals > 0; }, 8000)) << "no answer from the kernel";
  gBS->CloseEvent(Event);
  ASSERT_EQ(1, Answer.Signals);
  MacBytes Got;
  std::memcpy(Got.data(), Answer.Mac, 6);
  EXPECT_EQ(KernelMac, MacText(Got));
  UINT8 Cached[32] = {};
  EXPECT_EQ(EFI_SUCCESS, Arp->Request(Arp, Kernel.data(), nullptr, Cached));
  EXPECT_EQ(0, std::memcmp(Cached, Answer.Mac, 6));

  // 2. The kernel resolving us: it forgets what our request taught it, then has a datagram
  // for 10.88.0.2 to send, and asks. Our answer must land in its neighbour table.
  std::system((std::string("ip neigh flush dev ") + kTap + " >/dev/null 2>&1").c_str());
  int Socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(Socket, 0);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.88.0.2", &To.sin_addr);
  const char Payload[] = "netrune";
  ASSERT_GT(
      ::sendto(Socket, Payload, sizeof(Payload), 0, reinterpret_cast<sockaddr *>(&To), sizeof(To)),
      0);
  ::close(Socket);
  std::string Neighbours;
  std::string Expected = "lladdr " + MacText(kOurMac);
  bool Learnt = Pump(
      [&] {
        Neighbours = RunCommand(std::string("ip neigh show 10.88.0.2 dev ") + kTap).Output;
        return Neighbours.find(Expected) != std::string::npos &&
               Neighbours.find("INCOMPLETE") == std::string::npos;
      },
      8000);
  EXPECT_TRUE(Learnt) << "ip neigh: " << Neighbours;
  EXPECT_EQ(std::string::npos, Neighbours.find("FAILED")) << Neighbours;
  EXPECT_GE(Tap->FramesRead(), 2u);

  // 3. The conversation as tshark reads it: both sides' ARP, nothing malformed.
  if (std::system("command -v tshark > /dev/null 2>&1") != 0) {
    std::remove(Capture_.c_str());
    GTEST_SKIP() << "tshark is not installed (the exchange itself passed)";
  }
  std::string Dissected = RunCommand("tshark -r '" + Capture_ + "'; echo \"exit=$?\"").Output;
  std::remove(Capture_.c_str());
  EXPECT_NE(std::string::npos, Dissected.find("exit=0")) << Dissected;
  EXPECT_EQ(std::string::npos, Dissected.find("Malformed")) << Dissected;
  EXPECT_NE(std::string::npos, Dissected.find("Who has 10.88.0.1? Tell 10.88.0.2")) << Dissected;
  EXPECT_NE(std::string::npos, Dissected.find("Who has 10.88.0.2? Tell 10.88.0.1")) << Dissected;
  EXPECT_NE(std::string::npos, Dissected.find("10.88.0.2 is at " + MacText(kOurMac))) << Dissected;
}

}  // namespace
