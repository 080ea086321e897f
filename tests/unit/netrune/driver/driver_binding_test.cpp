// The IPv4 driver in the driver model: what Start puts on each card, what Supported asks for,
// the payload size a link gives, the service's shape after creation, Stop for each kind of
// child handle (MNP child with and without instances, the ARP child's rebuild), the unload,
// and the identification seed.
#include "driver_fixture.h"
#include "netrune/ip4/link_interface.h"
#include "netrune/ip4/route_table.h"

namespace ip4_driver_test {
namespace {

using BindingTest = DriverTest;

TEST_F(BindingTest, StartPublishesTheServiceAndConfig2OnEveryCard) {
  for (SimulatedNic *Nic : {World->NicA, World->NicB}) {
    VOID *Config2 = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Nic->Handle(), &kEfiIp4Config2ProtocolGuid, &Config2),
              EFI_SUCCESS);
    IP4_SERVICE_BLOCK *IpSb = World->Service(Nic);
    ASSERT_NE(IpSb, nullptr);
    EXPECT_EQ(IpSb->ServiceState, (UINTN)IP4_SB_UNCONFIGURED);
    EXPECT_EQ(IpSb->PrimaryInterface, IpSb->InterfaceList.ForwardLink == nullptr
                                          ? nullptr
                                          : CR(IpSb->InterfaceList.ForwardLink, IP4_LINK_INTERFACE,
                                               ServiceLink, IP4_LINK_INTERFACE_SIGNATURE));
    ASSERT_NE(IpSb->PrimaryRouteTable, nullptr);
    EXPECT_NE(IpSb->PrimaryInterface->PendingReceive, nullptr) << "the one receive request";
    EXPECT_EQ(IpSb->MnpConfig.ProtocolTypeFilter, ETHERNET_TYPE_IPV4);
    EXPECT_FALSE(IpSb->MnpConfig.EnablePromiscuousReceive);
    EXPECT_EQ(IpSb->MaxPayloadSize, 1480u);
    EXPECT_EQ(IpSb->DefaultMaxPayloadSize, 1480u);
    EXPECT_TRUE(IpSb->MediaConnected);
  }
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  ASSERT_EQ(
      gBS->HandleProtocol(World->DriverImage, &kEfiDriverBindingProtocolGuid, (VOID **)&Binding),
      EFI_SUCCESS);
  EXPECT_EQ(Binding->Version, 0x0000000Au);
  EXPECT_EQ(Binding->DriverBindingHandle, World->DriverImage);
  // The IPsec notification ran during the entry: the paths may look for the protocol.
  EXPECT_TRUE(IpSecPresent);
  // The shipped configuration installs the binding alone.
  VOID *Name = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(World->DriverImage, &kEfiComponentNameProtocolGuid, &Name),
            EFI_UNSUPPORTED);
  EXPECT_EQ(gBS->HandleProtocol(World->DriverImage, &kEfiComponentName2ProtocolGuid, &Name),
            EFI_UNSUPPORTED);
}

TEST_F(BindingTest, StartOnABoundCardIsAlreadyStartedAndSupportedNeedsBothBindings) {
  EXPECT_EQ(gIp4DriverBinding.Start(&gIp4DriverBinding, World->NicA->Handle(), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(gIp4DriverBinding.Supported(&gIp4DriverBinding, World->NicA->Handle(), nullptr),
            EFI_SUCCESS);
  // A handle with neither binding, and the card once its ARP driver is gone.
  EXPECT_NE(
      gIp4DriverBinding.Supported(&gIp4DriverBinding, World->MnpChildOf(World->NicA), nullptr),
      EFI_SUCCESS);
  ASSERT_EQ(World->StopArp(World->NicB), EFI_SUCCESS);
  EXPECT_NE(gIp4DriverBinding.Supported(&gIp4DriverBinding, World->NicB->Handle(), nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(World->Connect());
}

TEST(BindingVlanTest, AVlanCardLosesFourBytesOfPayload) {
  FirmwareModel Model;
  NicOptions Tagged;
  Tagged.VlanId = 12;
  {
    DriverWorld World(Model, DriverFrom::Linked, Tagged);
    ASSERT_TRUE(World.Ok());
    EXPECT_EQ(World.Service(World.NicA)->MaxPayloadSize, 1476u);
    EXPECT_EQ(World.Service(World.NicB)->MaxPayloadSize, 1480u);
    Child App(World, World.NicA);
    EFI_IP4_MODE_DATA Mode{};
    ASSERT_EQ(App.Ip4->GetModeData(App.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Mode.MaxPacketSize, 1476u);
  }
  EXPECT_EQ(Model.LeakReport(), "");
}

TEST_F(BindingTest, StopOfTheMnpChildWaitsForTheLastInstance) {
  Child &App = NewChild();
  ASSERT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  EFI_HANDLE MnpChild = World->MnpChildOf(World->NicA);
  EXPECT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, MnpChild, 0, nullptr), EFI_SUCCESS);
  EXPECT_NE(World->ServiceBinding(World->NicA), nullptr) << "an instance still lives";
  EXPECT_EQ(App.Destroy(), EFI_SUCCESS);
  EXPECT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, MnpChild, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(World->ServiceBinding(World->NicA), nullptr);
  VOID *Config2 = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(World->NicA->Handle(), &kEfiIp4Config2ProtocolGuid, &Config2),
            EFI_UNSUPPORTED);
  // A handle that carries nothing of the driver.
  EXPECT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, World->NicA->Handle(), 0, nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(World->Connect());
}

TEST_F(BindingTest, DisconnectingACardDestroysItsInstancesAndTheService) {
  Child &First = NewChild();
  Child &Second = NewChild();
  ASSERT_EQ(First.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  Token &Rx = NewToken();
  ASSERT_EQ(First.Receive(Rx), EFI_SUCCESS);
  EXPECT_EQ(gBS->DisconnectController(World->NicA->Handle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(World->ServiceBinding(World->NicA), nullptr);
  // Both children are gone with their protocol; the pending token was cancelled.
  for (Child *C : {&First, &Second}) {
    VOID *Ip4 = nullptr;
    EXPECT_NE(gBS->HandleProtocol(C->Handle, &kEfiIp4ProtocolGuid, &Ip4), EFI_SUCCESS);
    C->Forget();
  }
  EXPECT_EQ(Rx.Signals, 1);
  EXPECT_EQ(Rx.Value.Status, EFI_ABORTED);
  EXPECT_NE(World->ServiceBinding(World->NicB), nullptr) << "the other card keeps its service";
  EXPECT_TRUE(World->Connect());
}

TEST_F(BindingTest, LosingTheArpDriverRebuildsThePrimaryInterface) {
  IP4_SERVICE_BLOCK *IpSb = World->Service(World->NicA);
  // An address gives the primary interface an ARP child to lose.
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &IpSb->Config2State.Config2Protocol;
  EFI_IP4_CONFIG2_POLICY Static = Ip4Config2PolicyStatic;
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Static), &Static),
            EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Net("10.0.0.1"), Net("255.255.255.0")};
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual),
            EFI_SUCCESS);
  ASSERT_EQ(IpSb->ServiceState, (UINTN)IP4_SB_CONFIGURED);
  IP4_LINK_INTERFACE *Old = IpSb->PrimaryInterface;
  ASSERT_NE(Old->ArpChild, nullptr);
  Child &App = NewChild();
  ASSERT_EQ(App.Configure(DefaultAddressConfig()), EFI_SUCCESS);

  ASSERT_EQ(World->StopArp(World->NicA), EFI_SUCCESS);
  // The instance on the ARP child went first; the service stays on a new interface.
  EXPECT_EQ(World->Service(World->NicA), IpSb);
  VOID *Ip4 = nullptr;
  EXPECT_NE(gBS->HandleProtocol(App.Handle, &kEfiIp4ProtocolGuid, &Ip4), EFI_SUCCESS);
  App.Forget();
  ASSERT_NE(IpSb->PrimaryInterface, nullptr);
  EXPECT_NE(IpSb->PrimaryRouteTable, nullptr);
  EXPECT_EQ(IpSb->ServiceState, (UINTN)IP4_SB_UNCONFIGURED);
  EXPECT_FALSE(IpSb->PrimaryInterface->Configured);
  EXPECT_EQ(IpSb->PrimaryInterface->ArpChild, nullptr);
  EXPECT_NE(IpSb->PrimaryInterface->PendingReceive, nullptr);
  EXPECT_EQ(CR(IpSb->InterfaceList.ForwardLink, IP4_LINK_INTERFACE, ServiceLink,
               IP4_LINK_INTERFACE_SIGNATURE),
            IpSb->PrimaryInterface);
  EXPECT_TRUE(World->Connect());
}

TEST_F(BindingTest, AFailedRebuildLeavesDefaultAddressRequestsADeviceError) {
  IP4_SERVICE_BLOCK *IpSb = World->Service(World->NicA);
  // The rebuild's new interface cannot be had.
  Model.Memory().FailAllocationsFromCaller("Ip4LinkCreate");
  Ip4ServiceRebuildPrimary(IpSb);
  Model.Memory().ClearCallerFailures();
  ASSERT_EQ(IpSb->PrimaryInterface, nullptr);
  ASSERT_EQ(IpSb->PrimaryRouteTable, nullptr);
  Child &App = NewChild();
  EXPECT_EQ(App.Configure(DefaultAddressConfig()), EFI_DEVICE_ERROR);
  EXPECT_EQ(App.Instance()->InstanceState, (UINTN)IP4_INSTANCE_UNCONFIGURED);
  // An instance of its own address does not need the primary interface.
  EXPECT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  Token &Tx = NewToken();
  Datagram &D = NewDatagram("10.0.0.9", std::vector<UINT8>(10, 1));
  EXPECT_EQ(App.Transmit(Tx, D), EFI_SUCCESS);
  World->Seconds(1);  // ticks with no primary interface
  EXPECT_EQ(App.Configure(DefaultAddressConfig()), EFI_ALREADY_STARTED);
}

TEST(IdentificationSeedTest, WrapsIn32BitsAndFoldsAllOnesToZero) {
  struct Case {
    UINT32 Seed;
    UINT16 Identification;
  };
  // R = Seed * 1103515245 + 12345 mod 2^32, then mod 0xFFFFFFFF, low 16 bits.
  const Case Cases[] = {
      {0, 12345},
      {1, (UINT16)(1103515245u + 12345u)},
      {0x12345678, (UINT16)((0x12345678u * 1103515245u + 12345u) % 0xFFFFFFFFu)},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Ip4IdentificationFromSeed(C.Seed), C.Identification) << C.Seed;
  }
  // The seed whose step gives 0xFFFFFFFF: the inverse of 1103515245 modulo 2^32 applied to
  // 0xFFFFFFFF - 12345.
  UINT32 Inverse = 1;
  for (int I = 0; I < 5; I++) {
    Inverse *= 2u - 1103515245u * Inverse;  // Newton's step doubles the correct low bits
  }
  UINT32 Seed = (0xFFFFFFFFu - 12345u) * Inverse;
  ASSERT_EQ(Seed * 1103515245u + 12345u, 0xFFFFFFFFu);
  EXPECT_EQ(Ip4IdentificationFromSeed(Seed), 0);
}

}  // namespace
}  // namespace ip4_driver_test

namespace ip4_driver_test {
namespace {

// The tick watches the media: only the disconnected-to-connected edge, and only once a
// default-address instance made the reconfigure event, asks for an address again.
TEST_F(BindingTest, MediaReturnAsksForAnAddressOnceAfterALoss) {
  Dhcp4Double Dhcp(gBS);
  Dhcp.SetLease(LeaseOf("10.0.0.1", "10.0.0.254"));
  ASSERT_EQ(Dhcp.InstallOn(World->NicA->Handle()), EFI_SUCCESS);
  IP4_SERVICE_BLOCK *IpSb = World->Service(World->NicA);
  IP4_SERVICE_BLOCK *Other = World->Service(World->NicB);
  // No default-address instance on card B: its media return does nothing.
  World->NicB->SetMediaPresent(false);
  World->Seconds(1);
  EXPECT_FALSE(Other->MediaConnected);
  World->NicB->SetMediaPresent(true);
  World->Seconds(1);
  EXPECT_TRUE(Other->MediaConnected);
  EXPECT_EQ(Other->ReconfigureEvent, nullptr);
  EXPECT_FALSE(Other->Reconfiguring);

  Child &App = NewChild();
  ASSERT_EQ(App.Configure(DefaultAddressConfig()), EFI_NO_MAPPING);
  World->Seconds(1);
  ASSERT_EQ(IpSb->ServiceState, (UINTN)IP4_SB_CONFIGURED);
  ASSERT_FALSE(IpSb->Reconfiguring);
  World->Seconds(2);  // connected all along: nothing
  EXPECT_EQ(IpSb->ServiceState, (UINTN)IP4_SB_CONFIGURED);
  EXPECT_FALSE(IpSb->Reconfiguring);

  size_t Starts = Dhcp.CountOf(Dhcp4Member::Start);
  World->NicA->SetMediaPresent(false);
  World->Seconds(2);
  EXPECT_FALSE(IpSb->MediaConnected);
  EXPECT_EQ(IpSb->ServiceState, (UINTN)IP4_SB_CONFIGURED) << "a loss alone changes nothing";
  EXPECT_EQ(Dhcp.CountOf(Dhcp4Member::Start), Starts);
  World->NicA->SetMediaPresent(true);
  World->Seconds(1);
  EXPECT_TRUE(IpSb->MediaConnected);
  EXPECT_EQ(Dhcp.CountOf(Dhcp4Member::Start), Starts + 1) << "one new acquisition";
  World->Seconds(3);
  EXPECT_EQ(Dhcp.CountOf(Dhcp4Member::Start), Starts + 1) << "only on the edge";
  EXPECT_EQ(IpSb->ServiceState, (UINTN)IP4_SB_CONFIGURED);
  EXPECT_TRUE(App.Instance()->BoundInterface->Configured);
}

}  // namespace
}  // namespace ip4_driver_test

namespace ip4_driver_test {
namespace {

TEST_F(BindingTest, StopOfTheDhcp4ChildGivesUpTheAcquisition) {
  auto Dhcp = std::make_unique<Dhcp4Double>(gBS);
  Dhcp->SetDelayMs(60000);  // the exchange never ends within the test
  Dhcp->SetLease(LeaseOf("10.0.0.1", "10.0.0.254"));
  ASSERT_EQ(Dhcp->InstallOn(World->NicA->Handle()), EFI_SUCCESS);
  Child &App = NewChild();
  ASSERT_EQ(App.Configure(DefaultAddressConfig()), EFI_NO_MAPPING);
  IP4_SERVICE_BLOCK *IpSb = World->Service(World->NicA);
  ASSERT_NE(IpSb->Config2State.Dhcp4Child, nullptr);
  ASSERT_NE(IpSb->Config2State.DhcpDoneEvent, nullptr);
  // The DHCP4 driver goes: the firmware stops the driver on the child it opened.
  ASSERT_EQ(Dhcp->Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(IpSb->Config2State.Dhcp4Child, nullptr);
  EXPECT_EQ(IpSb->Config2State.DhcpDoneEvent, nullptr);
  EXPECT_EQ(Dhcp->LiveChildren(), 0u);
  EXPECT_EQ(World->Service(World->NicA), IpSb) << "the service stays";
  EXPECT_EQ(App.Instance()->InstanceState, (UINTN)IP4_INSTANCE_CONFIGURED);
}

}  // namespace
}  // namespace ip4_driver_test
