// Interface discovery over handles set up in the firmware model: the Simple Network handle of a
// controller or of a child along its device path, the VLAN identifier, the MAC address and its
// text (also through a child of the platform's MNP driver on a hub card), and the controller
// that opened a protocol by driver.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/lib/pool.h"
#include "netlib_fixture.h"
#include "netrune/netlib/interface_info.h"
#include "platform/core/snp/net_hub.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/managed_network.h"

namespace {

// A device path assembled node by node.
struct PathBuilder {
  std::vector<UINT8> Bytes;
  PathBuilder &Node(UINT8 Type, UINT8 SubType, std::vector<UINT8> Body) {
    UINT16 Length = static_cast<UINT16>(4 + Body.size());
    Bytes.insert(Bytes.end(), {Type, SubType, static_cast<UINT8>(Length & 0xFF),
                               static_cast<UINT8>(Length >> 8)});
    Bytes.insert(Bytes.end(), Body.begin(), Body.end());
    return *this;
  }
  PathBuilder &Controller(UINT32 Number) {
    std::vector<UINT8> Body(4);
    std::memcpy(Body.data(), &Number, 4);
    return Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Body);
  }
  PathBuilder &Vlan(UINT16 Id) {
    return Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP,
                {static_cast<UINT8>(Id & 0xFF), static_cast<UINT8>(Id >> 8)});
  }
  PathBuilder &Mac() {
    return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, std::vector<UINT8>(33));
  }
  PathBuilder &End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }
  EFI_DEVICE_PATH_PROTOCOL *Path() {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
  }
};

class InterfaceTest : public NetlibTest {
 protected:
  void SetUp() override {
    NetlibTest::SetUp();
    std::memset(&Mode, 0, sizeof(Mode));
    Mode.HwAddressSize = 6;
    const UINT8 Mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::memcpy(Mode.CurrentAddress.Addr, Mac, 6);
    std::memset(Mode.PermanentAddress.Addr, 0x77, 6);  // not the one reported
    std::memset(&Snp, 0, sizeof(Snp));
    Snp.Mode = &Mode;

    NicPath.Controller(1).End();
    Nic = Install(nullptr, &kEfiSimpleNetworkProtocolGuid, &Snp);
    Install(Nic, &kEfiDevicePathProtocolGuid, NicPath.Path());
  }
  // A child of the NIC (a VLAN or service handle) with the NIC's path plus Extra nodes.
  EFI_HANDLE Child(PathBuilder &Path) {
    return Install(nullptr, &kEfiDevicePathProtocolGuid, Path.Path());
  }

  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_SIMPLE_NETWORK_PROTOCOL Snp;
  PathBuilder NicPath;
  EFI_HANDLE Nic = nullptr;
};

TEST_F(InterfaceTest, FindSnpHandleOnTheHandleOrAlongItsDevicePath) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  EXPECT_EQ(NetFindSnpHandle(Nic, &Found), Nic);
  EXPECT_EQ(Found, &Snp);

  PathBuilder VlanPath;
  VlanPath.Controller(1).Vlan(5).End();
  EFI_HANDLE Vlan = Child(VlanPath);
  Found = nullptr;
  EXPECT_EQ(NetFindSnpHandle(Vlan, &Found), Nic);
  EXPECT_EQ(Found, &Snp);
  EXPECT_EQ(NetFindSnpHandle(Vlan, nullptr), Nic) << "the protocol is optional";

  // Another controller's path, and a handle without any path.
  PathBuilder OtherPath;
  OtherPath.Controller(2).Mac().End();
  EFI_HANDLE Other = Child(OtherPath);
  Found = &Snp;
  EXPECT_EQ(NetFindSnpHandle(Other, &Found), nullptr);
  EXPECT_EQ(Found, nullptr);
  int Dummy;
  EFI_HANDLE Bare = Install(nullptr, &kEfiManagedNetworkProtocolGuid, &Dummy);
  Found = &Snp;
  EXPECT_EQ(NetFindSnpHandle(Bare, &Found), nullptr);
  EXPECT_EQ(Found, nullptr);
}

TEST_F(InterfaceTest, VlanIdComesFromTheFirstVlanNode) {
  struct {
    const char *Name;
    PathBuilder Path;
    UINT16 VlanId;
  } Cases[] = {
      {"no VLAN node", PathBuilder().Controller(1).Mac().End(), 0},
      {"VLAN 5", PathBuilder().Controller(1).Vlan(5).End(), 5},
      {"after a MAC node", PathBuilder().Controller(1).Mac().Vlan(0xABC).End(), 0xABC},
      {"the first of two", PathBuilder().Controller(1).Vlan(7).Vlan(9).End(), 7},
      {"only up to the end node", PathBuilder().Controller(1).End().Vlan(3).End(), 0},
      // A node whose length is below its header would stall a walk: it ends the walk.
      {"broken node length", PathBuilder().Controller(1).Node(1, 1, {}).Vlan(4).End(), 0},
  };
  Cases[5].Path.Bytes[10] = 0;  // the second node's length: 0
  Cases[5].Path.Bytes[11] = 0;
  for (auto &Case : Cases) {
    EFI_HANDLE Handle = Child(Case.Path);
    EXPECT_EQ(NetVlanIdOf(Handle), Case.VlanId) << Case.Name;
  }
  int Dummy;
  EXPECT_EQ(NetVlanIdOf(Install(nullptr, &kEfiManagedNetworkProtocolGuid, &Dummy)), 0)
      << "no device path";
}

TEST_F(InterfaceTest, MacAddressIsTheCurrentStationAddress) {
  EFI_MAC_ADDRESS Mac;
  std::memset(&Mac, 0xEE, sizeof(Mac));
  UINTN Size = 0;
  ASSERT_EQ(NetMacAddressOf(Nic, &Mac, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 6u);
  const UINT8 Expected[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(std::memcmp(Mac.Addr, Expected, 6), 0);

  // A driver reporting an address longer than the record is refused, not read past.
  Mode.HwAddressSize = sizeof(EFI_MAC_ADDRESS) + 1;
  EXPECT_EQ(NetMacAddressOf(Nic, &Mac, &Size), EFI_DEVICE_ERROR);
}

TEST_F(InterfaceTest, MacAddressWithoutSnpOrManagedNetworkIsTheLookupFailure) {
  int Dummy;
  EFI_HANDLE Bare = Install(nullptr, &kEfiManagedNetworkProtocolGuid, &Dummy);
  EFI_MAC_ADDRESS Mac;
  UINTN Size = 99;
  EFI_STATUS Status = NetMacAddressOf(Bare, &Mac, &Size);
  EXPECT_TRUE(EFI_ERROR(Status));
  EXPECT_EQ(Size, 99u);
  CHAR16 *Text = reinterpret_cast<CHAR16 *>(&Dummy);
  EXPECT_EQ(NetMacText(Bare, nullptr, &Text), Status);
  EXPECT_EQ(Text, nullptr);
}

// The platform's DPC service and MNP driver over one hub card, for as long as a test holds it.
// Both drivers are module-wide, so they are taken down even when an assertion ends the test.
class ManagedNetworkCard {
 public:
  ManagedNetworkCard(FirmwareModel &Model, const MacBytes &Mac) {
    EFI_HANDLE DpcHandle = nullptr;
    DpcInstalled_ = InstallDpcProtocol(&DpcHandle) == EFI_SUCCESS;
    Hub_ = std::make_unique<NetHub>(Model);
    Card = &Hub_->AddNic(Mac);
    EFI_HANDLE Driver = nullptr;
    MnpInstalled_ = MnpDriverInstall(gImageHandle, &Driver) == EFI_SUCCESS;
    Ok_ = DpcInstalled_ && MnpInstalled_ &&
          gBS->ConnectController(Card->Handle(), nullptr, nullptr, FALSE) == EFI_SUCCESS;
  }
  ~ManagedNetworkCard() {
    if (MnpInstalled_) {
      EXPECT_EQ(MnpDriverUninstall(), EFI_SUCCESS);
    }
    Hub_.reset();
    if (DpcInstalled_) {
      EXPECT_EQ(UninstallDpcProtocol(), EFI_SUCCESS);
    }
  }
  bool Ok() const { return Ok_; }
  SimulatedNic *Card = nullptr;

 private:
  std::unique_ptr<NetHub> Hub_;
  bool DpcInstalled_ = false;
  bool MnpInstalled_ = false;
  bool Ok_ = false;
};

TEST_F(InterfaceTest, MacAddressThroughAManagedNetworkChild) {
  const MacBytes CardMac = {0x02, 0x5A, 0x6B, 0x7C, 0x8D, 0x9E};
  ManagedNetworkCard Network(*Model, CardMac);
  ASSERT_TRUE(Network.Ok());
  // The service handle asked about carries only the card's MNP service binding: no Simple
  // Network protocol and no device path leading to one, so the address can only come through a
  // managed-network child.
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Network.Card->Handle(),
                                &kEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&Binding),
            EFI_SUCCESS);
  struct ServiceHandle {
    EFI_SERVICE_BINDING_PROTOCOL *Binding;
    EFI_HANDLE Handle = nullptr;
    ~ServiceHandle() {
      if (Handle != nullptr) {
        EXPECT_EQ(gBS->UninstallProtocolInterface(
                      Handle, &kEfiManagedNetworkServiceBindingProtocolGuid, Binding),
                  EFI_SUCCESS);
      }
    }
  } Service{Binding};
  ASSERT_EQ(
      gBS->InstallProtocolInterface(&Service.Handle, &kEfiManagedNetworkServiceBindingProtocolGuid,
                                    EFI_NATIVE_INTERFACE, Binding),
      EFI_SUCCESS);
  ASSERT_EQ(NetFindSnpHandle(Service.Handle, nullptr), nullptr);

  auto MnpChildren = [] {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &kEfiManagedNetworkProtocolGuid, nullptr,
                                           &Count, &Handles))) {
      FreePool(Handles);
    }
    return Count;
  };

  EFI_MAC_ADDRESS Mac;
  std::memset(&Mac, 0xEE, sizeof(Mac));
  UINTN Size = 0;
  ASSERT_EQ(NetMacAddressOf(Service.Handle, &Mac, &Size), EFI_SUCCESS)
      << "an unconfigured child answers EFI_NOT_STARTED with the mode data";
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(std::memcmp(Mac.Addr, CardMac.data(), 6), 0);
  EXPECT_EQ(Mac.Addr[6], 0) << "the rest of the record is cleared";
  EXPECT_EQ(MnpChildren(), 0u) << "the child made for the look-up is destroyed again";

  // The current station address, not the permanent one.
  EFI_MAC_ADDRESS Changed;
  std::memset(&Changed, 0, sizeof(Changed));
  const UINT8 NewMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(Changed.Addr, NewMac, 6);
  ASSERT_EQ(Network.Card->StationAddress(FALSE, &Changed), EFI_SUCCESS);
  ASSERT_EQ(NetMacAddressOf(Service.Handle, &Mac, &Size), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Mac.Addr, NewMac, 6), 0);
  CHAR16 *Text = nullptr;
  ASSERT_EQ(NetMacText(Service.Handle, nullptr, &Text), EFI_SUCCESS);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"021122334455");
  FreePool(Text);
  EXPECT_EQ(MnpChildren(), 0u);

  // Each allocation of the look-up failing in turn: a failure is returned with nothing handed
  // out, and no child is left behind either way.
  UINT64 Before = Memory().AllocationCount();
  ASSERT_EQ(NetMacAddressOf(Service.Handle, &Mac, &Size), EFI_SUCCESS);
  UINT64 Made = Memory().AllocationCount() - Before;
  ASSERT_GE(Made, 1u) << "creating the child allocates";
  UINT64 Refused = 0;
  for (UINT64 Nth = 1; Nth <= Made; Nth++) {
    SCOPED_TRACE(Nth);
    Memory().FailNthAllocationFromNow(Nth);
    std::memset(&Mac, 0xEE, sizeof(Mac));
    Size = 99;
    EFI_STATUS Status = NetMacAddressOf(Service.Handle, &Mac, &Size);
    Memory().ClearFaultInjection();
    if (EFI_ERROR(Status)) {
      Refused++;
      EXPECT_EQ(Size, 99u);
    } else {
      EXPECT_EQ(Size, 6u);
      EXPECT_EQ(std::memcmp(Mac.Addr, NewMac, 6), 0);
    }
    EXPECT_EQ(MnpChildren(), 0u);
  }
  EXPECT_GE(Refused, 1u) << "a child that cannot be made is a failure";
}

TEST_F(InterfaceTest, MacTextWithAndWithoutVlan) {
  struct {
    PathBuilder Path;
    std::u16string Text;
  } Cases[] = {
      {PathBuilder().Controller(1).End(), u"001A2B3C4D5E"},
      {PathBuilder().Controller(1).Vlan(5).End(), u"001A2B3C4D5E\\0005"},
      {PathBuilder().Controller(1).Vlan(0xABC).End(), u"001A2B3C4D5E\\0ABC"},
      {PathBuilder().Controller(1).Vlan(0xFFFF).End(), u"001A2B3C4D5E\\FFFF"},
  };
  for (auto &Case : Cases) {
    CHAR16 *Text = nullptr;
    ASSERT_EQ(NetMacText(Child(Case.Path), nullptr, &Text), EFI_SUCCESS);
    ASSERT_NE(Text, nullptr);
    EXPECT_EQ(std::u16string(Text), Case.Text);
    FreePool(Text);
  }
  // Other address sizes give two digits per byte.
  Mode.HwAddressSize = 2;
  CHAR16 *Text = nullptr;
  ASSERT_EQ(NetMacText(Nic, nullptr, &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"001A");
  FreePool(Text);
}

TEST_F(InterfaceTest, MacTextWithoutMemoryIsOutOfResources) {
  // The text is the last allocation NetMacText makes (the lookups before it may make records
  // of their own in the model, on the first call only): count them on a second call, then fail
  // that one.
  CHAR16 *Text = nullptr;
  ASSERT_EQ(NetMacText(Nic, nullptr, &Text), EFI_SUCCESS);
  FreePool(Text);
  UINT64 Before = Memory().AllocationCount();
  ASSERT_EQ(NetMacText(Nic, nullptr, &Text), EFI_SUCCESS);
  UINT64 Made = Memory().AllocationCount() - Before;
  FreePool(Text);
  ASSERT_GE(Made, 1u);

  Memory().FailNthAllocationFromNow(Made);
  Text = reinterpret_cast<CHAR16 *>(this);
  EXPECT_EQ(NetMacText(Nic, nullptr, &Text), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Text, nullptr);
  EXPECT_EQ(Memory().InjectedFailureCount(), 1u);
}

TEST_F(InterfaceTest, ControllerOfIsTheControllerOfTheByDriverOpen) {
  int Interface;
  EFI_HANDLE ChildHandle = Install(nullptr, &kEfiManagedNetworkProtocolGuid, &Interface);
  int AgentMark;
  EFI_HANDLE Agent = Install(nullptr, &kEfiDevicePathProtocolGuid, &AgentMark);

  EXPECT_EQ(NetControllerOf(ChildHandle, &kEfiManagedNetworkProtocolGuid), nullptr)
      << "nobody opened it";
  VOID *Opened = nullptr;
  ASSERT_EQ(gBS->OpenProtocol(ChildHandle, &kEfiManagedNetworkProtocolGuid, &Opened, Agent,
                              ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(NetControllerOf(ChildHandle, &kEfiManagedNetworkProtocolGuid), nullptr)
      << "a GET_PROTOCOL open";
  ASSERT_EQ(gBS->OpenProtocol(ChildHandle, &kEfiManagedNetworkProtocolGuid, &Opened, Agent, Nic,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(NetControllerOf(ChildHandle, &kEfiManagedNetworkProtocolGuid), Nic);
  EXPECT_EQ(NetControllerOf(ChildHandle, &kEfiSimpleNetworkProtocolGuid), nullptr)
      << "not on the handle";
  EXPECT_EQ(gBS->CloseProtocol(ChildHandle, &kEfiManagedNetworkProtocolGuid, Agent, Nic),
            EFI_SUCCESS);
}

}  // namespace
