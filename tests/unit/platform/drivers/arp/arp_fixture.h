// Shared set-up of the ARP tests: a firmware model with the deferred procedure service, a hub
// with two simulated cards, the MNP and ARP drivers connected to both, ARP children made
// through the service binding, resolution probes that record each signal (time, TPL and the
// answer at that moment), and ARP frame builders and readers. Relies on the model's SNP hub.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/lib/globals.h"
#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/protocol_db.h"
#include "platform/core/snp/net_hub.h"
#include "platform/drivers/arp_driver.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "tests/support/static_module.h"
#include "uefi/protocol/managed_network.h"

namespace arp_test {

inline const MacBytes kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
inline const MacBytes kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
inline const MacBytes kMacPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
inline const MacBytes kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

using Ip = std::array<UINT8, 4>;
inline const Ip kIpA = {10, 0, 0, 1};
inline const Ip kIpB = {10, 0, 0, 2};
inline const Ip kIpPeer = {10, 0, 0, 7};
inline const Ip kIpNobody = {10, 0, 0, 99};

// 100 ns units, as the ARP configuration counts.
constexpr UINT32 kSecond = 10000000u;

inline MacBytes MacOf(const UINT8 *Bytes) {
  MacBytes Out;
  std::memcpy(Out.data(), Bytes, 6);
  return Out;
}

// An ARP packet for IPv4 over Ethernet in a frame (not padded).
inline Frame ArpFrame(UINT16 Operation, const MacBytes &SenderMac, const Ip &SenderIp,
                      const MacBytes &TargetMac, const Ip &TargetIp, const MacBytes &Destination) {
  Frame F(Destination.begin(), Destination.end());
  F.insert(F.end(), SenderMac.begin(), SenderMac.end());
  F.insert(F.end(), {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, static_cast<UINT8>(Operation)});
  F.insert(F.end(), SenderMac.begin(), SenderMac.end());
  F.insert(F.end(), SenderIp.begin(), SenderIp.end());
  F.insert(F.end(), TargetMac.begin(), TargetMac.end());
  F.insert(F.end(), TargetIp.begin(), TargetIp.end());
  return F;
}

// An ARP packet as read off the wire.
struct WireArp {
  MacBytes Destination;
  UINT16 Operation;
  MacBytes SenderMac;
  Ip SenderIp;
  MacBytes TargetMac;
  Ip TargetIp;
  UINT64 TimeNs;
  int SourcePort;
};

inline std::vector<WireArp> ArpOnWire(const NetHub &Hub) {
  std::vector<WireArp> Out;
  for (const HubFrame &F : Hub.Carried()) {
    const Frame &B = F.Bytes;
    if (!FrameIsArp(B) || B.size() < 42) {
      continue;
    }
    WireArp A;
    A.Destination = MacOf(B.data());
    A.Operation = static_cast<UINT16>((B[20] << 8) | B[21]);
    A.SenderMac = MacOf(B.data() + 22);
    std::memcpy(A.SenderIp.data(), B.data() + 28, 4);
    A.TargetMac = MacOf(B.data() + 32);
    std::memcpy(A.TargetIp.data(), B.data() + 38, 4);
    A.TimeNs = F.TimeNs;
    A.SourcePort = F.SourcePort;
    Out.push_back(A);
  }
  return Out;
}

inline size_t CountArp(const NetHub &Hub, UINT16 Operation, const Ip &Target) {
  size_t Count = 0;
  for (const WireArp &A : ArpOnWire(Hub)) {
    Count += A.Operation == Operation && A.TargetIp == Target ? 1 : 0;
  }
  return Count;
}

// A resolved event with the answer buffer it was given: every signal is recorded with the
// virtual time, the TPL and the first six bytes of the answer at that moment.
class ResolveProbe {
 public:
  struct Signal {
    UINT64 TimeNs;
    EFI_TPL Tpl;
    MacBytes Mac;
  };
  // MustCreate false: under injected allocation failures the event may not be made (Event is
  // then none).
  explicit ResolveProbe(EFI_TPL Tpl = TPL_NOTIFY, bool MustCreate = true) {
    EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, Notify, this, &Event);
    if (EFI_ERROR(Status)) {
      Event = nullptr;
    }
    if (MustCreate) {
      EXPECT_EQ(EFI_SUCCESS, Status);
    }
    std::memset(Answer, 0, sizeof(Answer));
  }
  ~ResolveProbe() {
    if (Event != nullptr && FirmwareModel::Exists()) {
      gBS->CloseEvent(Event);
    }
  }
  ResolveProbe(const ResolveProbe &) = delete;
  ResolveProbe &operator=(const ResolveProbe &) = delete;

  EFI_EVENT Event = nullptr;
  UINT8 Answer[32];
  std::vector<Signal> Signals;

 private:
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) {
    ResolveProbe *P = static_cast<ResolveProbe *>(Context);
    P->Signals.push_back({FirmwareModel::Current().NowNs(),
                          FirmwareModel::Current().Events().CurrentTpl(), MacOf(P->Answer)});
  }
};

struct ArpChild {
  EFI_HANDLE Handle = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
};

// Configuration of an IPv4 ARP instance; zeros select the driver's defaults.
inline EFI_ARP_CONFIG_DATA ArpConfig(Ip *Station, UINT32 EntryTimeOut = 0, UINT32 RetryCount = 0,
                                     UINT32 RetryTimeOut = 0) {
  EFI_ARP_CONFIG_DATA Config{};
  Config.SwAddressType = 0x0800;
  Config.SwAddressLength = 4;
  Config.StationAddress = Station->data();
  Config.EntryTimeOut = EntryTimeOut;
  Config.RetryCount = RetryCount;
  Config.RetryTimeOut = RetryTimeOut;
  return Config;
}

class ArpFixture : public ::testing::Test {
 protected:
  // PcapPath non-empty: the hub captures there.
  void Build(const std::string &PcapPath = "") {
    ASSERT_EQ(EFI_SUCCESS, InstallDpcProtocol(&DpcHandle));
    Hub = std::make_unique<NetHub>(Model, PcapPath);
    NicA = AddHubNic(Model, *Hub, kMacA);
    NicB = AddHubNic(Model, *Hub, kMacB);
    ASSERT_EQ(EFI_SUCCESS, MnpDriverInstall(gImageHandle, &MnpBindingHandle));
    ASSERT_EQ(EFI_SUCCESS, ArpDriverInstall(gImageHandle, &ArpBindingHandle));
    for (EFI_HANDLE Nic : {NicA, NicB}) {
      gBS->ConnectController(Nic, nullptr, nullptr, TRUE);
      ASSERT_NE(nullptr, Model.Protocols().InterfaceOf(Nic, kEfiArpServiceBindingProtocolGuid))
          << "ARP did not bind the card";
    }
  }
  void SetUp() override { Build(); }
  void TearDown() override {
    for (ArpChild &C : Children) {
      if (C.Handle != nullptr) {
        Destroy(C);
      }
    }
    EXPECT_EQ(EFI_SUCCESS, ArpDriverUninstall());
    EXPECT_EQ(EFI_SUCCESS, MnpDriverUninstall());
    Hub.reset();
    EXPECT_EQ(EFI_SUCCESS, UninstallDpcProtocol());
    EXPECT_EQ("", Model.LeakReport());
    EXPECT_TRUE(Model.RunFailures().empty());
  }

  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding(EFI_HANDLE Nic) {
    return static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(
        Model.Protocols().InterfaceOf(Nic, kEfiArpServiceBindingProtocolGuid));
  }
  ArpChild &Create(EFI_HANDLE Nic) {
    Children.emplace_back();
    ArpChild &C = Children.back();
    EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(Nic);
    EXPECT_EQ(EFI_SUCCESS, Sb->CreateChild(Sb, &C.Handle));
    C.Arp = static_cast<EFI_ARP_PROTOCOL *>(
        Model.Protocols().InterfaceOf(C.Handle, kEfiArpProtocolGuid));
    EXPECT_NE(nullptr, C.Arp);
    return C;
  }
  void Destroy(ArpChild &C) {
    for (EFI_HANDLE Nic : {NicA, NicB}) {
      EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(Nic);
      if (Sb != nullptr && Sb->DestroyChild(Sb, C.Handle) == EFI_SUCCESS) {
        break;
      }
    }
    C.Handle = nullptr;
    C.Arp = nullptr;
  }
  // A configured child on each card: A at 10.0.0.1, B at 10.0.0.2 (B answers for itself).
  ArpChild &Configured(EFI_HANDLE Nic, Ip *Station, UINT32 EntryTimeOut = 0, UINT32 RetryCount = 0,
                       UINT32 RetryTimeOut = 0) {
    ArpChild &C = Create(Nic);
    EFI_ARP_CONFIG_DATA Config = ArpConfig(Station, EntryTimeOut, RetryCount, RetryTimeOut);
    EXPECT_EQ(EFI_SUCCESS, C.Arp->Configure(C.Arp, &Config));
    return C;
  }
  // Lets the MNPs poll their cards for a while (virtual time).
  void Run(UINT64 Milliseconds) { Model.AdvanceTimeMs(Milliseconds); }
  // The card's ARP drop counter for one reason.
  UINT64 Dropped(EFI_HANDLE Nic, ARP_DROP_REASON Reason) {
    ARP_DROP_COUNTERS Counters{};
    EXPECT_EQ(EFI_SUCCESS, ArpGetDropCounters(Nic, &Counters));
    return Counters.Count[Reason];
  }

  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "Arp"};
  std::unique_ptr<NetHub> Hub;
  EFI_HANDLE NicA = nullptr;
  EFI_HANDLE NicB = nullptr;
  EFI_HANDLE DpcHandle = nullptr;
  EFI_HANDLE MnpBindingHandle = nullptr;
  EFI_HANDLE ArpBindingHandle = nullptr;
  std::deque<ArpChild> Children;
  Ip StationA = kIpA;
  Ip StationB = kIpB;
};

}  // namespace arp_test
