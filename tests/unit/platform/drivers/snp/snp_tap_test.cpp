// The TAP card against the Linux kernel: inside a private network namespace made for the test,
// an ARP request sent through the card reaches the kernel, and the kernel's reply comes back
// through Receive with its addresses. Skips where TAP devices or namespaces are unavailable.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/core/snp/tap_nic.h"
#include "tests/unit/platform/drivers/snp/snp_frames.h"

namespace {

// Why the test cannot run here, or empty when it can (the process is then in a namespace of
// its own, so nothing it does to links is seen outside).
std::string EnterPrivateNetworkNamespace() {
  if (::geteuid() != 0) {
    return "needs root for a network namespace and a TAP device";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    return "no /dev/net/tun";
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  return "";
}

bool Shell(const std::string &Command) {
  return std::system(Command.c_str()) == 0;
}

TEST(TapCard, RefusesANameTheKernelCannotTake) {
  FirmwareModel Model;
  std::string Error;
  EXPECT_EQ(nullptr, TapNic::Open(Model, std::string(40, 'x'), kMacA, &Error));
  EXPECT_NE(std::string::npos, Error.find("too long")) << Error;
}

TEST(TapCard, TheDefaultMacIsUnicastLocalAndStablePerName) {
  MacBytes First = TapDefaultMac("nrtap0");
  EXPECT_EQ(First, TapDefaultMac("nrtap0"));
  EXPECT_NE(First, TapDefaultMac("nrtap1"));
  EXPECT_EQ(0, First[0] & 1) << "unicast";
  EXPECT_EQ(2, First[0] & 2) << "locally administered";
}

TEST(TapCard, ExchangesFramesWithTheKernel) {
  std::string Why = EnterPrivateNetworkNamespace();
  if (!Why.empty()) {
    GTEST_SKIP() << Why;
  }
  FirmwareModel Model;
  std::string Error;
  std::unique_ptr<TapNic> Tap = AddTapNic(Model, "nrsnp0", kMacA, &Error);
  ASSERT_NE(nullptr, Tap) << Error;
  ASSERT_TRUE(Shell("ip link set nrsnp0 up && ip addr add 10.77.0.1/24 dev nrsnp0"));
  SimulatedNic &Nic = Tap->Nic();
  BringUp(Nic);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Nic.Protocol();

  // Who has 10.77.0.1? Tell 10.77.0.2 (us).
  std::vector<UINT8> Arp = {0, 1, 8, 0, 6, 4, 0, 1};
  Arp.insert(Arp.end(), kMacA.begin(), kMacA.end());
  Arp.insert(Arp.end(), {10, 77, 0, 2, 0, 0, 0, 0, 0, 0, 10, 77, 0, 1});
  EFI_MAC_ADDRESS Dest = EfiMac(kBroadcast);
  UINT16 Type = 0x0806;
  std::vector<UINT8> Buffer(14);
  Buffer.insert(Buffer.end(), Arp.begin(), Arp.end());

  // The kernel may still be setting the link up (IPv6 duplicate detection and the like): ask
  // again until the reply comes, within a few seconds of wall time.
  Frame Reply;
  EFI_MAC_ADDRESS Src{};
  UINT16 Protocol = 0;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Reply.empty() && std::chrono::steady_clock::now() < Deadline) {
    ASSERT_EQ(EFI_SUCCESS,
              Snp->Transmit(Snp, 14, Buffer.size(), Buffer.data(), nullptr, &Dest, &Type));
    VOID *TxBuf;
    Snp->GetStatus(Snp, nullptr, &TxBuf);
    for (int I = 0; I < 50 && Reply.empty(); I++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      UINT8 In[1600];
      UINTN Size = sizeof(In);
      EFI_MAC_ADDRESS D{};
      if (Snp->Receive(Snp, nullptr, &Size, In, &Src, &D, &Protocol) == EFI_SUCCESS &&
          Protocol == 0x0806 && Size >= 42 && In[21] == 2) {
        Reply.assign(In, In + Size);
        EXPECT_EQ(0, std::memcmp(D.Addr, kMacA.data(), 6));
      }
    }
  }
  ASSERT_FALSE(Reply.empty()) << "no ARP reply from the kernel";
  EXPECT_GE(Tap->FramesWritten(), 1u);
  EXPECT_GE(Tap->FramesRead(), 1u);
  // The kernel's answer: its MAC as sender, 10.77.0.1 as sender address, us as target.
  EXPECT_EQ(0, std::memcmp(Src.Addr, Reply.data() + 22, 6));
  EXPECT_EQ((std::vector<UINT8>{10, 77, 0, 1}),
            std::vector<UINT8>(Reply.begin() + 28, Reply.begin() + 32));
  EXPECT_EQ(0, std::memcmp(Reply.data() + 32, kMacA.data(), 6));
}

}  // namespace
