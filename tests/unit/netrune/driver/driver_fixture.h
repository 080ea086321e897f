// Set-up of the IPv4 driver's tests: a firmware model with the platform's DPC, MNP and ARP
// drivers over an in-memory hub of two cards, and the IPv4 driver either linked in (its entry
// run under a StaticModuleBinding, so that tests can read its records) or loaded from its host
// image. Then what an application does: open the service binding of a card, make children,
// configure them, and send and receive with tokens that record their completion.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "netrune/ip4/driver.h"
#include "netrune/ip4/instance.h"
#include "netrune/netlib/deferred.h"
#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"
#include "platform/core/memory.h"
#include "platform/core/snp/net_hub.h"
#include "platform/drivers/arp_driver.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "tests/support/dhcp4_double.h"
#include "tests/support/static_module.h"
#include "tests/support/use_model.h"
#include "tests/unit/netrune/ip4/ip4_fixture.h"
#include "uefi/protocol/ip4.h"
#include "uefi/protocol/ip4_config2.h"

namespace ip4_driver_test {

inline const MacBytes kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
inline const MacBytes kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};

// "a.b.c.d" in network order.
inline EFI_IPv4_ADDRESS Net(const char *Text) {
  UINT32 A = Ip(Text);
  return {{static_cast<UINT8>(A >> 24), static_cast<UINT8>(A >> 16), static_cast<UINT8>(A >> 8),
           static_cast<UINT8>(A)}};
}

// A lease of Address/24 from a server that is also the router.
inline Dhcp4Lease LeaseOf(const char *Address, const char *Server) {
  Dhcp4Lease Lease;
  Lease.ClientAddress = Net(Address);
  Lease.SubnetMask = Net("255.255.255.0");
  Lease.ServerAddress = Net(Server);
  Lease.Router = Net(Server);
  return Lease;
}

// Where the IPv4 driver comes from.
enum class DriverFrom { Linked, Image, NamedImage };

// The platform below the IPv4 driver, and the driver itself.
class DriverWorld {
 public:
  DriverWorld(FirmwareModel &Model, DriverFrom From, const NicOptions &OptionsA = {})
      : Model_(Model), Binding_(Model, "Netrune") {
    ReleaseNetruneCachesBeforeReports(Model);
    // The platform's drivers belong to an image of their own, so that unloading the IPv4
    // driver (which disconnects the bindings of its image) leaves them alone.
    PlatformImage_ = Model.Images().CreateStaticImageHandle(u"");
    Ok_ = InstallDpcProtocol(&DpcHandle_) == EFI_SUCCESS;
    Ok_ = Ok_ && NetDeferredSetUp() == EFI_SUCCESS;
    Hub = std::make_unique<NetHub>(Model);
    NicA = &Hub->AddNic(kMacA, OptionsA);
    NicB = &Hub->AddNic(kMacB);
    Ok_ = Ok_ && MnpDriverInstall(PlatformImage_, &MnpDriverHandle) == EFI_SUCCESS;
    Ok_ = Ok_ && ArpDriverInstall(PlatformImage_, &ArpDriverHandle) == EFI_SUCCESS;
    if (Ok_ && From == DriverFrom::Linked) {
      DriverImage = Binding_.ImageHandle();
      Ok_ = ModuleEntry(DriverImage, gST) == EFI_SUCCESS;
    } else if (Ok_) {
      std::string Name = From == DriverFrom::Image ? "/Netrune.so" : "/NetruneNamed.so";
      Ok_ = Model.Images().LoadImageFile(std::string(NETRUNE_HOST_IMAGE_DIR) + Name,
                                         &DriverImage) == EFI_SUCCESS &&
            Model.Images().StartImage(DriverImage, nullptr, nullptr) == EFI_SUCCESS;
    }
    Ok_ = Ok_ && Connect();
  }

  ~DriverWorld() {
    if (DriverImage != nullptr && !Unloaded) {
      EXPECT_EQ(Unload(), EFI_SUCCESS);
    }
    ArpDriverUninstall();
    MnpDriverUninstall();
    Hub.reset();
    UninstallDpcProtocol();
  }
  DriverWorld(const DriverWorld &) = delete;
  DriverWorld &operator=(const DriverWorld &) = delete;

  bool Ok() const { return Ok_; }

  // Every driver on both cards; the IPv4 driver needs the MNP and ARP bindings first.
  bool Connect() {
    for (int Pass = 0; Pass < 2; Pass++) {
      for (SimulatedNic *Nic : {NicA, NicB}) {
        gBS->ConnectController(Nic->Handle(), nullptr, nullptr, TRUE);
      }
    }
    return ServiceBinding(NicA) != nullptr && ServiceBinding(NicB) != nullptr;
  }

  // The ARP driver stops on the card, as when the firmware disconnects it: its children (the
  // IPv4 interfaces' ARP children) are destroyed and its service binding goes.
  EFI_STATUS StopArp(SimulatedNic *Nic) {
    EFI_DRIVER_BINDING_PROTOCOL *Arp = ArpDriverBinding();
    return Arp->Stop(Arp, Nic->Handle(), 0, nullptr);
  }

  // The image's Unload, as the firmware calls it.
  EFI_STATUS Unload() {
    EFI_STATUS Status = Model_.Images().UnloadImage(DriverImage);
    Unloaded = Status == EFI_SUCCESS;
    return Status;
  }

  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding(SimulatedNic *Nic) const {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    if (gBS->HandleProtocol(Nic->Handle(), &kEfiIp4ServiceBindingProtocolGuid, (VOID **)&Sb) !=
        EFI_SUCCESS) {
      return nullptr;
    }
    return Sb;
  }
  // The service record behind a card (linked driver only).
  IP4_SERVICE_BLOCK *Service(SimulatedNic *Nic) const {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(Nic);
    return Sb == nullptr ? nullptr : IP4_SERVICE_FROM_PROTOCOL(Sb);
  }
  // The service's MNP child: the handle the driver opened the MNP on by driver.
  EFI_HANDLE MnpChildOf(SimulatedNic *Nic) const {
    IP4_SERVICE_BLOCK *IpSb = Service(Nic);
    return IpSb == nullptr ? nullptr : IpSb->MnpChild;
  }

  // Seconds of the model's clock, each one ending with the service tick.
  void Seconds(int Count) { Model_.AdvanceTimeMs(1000ull * static_cast<UINT64>(Count)); }

  std::unique_ptr<NetHub> Hub;
  SimulatedNic *NicA = nullptr;
  SimulatedNic *NicB = nullptr;
  EFI_HANDLE MnpDriverHandle = nullptr;
  EFI_HANDLE ArpDriverHandle = nullptr;
  EFI_HANDLE DriverImage = nullptr;
  bool Unloaded = false;

 private:
  FirmwareModel &Model_;
  StaticModuleBinding Binding_;
  EFI_HANDLE PlatformImage_ = nullptr;
  EFI_HANDLE DpcHandle_ = nullptr;
  bool Ok_ = false;
};

// An application's token: its event counts the signals; Status and data are read from it.
class Token {
 public:
  explicit Token(EFI_TPL Tpl = TPL_CALLBACK) {
    // Without memory (an allocation sweep) the token has no event, which Transmit and Receive
    // refuse.
    if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, OnSignal, this, &Value.Event) != EFI_SUCCESS) {
      Value.Event = nullptr;
    }
    Value.Status = EFI_NOT_READY;
  }
  ~Token() {
    Recycle();
    if (Value.Event != nullptr) {
      gBS->CloseEvent(Value.Event);
    }
  }
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;

  // The data of a completed receive, joined.
  std::vector<UINT8> Data() const {
    std::vector<UINT8> Out;
    EFI_IP4_RECEIVE_DATA *Rx = Value.Packet.RxData;
    for (UINT32 I = 0; Rx != nullptr && I < Rx->FragmentCount; I++) {
      const UINT8 *B = static_cast<const UINT8 *>(Rx->FragmentTable[I].FragmentBuffer);
      Out.insert(Out.end(), B, B + Rx->FragmentTable[I].FragmentLength);
    }
    return Out;
  }
  void Recycle() {
    if (Received && Value.Packet.RxData != nullptr) {
      gBS->SignalEvent(Value.Packet.RxData->RecycleSignal);
      Value.Packet.RxData = nullptr;
    }
  }

  EFI_IP4_COMPLETION_TOKEN Value{};
  int Signals = 0;
  bool Received = false;  // set by the tests that hand it to Receive

 private:
  static VOID EFIAPI OnSignal(EFI_EVENT, VOID *Context) {
    static_cast<Token *>(Context)->Signals++;
  }
};

// What an application sends: the payload split into fragments, with an optional override.
class Datagram {
 public:
  Datagram(const char *Destination, std::vector<UINT8> Payload, std::vector<UINT32> Pieces = {})
      : Payload_(std::move(Payload)) {
    if (Pieces.empty()) {
      Pieces.push_back(static_cast<UINT32>(Payload_.size()));
    }
    Storage_.resize(sizeof(EFI_IP4_TRANSMIT_DATA) + Pieces.size() * sizeof(EFI_IP4_FRAGMENT_DATA));
    TxData = reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(Storage_.data());
    TxData->DestinationAddress = Net(Destination);
    TxData->TotalDataLength = static_cast<UINT32>(Payload_.size());
    TxData->FragmentCount = static_cast<UINT32>(Pieces.size());
    size_t Offset = 0;
    for (size_t I = 0; I < Pieces.size(); I++) {
      TxData->FragmentTable[I].FragmentLength = Pieces[I];
      TxData->FragmentTable[I].FragmentBuffer = Payload_.data() + Offset;
      Offset += Pieces[I];
    }
  }
  Datagram(const Datagram &) = delete;
  Datagram &operator=(const Datagram &) = delete;

  EFI_IP4_TRANSMIT_DATA *TxData;
  EFI_IP4_OVERRIDE_DATA Override{};
  std::vector<UINT8> Options;
  std::vector<UINT8> Payload_;

 private:
  std::vector<UINT8> Storage_;
};

// A configuration of an instance of its own address, protocol 253.
inline EFI_IP4_CONFIG_DATA OwnConfig(const char *Address, const char *Mask = "255.255.255.0") {
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 253;
  Config.StationAddress = Net(Address);
  Config.SubnetMask = Net(Mask);
  Config.TimeToLive = 64;
  return Config;
}
inline EFI_IP4_CONFIG_DATA DefaultAddressConfig() {
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 253;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  return Config;
}

// One child of a card's service, as an application holds it.
class Child {
 public:
  Child(DriverWorld &World, SimulatedNic *Nic) : Sb_(World.ServiceBinding(Nic)) {
    if (Sb_ == nullptr) {
      return;
    }
    Status = Sb_->CreateChild(Sb_, &Handle);
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(gBS->HandleProtocol(Handle, &kEfiIp4ProtocolGuid, (VOID **)&Ip4), EFI_SUCCESS);
    }
  }
  ~Child() { Destroy(); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  EFI_STATUS Destroy() {
    if (Handle == nullptr || Sb_ == nullptr) {
      return EFI_SUCCESS;
    }
    EFI_STATUS Result = Sb_->DestroyChild(Sb_, Handle);
    if (Result == EFI_SUCCESS) {
      Handle = nullptr;
      Ip4 = nullptr;
    }
    return Result;
  }
  // The handle is gone already (the driver destroyed the child itself).
  void Forget() {
    Handle = nullptr;
    Ip4 = nullptr;
  }
  IP4_PROTOCOL_INSTANCE *Instance() const { return IP4_INSTANCE_FROM_PROTOCOL(Ip4); }

  EFI_STATUS Configure(EFI_IP4_CONFIG_DATA Config) { return Ip4->Configure(Ip4, &Config); }
  EFI_STATUS Transmit(Token &T, Datagram &D) {
    T.Value.Packet.TxData = D.TxData;
    return Ip4->Transmit(Ip4, &T.Value);
  }
  EFI_STATUS Receive(Token &T) {
    T.Received = true;
    return Ip4->Receive(Ip4, &T.Value);
  }
  EFI_STATUS Poll() { return Ip4->Poll(Ip4); }

  EFI_STATUS Status = EFI_NOT_STARTED;
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;

 private:
  EFI_SERVICE_BINDING_PROTOCOL *Sb_;
};

// A test with its own model and the driver bound to both cards; fails on a leak at teardown.
class DriverTest : public ::testing::Test {
 protected:
  virtual DriverFrom From() const { return DriverFrom::Linked; }
  void SetUp() override {
    World = std::make_unique<DriverWorld>(Model, From());
    ASSERT_TRUE(World->Ok());
  }
  void TearDown() override {
    Model.Memory().ClearFaultInjection();
    // What the tokens received goes back while the children it came from live.
    for (auto &T : Tokens) {
      T->Recycle();
    }
    Children.clear();
    Tokens.clear();
    Datagrams.clear();
    World.reset();
    EXPECT_EQ(Model.LeakReport(), "");
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
    EXPECT_EQ(Model.Devices().AssertionCount(), 0u) << Model.Devices().SerialLog();
    Model.AcknowledgeLeaks();
  }
  Child &NewChild(SimulatedNic *Nic = nullptr) {
    Children.push_back(std::make_unique<Child>(*World, Nic == nullptr ? World->NicA : Nic));
    EXPECT_EQ(Children.back()->Status, EFI_SUCCESS);
    return *Children.back();
  }
  // Tokens and datagrams outlive the children, which may still hold them.
  Token &NewToken() {
    Tokens.push_back(std::make_unique<Token>());
    return *Tokens.back();
  }
  Datagram &NewDatagram(const char *Destination, std::vector<UINT8> Payload,
                        std::vector<UINT32> Pieces = {}) {
    Datagrams.push_back(
        std::make_unique<Datagram>(Destination, std::move(Payload), std::move(Pieces)));
    return *Datagrams.back();
  }
  // Frames and deferred work run; the other card's MNP polled.
  void Settle() {
    Model.RunEvents();
    for (SimulatedNic *Nic : {World->NicA, World->NicB}) {
      IP4_SERVICE_BLOCK *IpSb = World->Service(Nic);
      if (IpSb != nullptr) {
        IpSb->ManagedNetwork->Poll(IpSb->ManagedNetwork);
      }
    }
    NetDispatchDeferred();
  }

  FirmwareModel Model;
  std::unique_ptr<DriverWorld> World;
  std::vector<std::unique_ptr<Token>> Tokens;
  std::vector<std::unique_ptr<Datagram>> Datagrams;
  std::vector<std::unique_ptr<Child>> Children;  // go first
};

}  // namespace ip4_driver_test
