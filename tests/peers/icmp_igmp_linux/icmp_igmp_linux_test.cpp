// The IPv4 service's ICMP and IGMP against the Linux kernel over a TAP device in a network
// namespace the test makes for itself: Linux pings our address (also with 3000 bytes, so that
// both directions fragment), and a Linux bridge acting as IGMP querier gets our reports for a
// joined group (its snooping table learns the group; a capture taken in the namespace shows the
// queries and our answers, which tshark reads without a warning). The model runs in real time
// against the TAP, with the service's IGMP tick once a second of wall time. Skips with the
// reason where TAP devices or namespaces are unavailable.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "netrune/ip4/igmp.h"
#include "netrune/ip4/receive.h"
#include "netrune/ip4/route_table.h"
#include "netrune/netlib/deferred.h"
#include "netrune/netlib/service_child.h"
#include "platform/core/firmware_model.h"
#include "platform/core/snp/tap_nic.h"
#include "platform/drivers/arp_driver.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "tests/support/command_output.h"
#include "tests/support/static_module.h"
#include "tests/support/use_model.h"
#include "tests/unit/netrune/ip4/service_fixture.h"
#include "tests/unit/netrune/ip4/tshark_check.h"

namespace {

const MacBytes kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
const char *kTap = "nrip0";
const UINT32 kOurAddress = 0x0A590002;  // 10.89.0.2
const UINT32 kSubnetMask = 0xFFFFFF00u;

std::string WhyNot() {
  if (::geteuid() != 0) {
    return "needs root for a network namespace and a TAP device";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    return "no /dev/net/tun";
  }
  for (const char *Tool : {"ip", "ping", "bridge", "tshark"}) {
    if (std::system((std::string("command -v ") + Tool + " > /dev/null 2>&1").c_str()) != 0) {
      return std::string(Tool) + " is not installed";
    }
  }
  // From here on the process has a namespace of its own: nothing it does is seen outside.
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  return "";
}

bool Sh(const std::string &Command) {
  return std::system((Command + " > /dev/null 2>&1").c_str()) == 0;
}

// The platform's drivers on the TAP card and, above them, an IPv4 service at 10.89.0.2/24
// built as the driver's Start leaves it (receiving, all-systems group joined), with one
// instance on the default address.
class ServiceOnTap : public ::testing::Test {
 protected:
  void TearDown() override {
    if (IpSb != nullptr) {
      IpSb->ServiceState = IP4_SB_DESTROYING;
      if (Instance.BoundInterface != nullptr) {
        TplGuard Guard(TPL_CALLBACK);
        RemoveEntryList(&Instance.InterfaceLink);
        RemoveEntryList(&Instance.ChildLink);
        Ip4LinkRelease(Instance.BoundInterface, &Instance);
        Ip4RtTableRelease(Instance.PrivateRoutes);
      }
      if (IpSb->PrimaryInterface != nullptr) {
        Ip4LinkRelease(IpSb->PrimaryInterface, nullptr);
      }
      Ip4ReassemblyTableClean(&IpSb->Reassembly);
      Ip4IgmpCleanUp(IpSb.get());
      if (IpSb->PrimaryRouteTable != nullptr) {
        Ip4RtTableRelease(IpSb->PrimaryRouteTable);
      }
    }
    if (Mnp != nullptr) {
      gBS->CloseProtocol(MnpChild, &kEfiManagedNetworkProtocolGuid, Agent, Tap->Handle());
    }
    if (MnpChild != nullptr) {
      NetServiceChildDestroy(Tap->Handle(), Agent, &kEfiManagedNetworkServiceBindingProtocolGuid,
                             MnpChild);
    }
    if (Agent != nullptr) {
      gBS->UninstallProtocolInterface(Agent, &kEfiDriverBindingProtocolGuid, &AgentBinding);
    }
    if (Started) {
      EXPECT_EQ(EFI_SUCCESS, ArpDriverUninstall());
      EXPECT_EQ(EFI_SUCCESS, MnpDriverUninstall());
      Tap.reset();
      EXPECT_EQ(EFI_SUCCESS, UninstallDpcProtocol());
      EXPECT_EQ("", Model.LeakReport());
    }
    std::remove(Capture.c_str());
  }

  // Brings the TAP up with Linux at 10.89.0.1 (on the TAP itself, or on Bridge when given).
  void Start(const std::string &Bridge = "") {
    ReleaseNetruneCachesBeforeReports(Model);
    std::string Error;
    Capture = "/tmp/icmp_igmp_linux." + std::to_string(::getpid()) + ".pcap";
    Tap = TapNic::Open(Model, kTap, kOurMac, &Error, NicOptions{});
    ASSERT_NE(nullptr, Tap) << Error;
    Sh(std::string("sysctl -qw net.ipv6.conf.") + kTap + ".disable_ipv6=1");
    ASSERT_TRUE(Sh(std::string("ip link set lo up && ip link set ") + kTap + " up"));
    std::string Linux = kTap;
    if (!Bridge.empty()) {
      ASSERT_TRUE(Sh(Bridge)) << Bridge;
      Sh("sysctl -qw net.ipv6.conf.nrbr0.disable_ipv6=1");
      ASSERT_TRUE(Sh(std::string("ip link set ") + kTap + " master nrbr0 && ip link set nrbr0 up"));
      Linux = "nrbr0";
    }
    ASSERT_TRUE(Sh("ip addr add 10.89.0.1/24 dev " + Linux));

    EFI_HANDLE Dpc = nullptr, MnpHandle = nullptr, ArpHandle = nullptr;
    ASSERT_EQ(EFI_SUCCESS, InstallDpcProtocol(&Dpc));
    ASSERT_EQ(EFI_SUCCESS, MnpDriverInstall(gImageHandle, &MnpHandle));
    ASSERT_EQ(EFI_SUCCESS, ArpDriverInstall(gImageHandle, &ArpHandle));
    Started = true;
    ASSERT_EQ(EFI_SUCCESS, NetDeferredSetUp());
    ASSERT_EQ(EFI_SUCCESS, gBS->ConnectController(Tap->Handle(), nullptr, nullptr, TRUE));
    AgentBinding = {ip4_link_test::AgentSupported,
                    ip4_link_test::AgentStart,
                    ip4_link_test::AgentStop,
                    0x10,
                    gImageHandle,
                    nullptr};
    ASSERT_EQ(EFI_SUCCESS, gBS->InstallProtocolInterface(&Agent, &kEfiDriverBindingProtocolGuid,
                                                         EFI_NATIVE_INTERFACE, &AgentBinding));
    AgentBinding.DriverBindingHandle = Agent;
    ASSERT_EQ(EFI_SUCCESS,
              NetServiceChildCreate(Tap->Handle(), Agent,
                                    &kEfiManagedNetworkServiceBindingProtocolGuid, &MnpChild));
    ASSERT_EQ(EFI_SUCCESS,
              gBS->OpenProtocol(MnpChild, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp, Agent,
                                Tap->Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER));
    EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig{};
    MnpConfig.ProtocolTypeFilter = IP4_ETHER_PROTO;
    MnpConfig.EnableUnicastReceive = TRUE;
    MnpConfig.EnableMulticastReceive = TRUE;
    MnpConfig.EnableBroadcastReceive = TRUE;
    MnpConfig.FlushQueuesOnReset = TRUE;
    ASSERT_EQ(EFI_SUCCESS, Mnp->Configure(Mnp, &MnpConfig));

    IpSb = std::make_unique<IP4_SERVICE_BLOCK>();
    ip4_service_test::InitServiceRecord(IpSb.get(), Mnp, MnpConfig);
    IP4_LINK_INTERFACE *Primary = Ip4LinkCreate(Mnp, Tap->Handle(), Agent);
    ASSERT_NE(nullptr, Primary);
    InsertHeadList(&IpSb->InterfaceList, &Primary->ServiceLink);
    IpSb->PrimaryInterface = Primary;
    ASSERT_EQ(EFI_SUCCESS, Ip4LinkConfigure(Primary, kOurAddress, kSubnetMask));
    IpSb->PrimaryRouteTable = Ip4RtTableCreate();
    ASSERT_NE(nullptr, IpSb->PrimaryRouteTable);
    ASSERT_EQ(EFI_SUCCESS,
              Ip4RtAdd(IpSb->PrimaryRouteTable, kOurAddress & kSubnetMask, kSubnetMask, 0));
    ASSERT_EQ(EFI_SUCCESS, Ip4LinkStartReceive(Primary, nullptr, Ip4ReceiveFrame, IpSb.get()));
    {
      TplGuard Guard(TPL_CALLBACK);
      ASSERT_EQ(EFI_SUCCESS, Ip4IgmpStart(IpSb.get()));
    }

    // The instance joining groups, as Configure leaves one on the default address.
    std::memset(&Instance, 0, sizeof(Instance));
    Instance.Signature = IP4_PROTOCOL_SIGNATURE;
    Instance.OwnerService = IpSb.get();
    InitializeListHead(&Instance.ReceivedQueue);
    InitializeListHead(&Instance.DeliveredQueue);
    NetItemMapInit(&Instance.ReceiveTokens);
    NetItemMapInit(&Instance.TransmitTokens);
    Instance.PrivateRoutes = Ip4RtTableCreate();
    ASSERT_NE(nullptr, Instance.PrivateRoutes);
    Primary->RefCnt++;
    Instance.BoundInterface = Primary;
    InsertTailList(&Primary->IpInstances, &Instance.InterfaceLink);
    InsertTailList(&IpSb->ChildList, &Instance.ChildLink);
    Instance.InstanceState = IP4_INSTANCE_CONFIGURED;
  }

  // Runs the model in small steps of virtual time with real time passing, the IGMP tick once a
  // second of wall time, until Done says so or the time is up.
  bool Pump(const std::function<bool()> &Done, int WallMilliseconds) {
    auto Now = std::chrono::steady_clock::now;
    auto Deadline = Now() + std::chrono::milliseconds(WallMilliseconds);
    while (Now() < Deadline) {
      if (Done()) {
        return true;
      }
      Model.AdvanceTimeMs(10);
      if (Now() >= NextTick) {
        NextTick = Now() + std::chrono::seconds(1);
        TplGuard Guard(TPL_CALLBACK);
        Ip4IgmpTick(IpSb.get());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Done();
  }

  // Runs Command in the namespace while the model keeps answering; its result.
  CommandResult RunWhilePumping(const std::string &Command, int WallMilliseconds) {
    std::future<CommandResult> Result =
        std::async(std::launch::async, [Command] { return RunCommand(Command + " 2>&1"); });
    Pump([&] { return Result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
         WallMilliseconds);
    return Result.get();
  }

  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "Netrune"};
  std::unique_ptr<TapNic> Tap;
  bool Started = false;
  EFI_DRIVER_BINDING_PROTOCOL AgentBinding{};
  EFI_HANDLE Agent = nullptr;
  EFI_HANDLE MnpChild = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  std::unique_ptr<IP4_SERVICE_BLOCK> IpSb;
  IP4_PROTOCOL_INSTANCE Instance{};
  std::chrono::steady_clock::time_point NextTick = std::chrono::steady_clock::now();
  std::string Capture;
};

// tshark started in the namespace on Device, writing Capture, until stopped.
struct NamespaceCapture {
  NamespaceCapture(const std::string &Device, const std::string &Path, int Seconds) {
    Done = std::async(std::launch::async, [=] {
      return RunCommand("tshark -q -i " + Device + " -a duration:" + std::to_string(Seconds) +
                        " -w '" + Path + "' 2>&1");
    });
  }
  std::future<CommandResult> Done;
};

TEST_F(ServiceOnTap, LinuxPingsUsAlsoWithFragmentedEchoes) {
  std::string Why = WhyNot();
  if (!Why.empty()) {
    GTEST_SKIP() << Why;
  }
  Start();
  ASSERT_FALSE(HasFatalFailure());
  NamespaceCapture Tshark(kTap, Capture, 8);
  Pump([] { return false; }, 1500);  // the capture starts

  CommandResult Small = RunWhilePumping("ping -c 3 -i 0.3 -W 3 10.89.0.2", 15000);
  EXPECT_EQ(Small.ExitCode, 0) << Small.Output;
  EXPECT_NE(Small.Output.find("3 received"), std::string::npos) << Small.Output;
  CommandResult Large = RunWhilePumping("ping -c 3 -i 0.3 -W 3 -s 3000 10.89.0.2", 15000);
  EXPECT_EQ(Large.ExitCode, 0) << Large.Output;
  EXPECT_NE(Large.Output.find("3 received"), std::string::npos) << Large.Output;
  EXPECT_NE(Large.Output.find("3008 bytes from 10.89.0.2"), std::string::npos) << Large.Output;

  CommandResult Captured = [&] {
    std::future<CommandResult> &F = Tshark.Done;
    Pump([&] { return F.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    return F.get();
  }();
  ASSERT_EQ(Captured.ExitCode, 0) << Captured.Output;
  // Our six replies, the three large ones reassembled from their fragments.
  std::vector<std::string> Replies = ip4_tshark::FieldLines(
      Capture, ip4_tshark::kFromUs + " && icmp.type == 0", {"icmp.checksum.status", "ip.len"});
  EXPECT_EQ(Replies.size(), 6u);
  EXPECT_EQ(
      ip4_tshark::ExpectClean(Capture, ip4_tshark::kFromUs + " && icmp",
                              {"ip.checksum.status", "icmp.checksum.status"}, ip4_tshark::kFromUs),
      6u);
  EXPECT_EQ(
      ip4_tshark::FieldLines(Capture, ip4_tshark::kFromUs + " && ip.flags.mf == 1 && ip.proto == 1",
                             {"ip.frag_offset"})
          .size(),
      6u)
      << "each large reply leaves in three pieces, two of them with more to follow";
}

TEST_F(ServiceOnTap, BridgeQuerierGetsOurReports) {
  std::string Why = WhyNot();
  if (!Why.empty()) {
    GTEST_SKIP() << Why;
  }
  // Queries every 2 s, answers asked within 1 s (MaxRespTime 10).
  Start(
      "ip link add nrbr0 type bridge mcast_snooping 1 mcast_querier 1 mcast_igmp_version 2"
      " mcast_query_interval 200 mcast_query_response_interval 100"
      " mcast_startup_query_interval 200 mcast_startup_query_count 1");
  ASSERT_FALSE(HasFatalFailure());
  NamespaceCapture Tshark(kTap, Capture, 9);
  Pump([] { return false; }, 1500);
  {
    TplGuard Guard(TPL_CALLBACK);
    ASSERT_EQ(EFI_SUCCESS, Ip4IgmpJoin(&Instance, 0xEF010203));  // 239.1.2.3
  }
  std::string Mdb;
  Pump(
      [&] {
        Mdb = RunCommand("bridge mdb show dev nrbr0 2>&1").Output;
        return false;  // run the whole capture: queries and answers keep coming
      },
      8500);
  Mdb = RunCommand("bridge mdb show dev nrbr0 2>&1").Output;
  EXPECT_NE(Mdb.find("239.1.2.3"), std::string::npos) << "snooping learnt the group: " << Mdb;
  EXPECT_NE(Mdb.find(kTap), std::string::npos) << Mdb;
  CommandResult Captured = Tshark.Done.get();
  ASSERT_EQ(Captured.ExitCode, 0) << Captured.Output;

  // Queries from the bridge, and more of our reports than the two a join sends unasked.
  std::vector<std::string> Queries =
      ip4_tshark::FieldLines(Capture, "igmp.type == 0x11", {"igmp.max_resp"});
  EXPECT_GE(Queries.size(), 2u);
  std::vector<std::string> Reports = ip4_tshark::FieldLines(
      Capture, ip4_tshark::kFromUs + " && igmp.type == 0x16", {"igmp.maddr"});
  size_t ForGroup = 0;
  for (const std::string &R : Reports) {
    ForGroup += R == "239.1.2.3" ? 1 : 0;
  }
  EXPECT_GT(ForGroup, 2u) << "answers to the queries";
  EXPECT_EQ(
      ip4_tshark::ExpectClean(Capture, ip4_tshark::kFromUs + " && igmp",
                              {"ip.checksum.status", "igmp.checksum.status"}, ip4_tshark::kFromUs),
      Reports.size());
  EXPECT_EQ(IpSb->Drops.Count[Ip4DropIgmpBadChecksum], 0u);
  EXPECT_EQ(IpSb->Drops.Count[Ip4DropIgmpTooShort], 0u);
}

}  // namespace
