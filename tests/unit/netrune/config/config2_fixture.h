// Set-up of the configuration policy's tests: the link tests' world (DPC, MNP and ARP drivers on
// two hub cards, the agent handle), an IPv4 service record built on a card the way the driver's
// service creation builds it (receiving through the IPv4 receive path), with its Config2 state
// set up as the driver does, the DHCP4 double, and helpers to set and read items, watch them and
// make or read saved variables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/lib/pool.h"
#include "netrune/config/config2.h"
#include "netrune/config/config2_variable.h"
#include "netrune/ip4/igmp_state.h"
#include "netrune/ip4/link_interface.h"
#include "netrune/ip4/reassembly.h"
#include "netrune/ip4/receive.h"
#include "netrune/ip4/route_table.h"
#include "netrune/netlib/checksum.h"
#include "netrune/netlib/interface_info.h"
#include "netrune/netlib/service_child.h"
#include "platform/core/variables.h"
#include "tests/support/dhcp4_double.h"
#include "tests/support/use_model.h"
#include "tests/unit/netrune/ip4/ip4_fixture.h"
#include "tests/unit/netrune/ip4/link_fixture.h"

namespace config2_test {

using ip4_link_test::LinkWorld;

// "a.b.c.d" in network order.
inline EFI_IPv4_ADDRESS Net(const char *Text) {
  UINT32 A = Ip(Text);
  return {{static_cast<UINT8>(A >> 24), static_cast<UINT8>(A >> 16), static_cast<UINT8>(A >> 8),
           static_cast<UINT8>(A)}};
}

inline std::vector<UINT8> AddressList(const std::vector<const char *> &Texts) {
  std::vector<UINT8> Bytes;
  for (const char *Text : Texts) {
    EFI_IPv4_ADDRESS A = Net(Text);
    Bytes.insert(Bytes.end(), A.Addr, A.Addr + 4);
  }
  return Bytes;
}

inline std::vector<UINT8> ManualList(
    const std::vector<std::pair<const char *, const char *>> &Pairs) {
  std::vector<UINT8> Bytes;
  for (const auto &[Address, SubnetMask] : Pairs) {
    std::vector<UINT8> Two = AddressList({Address, SubnetMask});
    Bytes.insert(Bytes.end(), Two.begin(), Two.end());
  }
  return Bytes;
}

inline std::vector<UINT8> PolicyBytes(UINT32 Policy) {
  std::vector<UINT8> Bytes(4);
  std::memcpy(Bytes.data(), &Policy, 4);
  return Bytes;
}

// A lease of Address/Mask from a server that is also the router, with one DNS server.
inline Dhcp4Lease LeaseOf(const char *Address, const char *SubnetMask, const char *Server,
                          const char *Dns) {
  Dhcp4Lease Lease;
  Lease.ClientAddress = Net(Address);
  Lease.SubnetMask = Net(SubnetMask);
  Lease.ServerAddress = Net(Server);
  Lease.Router = Net(Server);
  Lease.DnsOptions = {AddressList({Dns})};
  return Lease;
}

// One record of a saved variable to build: the data type and its bytes.
struct SavedItem {
  UINT32 Type;
  std::vector<UINT8> Data;
};

// Recomputes the checksum field so that the variable sums to 0xFFFF.
inline void FixChecksum(std::vector<UINT8> &Variable) {
  Variable[0] = Variable[1] = 0;
  UINT16 Sum = NetChecksumBuffer(Variable.data(), static_cast<UINT32>(Variable.size()));
  UINT16 Checksum = static_cast<UINT16>(~Sum);
  std::memcpy(Variable.data(), &Checksum, 2);
}

// A variable laid out as the driver writes one: records in the order given, data packed
// backwards from the end, the checksum right.
inline std::vector<UINT8> MakeVariable(const std::vector<SavedItem> &Items) {
  size_t Size = 4;
  for (const SavedItem &Item : Items) {
    Size += 12 + Item.Data.size();
  }
  std::vector<UINT8> Variable(Size, 0);
  UINT16 Count = static_cast<UINT16>(Items.size());
  std::memcpy(Variable.data() + 2, &Count, 2);
  size_t Cursor = Size;
  for (size_t I = 0; I < Items.size(); I++) {
    Cursor -= Items[I].Data.size();
    if (!Items[I].Data.empty()) {
      std::memcpy(Variable.data() + Cursor, Items[I].Data.data(), Items[I].Data.size());
    }
    IP4_CONFIG2_SAVED_RECORD Record{static_cast<UINT16>(Cursor), 0,
                                    static_cast<UINT32>(Items[I].Data.size()), Items[I].Type};
    std::memcpy(Variable.data() + 4 + 12 * I, &Record, 12);
  }
  FixChecksum(Variable);
  return Variable;
}

inline IP4_CONFIG2_SAVED_RECORD RecordOf(const std::vector<UINT8> &Variable, size_t Index) {
  IP4_CONFIG2_SAVED_RECORD Record;
  std::memcpy(&Record, Variable.data() + 4 + 12 * Index, 12);
  return Record;
}

// The records of a saved variable as (type, data), read the way the layout says.
inline std::vector<SavedItem> ParseVariable(const std::vector<UINT8> &Variable) {
  std::vector<SavedItem> Items;
  UINT16 Count;
  std::memcpy(&Count, Variable.data() + 2, 2);
  for (size_t I = 0; I < Count; I++) {
    IP4_CONFIG2_SAVED_RECORD R = RecordOf(Variable, I);
    Items.push_back({R.DataType, std::vector<UINT8>(Variable.begin() + R.Offset,
                                                    Variable.begin() + R.Offset + R.DataSize)});
  }
  return Items;
}

inline bool operator==(const SavedItem &A, const SavedItem &B) {
  return A.Type == B.Type && A.Data == B.Data;
}

// An event whose notify function counts how often it ran.
class Watcher {
 public:
  Watcher() {
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this, &Event), EFI_SUCCESS);
  }
  ~Watcher() {
    if (Event != nullptr) {
      gBS->CloseEvent(Event);
    }
  }
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;

  EFI_EVENT Event = nullptr;
  int Count = 0;

 private:
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { static_cast<Watcher *>(Context)->Count++; }
};

// An IPv4 service record on one card, made as the driver's service creation makes it (route
// table, MNP child configured for IPv4, link mode, MAC text, primary interface), then the Config2
// state set up and the receive request posted, and released as the driver releases it.
class TestService {
 public:
  TestService(LinkWorld &World, SimulatedNic &Nic) : World_(World), Nic_(Nic) {}
  ~TestService() { Release(); }
  TestService(const TestService &) = delete;
  TestService &operator=(const TestService &) = delete;

  // The record up to, not including, the Config2 state; false when something failed (what
  // was made stays for Release).
  bool Build() {
    Sb = static_cast<IP4_SERVICE_BLOCK *>(AllocateZeroPool(sizeof(IP4_SERVICE_BLOCK)));
    if (Sb == nullptr) {
      return false;
    }
    Sb->Signature = IP4_SERVICE_SIGNATURE;
    Sb->ServiceState = IP4_SB_UNCONFIGURED;
    InitializeListHead(&Sb->ChildList);
    InitializeListHead(&Sb->InterfaceList);
    Ip4ReassemblyTableInit(&Sb->Reassembly);
    Ip4IgmpStateInit(&Sb->IgmpState);
    Sb->DriverBindingHandle = World_.Agent;
    Sb->ControllerHandle = Nic_.Handle();
    Sb->MediaConnected = TRUE;
    Sb->PrimaryRouteTable = Ip4RtTableCreate();
    if (Sb->PrimaryRouteTable == nullptr ||
        NetServiceChildCreate(Sb->ControllerHandle, Sb->DriverBindingHandle,
                              &kEfiManagedNetworkServiceBindingProtocolGuid,
                              &Sb->MnpChild) != EFI_SUCCESS ||
        gBS->OpenProtocol(Sb->MnpChild, &kEfiManagedNetworkProtocolGuid,
                          (VOID **)&Sb->ManagedNetwork, Sb->DriverBindingHandle,
                          Sb->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER) != EFI_SUCCESS) {
      Sb->ManagedNetwork = nullptr;
      return false;
    }
    Sb->MnpConfig.ProtocolTypeFilter = IP4_ETHER_PROTO;
    Sb->MnpConfig.EnableUnicastReceive = TRUE;
    Sb->MnpConfig.EnableMulticastReceive = TRUE;
    Sb->MnpConfig.EnableBroadcastReceive = TRUE;
    Sb->MnpConfig.FlushQueuesOnReset = TRUE;
    if (Sb->ManagedNetwork->Configure(Sb->ManagedNetwork, &Sb->MnpConfig) != EFI_SUCCESS ||
        Sb->ManagedNetwork->GetModeData(Sb->ManagedNetwork, nullptr, &Sb->LinkMode) !=
            EFI_SUCCESS ||
        NetMacText(Sb->ControllerHandle, Sb->DriverBindingHandle, &Sb->MacAddressText) !=
            EFI_SUCCESS) {
      return false;
    }
    Sb->PrimaryInterface =
        Ip4LinkCreate(Sb->ManagedNetwork, Sb->ControllerHandle, Sb->DriverBindingHandle);
    if (Sb->PrimaryInterface == nullptr) {
      return false;
    }
    InsertHeadList(&Sb->InterfaceList, &Sb->PrimaryInterface->ServiceLink);
    return true;
  }

  // Build, the Config2 state's set-up, and the receive request the driver posts after it.
  EFI_STATUS Start() {
    if (!Build()) {
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS Status = Ip4Config2StateInit(&Sb->Config2State);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
    if (Sb->PrimaryInterface != nullptr) {
      Status = Ip4LinkStartReceive(Sb->PrimaryInterface, nullptr, Ip4ReceiveFrame, Sb);
    }
    return Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : Status;
  }

  // The driver's service release; nothing when there is no record.
  void Release() {
    if (Sb == nullptr) {
      return;
    }
    Sb->ServiceState = IP4_SB_DESTROYING;
    if (Sb->PrimaryInterface != nullptr) {
      Ip4LinkRelease(Sb->PrimaryInterface, nullptr);
      Sb->PrimaryInterface = nullptr;
    }
    if (Sb->PrimaryRouteTable != nullptr) {
      Ip4RtTableRelease(Sb->PrimaryRouteTable);
      Sb->PrimaryRouteTable = nullptr;
    }
    Ip4ReassemblyTableClean(&Sb->Reassembly);
    if (Sb->MnpChild != nullptr) {
      if (Sb->ManagedNetwork != nullptr) {
        gBS->CloseProtocol(Sb->MnpChild, &kEfiManagedNetworkProtocolGuid, Sb->DriverBindingHandle,
                           Sb->ControllerHandle);
      }
      NetServiceChildDestroy(Sb->ControllerHandle, Sb->DriverBindingHandle,
                             &kEfiManagedNetworkServiceBindingProtocolGuid, Sb->MnpChild);
    }
    FreePool(Sb->MacAddressText);
    Ip4Config2StateCleanup(&Sb->Config2State);
    FreePool(Sb);
    Sb = nullptr;
  }

  IP4_CONFIG2_STATE *State() { return &Sb->Config2State; }
  EFI_IP4_CONFIG2_PROTOCOL *Config2() { return &Sb->Config2State.Config2Protocol; }
  std::u16string VariableName() const {
    return Sb->MacAddressText == nullptr ? std::u16string() : std::u16string(Sb->MacAddressText);
  }

  // Acquisition as an IPv4 instance asks for it: at TPL_CALLBACK.
  EFI_STATUS StartDhcp() {
    EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
    EFI_STATUS Status = Ip4Config2StartDhcp(State());
    gBS->RestoreTPL(Old);
    return Status;
  }

  EFI_STATUS Set(EFI_IP4_CONFIG2_DATA_TYPE Type, std::vector<UINT8> Data) {
    return Config2()->SetData(Config2(), Type, Data.size(), Data.empty() ? nullptr : Data.data());
  }
  EFI_STATUS SetPolicy(UINT32 Policy) { return Set(Ip4Config2DataTypePolicy, PolicyBytes(Policy)); }

  // GetData's status and, on success, the bytes.
  std::pair<EFI_STATUS, std::vector<UINT8>> Get(EFI_IP4_CONFIG2_DATA_TYPE Type) {
    UINTN Size = 0;
    EFI_STATUS Status = Config2()->GetData(Config2(), Type, &Size, nullptr);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      return {Status, {}};
    }
    std::vector<UINT8> Bytes(Size);
    Status = Config2()->GetData(Config2(), Type, &Size, Bytes.data());
    Bytes.resize(Status == EFI_SUCCESS ? Size : 0);
    return {Status, Bytes};
  }

  IP4_SERVICE_BLOCK *Sb = nullptr;

 private:
  LinkWorld &World_;
  SimulatedNic &Nic_;
};

// A whole stack on one model: the model (optionally on a variable file), the world, the DHCP4
// double (not installed) and a service on card A (not started).
class Config2Stack {
 public:
  explicit Config2Stack(const ModelConfig &Config = {})
      : Model(Config),
        World(std::make_unique<LinkWorld>(Model)),
        Dhcp(std::make_unique<Dhcp4Double>(Model.BootServices())),
        Service(std::make_unique<TestService>(*World, *World->NicA)) {
    ReleaseNetruneCachesBeforeReports(Model);
  }

  // Releases everything but the model, then returns the model's leak report.
  std::string Shutdown() {
    Model.Memory().ClearFaultInjection();
    Service.reset();
    Dhcp.reset();
    World.reset();
    return Model.LeakReport();
  }

  std::optional<std::vector<UINT8>> Saved(const std::u16string &Name) {
    return Model.Variables().Read(Name, kEfiIp4Config2ProtocolGuid);
  }

  FirmwareModel Model;
  std::unique_ptr<LinkWorld> World;
  std::unique_ptr<Dhcp4Double> Dhcp;
  std::unique_ptr<TestService> Service;
};

// The name card A's variable has: its MAC text.
inline const std::u16string kVariableA = u"02000000000A";
inline const std::u16string kVariableB = u"02000000000B";

class Config2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    Stack = std::make_unique<Config2Stack>(Config);
    ASSERT_TRUE(Stack->World->Ok());
  }
  void TearDown() override {
    std::string Leaks = Stack->Shutdown();
    EXPECT_EQ(Leaks, "");
    EXPECT_TRUE(Stack->Model.RunFailures().empty()) << Stack->Model.RunFailures().front();
    Stack->Model.AcknowledgeLeaks();
    Stack.reset();
  }

  // A new model on the same configuration (variable file), everything rebuilt, nothing started.
  void Restart() {
    std::string Leaks = Stack->Shutdown();
    ASSERT_EQ(Leaks, "");
    Stack.reset();
    Stack = std::make_unique<Config2Stack>(Config);
    ASSERT_TRUE(Stack->World->Ok());
  }

  TestService &Service() { return *Stack->Service; }
  FirmwareModel &Model() { return Stack->Model; }
  Dhcp4Double &Dhcp() { return *Stack->Dhcp; }
  std::optional<std::vector<UINT8>> SavedA() { return Stack->Saved(kVariableA); }
  void WriteSavedA(const std::vector<UINT8> &Bytes) {
    ASSERT_EQ(Stack->Model.Variables().Write(kVariableA, kEfiIp4Config2ProtocolGuid,
                                             IP4_CONFIG2_VARIABLE_ATTRIBUTES, Bytes),
              EFI_SUCCESS);
  }

  ModelConfig Config;
  std::unique_ptr<Config2Stack> Stack;
};

}  // namespace config2_test
