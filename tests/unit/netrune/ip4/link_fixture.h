// Set-up of the link interface tests: a firmware model with the platform's DPC service and MNP
// and ARP drivers over an in-memory hub of two cards whose frames go to a pcap file, the agent
// handle the IPv4 core opens protocols with, a configured MNP child for IPv4 as the service
// makes it, and probes recording every link callback. Also packet builders and a reader of the
// capture file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "netrune/ip4/link_interface.h"
#include "netrune/netlib/deferred.h"
#include "netrune/netlib/packet.h"
#include "netrune/netlib/service_child.h"
#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/snp/net_hub.h"
#include "platform/drivers/arp_driver.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "tests/support/static_module.h"
#include "tests/support/use_model.h"
#include "uefi/protocol/driver_binding.h"

namespace ip4_link_test {

inline const MacBytes kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
inline const MacBytes kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
inline const MacBytes kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One call of an IP4_LINK_DONE_CALLBACK.
struct LinkCall {
  int Id;  // of the probe given as context
  IP4_PROTOCOL_INSTANCE *Instance;
  NET_PACKET *Packet;
  EFI_STATUS Status;
  UINT32 Flags;
  EFI_TPL Tpl;
  std::vector<UINT8> Bytes;  // the packet's data at the time of the call
};

struct LinkLog {
  std::vector<LinkCall> Calls;
  // Runs after each recorded call (for instance to free the packet or post the next receive).
  std::function<void(const LinkCall &)> Then;
};

// The context handed to the link interface with each frame.
struct LinkProbe {
  LinkLog *Log;
  int Id;
};

inline std::vector<UINT8> PacketData(NET_PACKET *Packet) {
  std::vector<UINT8> Bytes(Packet->TotalSize);
  if (!Bytes.empty()) {
    Bytes.resize(NetPacketCopy(Packet, 0, Packet->TotalSize, Bytes.data()));
  }
  return Bytes;
}

inline VOID RecordLinkCall(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet, EFI_STATUS IoStatus,
                           UINT32 LinkFlags, VOID *Context) {
  LinkProbe *Probe = static_cast<LinkProbe *>(Context);
  LinkCall Call{Probe->Id, Instance,  Packet,
                IoStatus,  LinkFlags, FirmwareModel::Current().Events().CurrentTpl(),
                {}};
  if (Packet != nullptr) {
    Call.Bytes = PacketData(Packet);
  }
  Probe->Log->Calls.push_back(Call);
  if (Probe->Log->Then) {
    Probe->Log->Then(Probe->Log->Calls.back());
  }
}

inline VOID EFIAPI NoRelease(VOID *) {}

inline VOID EFIAPI NoDeferredWork(VOID *) {}

// Takes every free entry of the DPC queue with procedures that only a dispatch at
// TPL_APPLICATION runs (the MNP and ARP dispatch from TPL_CALLBACK), so that the next
// procedure queued needs the queue to grow (an allocation).
inline void FillDeferredQueue() {
  for (UINTN Entry = 0, Entries = DpcEntriesAllocated(); Entry < Entries; Entry++) {
    EXPECT_EQ(NetQueueDeferred(TPL_APPLICATION, NoDeferredWork, nullptr), EFI_SUCCESS);
  }
}
// The queue full and unable to grow: no completion can be queued until ReleaseDeferredQueue.
inline void HoldDeferredQueue(FirmwareModel &Model) {
  FillDeferredQueue();
  Model.Memory().FailAllocationsFromCaller("DpcGrow");
}
inline void ReleaseDeferredQueue(FirmwareModel &Model) {
  Model.Memory().ClearCallerFailures();
  NetDispatchDeferred();
}

// A packet over Bytes cut in pieces of the given sizes (one range each); Bytes must outlive it.
inline NET_PACKET *PacketOver(std::vector<UINT8> &Bytes, const std::vector<UINT32> &Pieces) {
  std::vector<NET_PACKET_FRAGMENT> Fragments;
  size_t Offset = 0;
  for (UINT32 Size : Pieces) {
    Fragments.push_back({Size, Bytes.data() + Offset});
    Offset += Size;
  }
  return NetPacketFromFragments(Fragments.data(), static_cast<UINT32>(Fragments.size()), 0, 0,
                                NoRelease, nullptr);
}

inline std::vector<UINT8> Pattern(size_t Length, UINT8 Seed) {
  std::vector<UINT8> Out(Length);
  for (size_t I = 0; I < Length; I++) {
    Out[I] = static_cast<UINT8>(Seed + I * 13);
  }
  return Out;
}

// The frames of a classic pcap file, in order; empty when the file cannot be read.
inline std::vector<Frame> ReadPcap(const std::string &Path) {
  std::vector<Frame> Frames;
  std::FILE *File = std::fopen(Path.c_str(), "rb");
  if (File == nullptr) {
    return Frames;
  }
  UINT8 Global[24];
  if (std::fread(Global, 1, sizeof(Global), File) == sizeof(Global)) {
    UINT8 Record[16];
    while (std::fread(Record, 1, sizeof(Record), File) == sizeof(Record)) {
      UINT32 Length;
      std::memcpy(&Length, Record + 8, 4);  // captured length, little-endian as written here
      Frame Bytes(Length);
      if (std::fread(Bytes.data(), 1, Length, File) != Length) {
        break;
      }
      Frames.push_back(std::move(Bytes));
    }
  }
  std::fclose(File);
  return Frames;
}

inline MacBytes DestinationOf(const Frame &Bytes) {
  MacBytes Mac{};
  std::memcpy(Mac.data(), Bytes.data(), 6);
  return Mac;
}
inline MacBytes SourceOf(const Frame &Bytes) {
  MacBytes Mac{};
  std::memcpy(Mac.data(), Bytes.data() + 6, 6);
  return Mac;
}
// The payload after the Ethernet header, Length bytes of it (the card pads short frames).
inline std::vector<UINT8> PayloadOf(const Frame &Bytes, size_t Length) {
  if (Bytes.size() < kEthernetHeaderSize + Length) {
    return {};
  }
  return std::vector<UINT8>(Bytes.begin() + kEthernetHeaderSize,
                            Bytes.begin() + kEthernetHeaderSize + Length);
}

inline EFI_STATUS EFIAPI AgentSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                        EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;  // never binds anything: it only stands for the IPv4 driver's agent
}
inline EFI_STATUS EFIAPI AgentStart(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                    EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
inline EFI_STATUS EFIAPI AgentStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}

// Everything below the link interface, built on the live model. Used by the fixture and, one
// per run, by the allocation sweeps.
class LinkWorld {
 public:
  explicit LinkWorld(FirmwareModel &Model, const std::string &PcapPath = "")
      : Binding_(Model, "Netrune") {
    ReleaseNetruneCachesBeforeReports(Model);
    EFI_HANDLE DpcHandle = nullptr;
    Ok_ = InstallDpcProtocol(&DpcHandle) == EFI_SUCCESS;
    Ok_ = Ok_ && NetDeferredSetUp() == EFI_SUCCESS;
    Hub = std::make_unique<NetHub>(Model, PcapPath);
    NicA = &Hub->AddNic(kMacA);
    NicB = &Hub->AddNic(kMacB);
    Ok_ = Ok_ && MnpDriverInstall(Binding_.ImageHandle(), &MnpDriverHandle) == EFI_SUCCESS;
    Ok_ = Ok_ && ArpDriverInstall(Binding_.ImageHandle(), &ArpDriverHandle) == EFI_SUCCESS;
    Ok_ = Ok_ && gBS->ConnectController(NicA->Handle(), nullptr, nullptr, TRUE) == EFI_SUCCESS;
    Ok_ = Ok_ && gBS->ConnectController(NicB->Handle(), nullptr, nullptr, TRUE) == EFI_SUCCESS;

    AgentBinding = {AgentSupported, AgentStart, AgentStop, 0x10, Binding_.ImageHandle(), nullptr};
    Ok_ = Ok_ && gBS->InstallProtocolInterface(&Agent, &kEfiDriverBindingProtocolGuid,
                                               EFI_NATIVE_INTERFACE, &AgentBinding) == EFI_SUCCESS;
    AgentBinding.DriverBindingHandle = Agent;

    // The service's MNP child, configured as the service configures it.
    Ok_ = Ok_ && NetServiceChildCreate(NicA->Handle(), Agent,
                                       &kEfiManagedNetworkServiceBindingProtocolGuid,
                                       &MnpChild) == EFI_SUCCESS;
    Ok_ = Ok_ && gBS->OpenProtocol(MnpChild, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp, Agent,
                                   NicA->Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER) == EFI_SUCCESS;
    MnpConfig = {};
    MnpConfig.ProtocolTypeFilter = IP4_ETHER_PROTO;
    MnpConfig.EnableUnicastReceive = TRUE;
    MnpConfig.EnableMulticastReceive = TRUE;
    MnpConfig.EnableBroadcastReceive = TRUE;
    MnpConfig.FlushQueuesOnReset = TRUE;
    Ok_ = Ok_ && Mnp->Configure(Mnp, &MnpConfig) == EFI_SUCCESS;
  }

  ~LinkWorld() {
    if (MnpChild != nullptr) {
      if (Mnp != nullptr) {
        gBS->CloseProtocol(MnpChild, &kEfiManagedNetworkProtocolGuid, Agent, NicA->Handle());
      }
      NetServiceChildDestroy(NicA->Handle(), Agent, &kEfiManagedNetworkServiceBindingProtocolGuid,
                             MnpChild);
    }
    if (Agent != nullptr) {
      gBS->UninstallProtocolInterface(Agent, &kEfiDriverBindingProtocolGuid, &AgentBinding);
    }
    ArpDriverUninstall();
    MnpDriverUninstall();
    Hub.reset();
    UninstallDpcProtocol();
  }
  LinkWorld(const LinkWorld &) = delete;
  LinkWorld &operator=(const LinkWorld &) = delete;

  bool Ok() const { return Ok_; }
  EFI_HANDLE ImageHandle() const { return Binding_.ImageHandle(); }

  std::unique_ptr<NetHub> Hub;
  SimulatedNic *NicA = nullptr;
  SimulatedNic *NicB = nullptr;
  EFI_HANDLE MnpDriverHandle = nullptr;
  EFI_HANDLE ArpDriverHandle = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL AgentBinding{};
  EFI_HANDLE Agent = nullptr;
  EFI_HANDLE MnpChild = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig{};

 private:
  StaticModuleBinding Binding_;
  bool Ok_ = false;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string Name = std::string(Info->test_suite_name()) + "_" + Info->name();
    for (char &C : Name) {
      if (C == '/') {
        C = '_';  // parameterised names
      }
    }
    PcapPath =
        ::testing::TempDir() + "ip4_link_" + Name + "." + std::to_string(::getpid()) + ".pcap";
    World = std::make_unique<LinkWorld>(Model, PcapPath);
    ASSERT_TRUE(World->Ok());
    Interface = Ip4LinkCreate(World->Mnp, World->NicA->Handle(), World->Agent);
    ASSERT_NE(Interface, nullptr);
  }
  void TearDown() override {
    Model.Memory().ClearFaultInjection();
    if (Interface != nullptr) {
      EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
      Interface = nullptr;
    }
    for (NET_PACKET *Packet : Received) {
      NetPacketFree(Packet);
    }
    Received.clear();
    World.reset();
    EXPECT_EQ(Model.LeakReport(), "");
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
    Model.AcknowledgeLeaks();
    std::remove(PcapPath.c_str());
  }

  LinkProbe *Probe(int Id) {
    Probes.push_back(std::make_unique<LinkProbe>(LinkProbe{&Log, Id}));
    return Probes.back().get();
  }
  // Frames carried so far, read back from the capture file.
  std::vector<Frame> Captured() const { return ReadPcap(PcapPath); }
  std::vector<Frame> CapturedIp4() const {
    std::vector<Frame> Out;
    for (const Frame &F : Captured()) {
      if (FrameEtherType(F) == IP4_ETHER_PROTO) {
        Out.push_back(F);
      }
    }
    return Out;
  }

  FirmwareModel Model;
  std::string PcapPath;
  std::unique_ptr<LinkWorld> World;
  IP4_LINK_INTERFACE *Interface = nullptr;
  LinkLog Log;
  std::vector<std::unique_ptr<LinkProbe>> Probes;
  std::vector<NET_PACKET *> Received;  // packets handed to receive callbacks, freed at teardown
};

}  // namespace ip4_link_test
