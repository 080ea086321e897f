// Shared set-up of the managed network tests: a firmware model with the deferred procedure
// service, a hub with two simulated cards bound by the MNP driver, token probes that record
// every completion (status and TPL), and frame builders. Relies on the model's SNP hub.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/lib/globals.h"
#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/protocol_db.h"
#include "platform/core/snp/net_hub.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "tests/support/static_module.h"
#include "uefi/protocol/managed_network.h"

namespace mnp_test {

inline const MacBytes kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
inline const MacBytes kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
inline const MacBytes kMacOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline const MacBytes kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline const MacBytes kGroup1 = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
inline const MacBytes kGroup2 = {0x01, 0x00, 0x5E, 0x04, 0x05, 0x06};

inline EFI_MAC_ADDRESS Mac(const MacBytes &Bytes) {
  EFI_MAC_ADDRESS Out{};
  std::memcpy(Out.Addr, Bytes.data(), 6);
  return Out;
}

// An Ethernet frame: destination, source, EtherType, payload (not padded).
inline Frame MakeFrame(const MacBytes &Destination, const MacBytes &Source, UINT16 Type,
                       const std::vector<UINT8> &Payload) {
  Frame Out(Destination.begin(), Destination.end());
  Out.insert(Out.end(), Source.begin(), Source.end());
  Out.push_back(static_cast<UINT8>(Type >> 8));
  Out.push_back(static_cast<UINT8>(Type & 0xFF));
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}

// The configuration Netrune uses, with the polling and flags a test may change.
inline EFI_MANAGED_NETWORK_CONFIG_DATA DefaultConfig(UINT16 Type = 0) {
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  Config.ProtocolTypeFilter = Type;
  Config.EnableUnicastReceive = TRUE;
  Config.EnableMulticastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  Config.FlushQueuesOnReset = TRUE;
  return Config;
}

struct Completion {
  EFI_STATUS Status;
  EFI_TPL Tpl;  // the TPL the notify function ran at
};

// A completion token whose event records each signal.
class TokenProbe {
 public:
  // MustCreate false: under injected allocation failures the event may not be made (Token.Event
  // is then none).
  explicit TokenProbe(EFI_TPL Tpl = TPL_CALLBACK, bool MustCreate = true) {
    EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, Notify, this, &Token.Event);
    if (EFI_ERROR(Status)) {
      Token.Event = nullptr;
    }
    if (MustCreate) {
      EXPECT_EQ(Status, EFI_SUCCESS);
    }
  }
  ~TokenProbe() {
    if (Token.Event != nullptr && FirmwareModel::Exists()) {
      gBS->CloseEvent(Token.Event);
    }
  }
  TokenProbe(const TokenProbe &) = delete;
  TokenProbe &operator=(const TokenProbe &) = delete;

  size_t Count() const { return Completions.size(); }
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData() const { return Token.Packet.RxData; }
  std::vector<UINT8> Payload() const {
    const EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = RxData();
    if (Rx == nullptr) {
      return {};
    }
    const UINT8 *Data = static_cast<const UINT8 *>(Rx->PacketData);
    return std::vector<UINT8>(Data, Data + Rx->DataLength);
  }
  EFI_STATUS Recycle() const { return gBS->SignalEvent(RxData()->RecycleEvent); }

  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  std::vector<Completion> Completions;
  std::function<void()> OnComplete;

 private:
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) {
    TokenProbe *Probe = static_cast<TokenProbe *>(Context);
    Probe->Completions.push_back(
        {Probe->Token.Status, FirmwareModel::Current().Events().CurrentTpl()});
    if (Probe->OnComplete) {
      Probe->OnComplete();
    }
  }
};

// A transmit request: the frame data in fragments of the given sizes, taken from Payload.
struct TxRequest {
  TxRequest(const MacBytes &Destination, UINT16 Type, const std::vector<UINT8> &Bytes,
            const std::vector<UINT32> &Sizes)
      : Dest(Mac(Destination)), Payload(Bytes) {
    Storage.resize(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) +
                   Sizes.size() * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA));
    EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Data();
    Tx->DestinationAddress = &Dest;
    Tx->SourceAddress = nullptr;
    Tx->ProtocolType = Type;
    Tx->DataLength = static_cast<UINT32>(Bytes.size());
    Tx->HeaderLength = 0;
    Tx->FragmentCount = static_cast<UINT16>(Sizes.size());
    size_t Offset = 0;
    for (size_t Index = 0; Index < Sizes.size(); Index++) {
      Tx->FragmentTable[Index].FragmentLength = Sizes[Index];
      Tx->FragmentTable[Index].FragmentBuffer = Payload.data() + Offset;
      Offset += Sizes[Index];
    }
  }
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Data() {
    return reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA *>(Storage.data());
  }
  EFI_MAC_ADDRESS Dest;
  std::vector<UINT8> Payload;
  std::vector<UINT8> Storage;
};

inline std::vector<UINT8> Pattern(size_t Length, UINT8 Seed) {
  std::vector<UINT8> Out(Length);
  for (size_t Index = 0; Index < Length; Index++) {
    Out[Index] = static_cast<UINT8>(Seed + Index * 7);
  }
  return Out;
}

class MnpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EFI_HANDLE DpcHandle = nullptr;
    ASSERT_EQ(InstallDpcProtocol(&DpcHandle), EFI_SUCCESS);
    NicA = &Hub.AddNic(kMacA);
    NicB = &Hub.AddNic(kMacB);
    ASSERT_EQ(MnpDriverInstall(Binding.ImageHandle(), &DriverHandle), EFI_SUCCESS);
    ASSERT_EQ(gBS->ConnectController(NicA->Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    ASSERT_EQ(gBS->ConnectController(NicB->Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  }
  void TearDown() override {
    for (auto &[Nic, Child] : Children) {
      EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(Nic);
      if (Sb != nullptr && Model.Protocols().IsHandle(Child)) {
        Sb->DestroyChild(Sb, Child);
      }
    }
    Children.clear();
    EXPECT_EQ(MnpDriverUninstall(), EFI_SUCCESS);
    EXPECT_EQ(UninstallDpcProtocol(), EFI_SUCCESS);
    EXPECT_EQ(Model.LeakReport(), "");
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
  }

  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding(EFI_HANDLE Nic) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Nic, &kEfiManagedNetworkServiceBindingProtocolGuid,
                                      (VOID **)&Sb))) {
      return nullptr;
    }
    return Sb;
  }
  // A new child on the card; its handle is destroyed at teardown if the test did not.
  EFI_MANAGED_NETWORK_PROTOCOL *NewChild(SimulatedNic *Nic, EFI_HANDLE *HandleOut = nullptr) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(Nic->Handle());
    EXPECT_NE(Sb, nullptr);
    if (Sb == nullptr) {
      return nullptr;
    }
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Child, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp),
              EFI_SUCCESS);
    Children.push_back({Nic->Handle(), Child});
    if (HandleOut != nullptr) {
      *HandleOut = Child;
    }
    return Mnp;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *ConfiguredChild(SimulatedNic *Nic,
                                                EFI_MANAGED_NETWORK_CONFIG_DATA Config,
                                                EFI_HANDLE *HandleOut = nullptr) {
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewChild(Nic, HandleOut);
    if (Mnp != nullptr) {
      EXPECT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
    }
    return Mnp;
  }
  // A frame from a peer outside the cards, received by card A (and B when it accepts it).
  void Inject(const Frame &Bytes) { Hub.Inject(Bytes); }
  // The card's drop counters, one reason at a time.
  UINT64 Dropped(SimulatedNic *Nic, MNP_DROP_REASON Reason) {
    MNP_DROP_COUNTERS Counters{};
    EXPECT_EQ(MnpGetDropCounters(Nic->Handle(), &Counters), EFI_SUCCESS);
    return Counters.Count[Reason];
  }

  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "Mnp"};
  NetHub Hub{Model};
  SimulatedNic *NicA = nullptr;
  SimulatedNic *NicB = nullptr;
  EFI_HANDLE DriverHandle = nullptr;
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> Children;
};

}  // namespace mnp_test
