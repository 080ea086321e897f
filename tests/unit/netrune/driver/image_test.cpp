// The IPv4 driver as the firmware loads it, from its host images: datagrams between two cards,
// the unload with an instance still alive, the component names of the build that installs them,
// and the entry's clean failure on a firmware without the deferred procedure calls.
#include "driver_fixture.h"
#include "platform/core/protocol_db.h"

namespace ip4_driver_test {
namespace {

std::vector<UINT8> Pattern(size_t Length, UINT8 Seed) {
  std::vector<UINT8> Out(Length);
  for (size_t I = 0; I < Length; I++) {
    Out[I] = static_cast<UINT8>(Seed + I * 13);
  }
  return Out;
}

// Only the driver's source differs from the base fixture, so the tests below use the same World,
// NewChild, NewToken and Settle helpers as the linked-in tests.
class ImageTest : public DriverTest {
 protected:
  DriverFrom From() const override { return DriverFrom::Image; }
};

// Both receive tokens are queued before anything is sent, so each datagram finds a token waiting.
// The two directions run one after the other, with different seeds so that one payload cannot pass
// for the other.
TEST_F(ImageTest, TwoInstancesExchangeDatagramsAcrossTwoCards) {
  Child &A = NewChild(World->NicA);
  Child &B = NewChild(World->NicB);
  ASSERT_EQ(A.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  ASSERT_EQ(B.Configure(OwnConfig("10.0.0.2")), EFI_SUCCESS);
  Token &BRx = NewToken();
  Token &ARx = NewToken();
  ASSERT_EQ(B.Receive(BRx), EFI_SUCCESS);
  ASSERT_EQ(A.Receive(ARx), EFI_SUCCESS);

  // Three fragments of the application's, and a datagram larger than the link (fragmented).
  std::vector<UINT8> Payload = Pattern(350, 3);
  // The piece lengths have to add up to the payload: 100 + 200 + 50 = 350.
  Datagram &ToB = NewDatagram("10.0.0.2", Payload, {100, 200, 50});
  Token &ATx = NewToken();
  ASSERT_EQ(A.Transmit(ATx, ToB), EFI_SUCCESS);
  // At most six rounds are run, so a lost datagram ends in a failed expectation below and not in
  // an endless loop. Both tokens are awaited because the sender's completion and the receiver's
  // delivery are separate events.
  for (int Round = 0; Round < 6 && (BRx.Signals == 0 || ATx.Signals == 0); Round++) {
    Settle();
  }
  EXPECT_EQ(ATx.Signals, 1);
  EXPECT_EQ(ATx.Value.Status, EFI_SUCCESS);
  ASSERT_EQ(BRx.Signals, 1);
  EXPECT_EQ(BRx.Value.Status, EFI_SUCCESS);
  EXPECT_EQ(BRx.Data(), Payload);
  // This has to be an ASSERT, since the next two checks read through the pointer.
  ASSERT_NE(BRx.Value.Packet.RxData->Header, nullptr);
  EXPECT_EQ(IpText(BRx.Value.Packet.RxData->Header->SourceAddress), "10.0.0.1");
  EXPECT_EQ(BRx.Value.Packet.RxData->Header->Protocol, 253);

  // With a 20-byte header and a 1500-byte link, a fragment carries at most 1480 bytes, so 3000
  // bytes travel as 1480 + 1480 + 40.
  std::vector<UINT8> Reply = Pattern(3000, 9);
  Datagram &ToA = NewDatagram("10.0.0.1", Reply);
  Token &BTx = NewToken();
  ASSERT_EQ(B.Transmit(BTx, ToA), EFI_SUCCESS);
  for (int Round = 0; Round < 6 && (ARx.Signals == 0 || BTx.Signals == 0); Round++) {
    Settle();
  }
  EXPECT_EQ(BTx.Value.Status, EFI_SUCCESS);
  ASSERT_EQ(ARx.Signals, 1);
  EXPECT_EQ(ARx.Data(), Reply) << "reassembled from the link's fragments";
}

// The receive token is left pending on purpose: the unload has to complete it with EFI_ABORTED,
// exactly once, as well as remove the service from both cards.
TEST_F(ImageTest, UnloadTakesTheDriverOffEveryCardWithItsInstances) {
  Child &App = NewChild(World->NicA);
  ASSERT_EQ(App.Configure(OwnConfig("10.0.0.1")), EFI_SUCCESS);
  Token &Rx = NewToken();
  ASSERT_EQ(App.Receive(Rx), EFI_SUCCESS);
  ASSERT_EQ(World->Unload(), EFI_SUCCESS);
  EXPECT_EQ(World->ServiceBinding(World->NicA), nullptr);
  EXPECT_EQ(World->ServiceBinding(World->NicB), nullptr);
  VOID *Interface = nullptr;
  // Any failure is accepted, because the status depends on whether the handle itself is gone or
  // only lacks the protocol.
  EXPECT_NE(gBS->HandleProtocol(App.Handle, &kEfiIp4ProtocolGuid, &Interface), EFI_SUCCESS);
  // The instance went away with the driver, so the wrapper must let go of it; there is no service
  // binding left on the card to destroy it through.
  App.Forget();
  EXPECT_EQ(Rx.Signals, 1);
  EXPECT_EQ(Rx.Value.Status, EFI_ABORTED);
  // The cards still carry the platform's drivers.
  EXPECT_EQ(
      gBS->HandleProtocol(World->NicA->Handle(), &kEfiArpServiceBindingProtocolGuid, &Interface),
      EFI_SUCCESS);
}

class NamedImageTest : public DriverTest {
 protected:
  DriverFrom From() const override { return DriverFrom::NamedImage; }
};

TEST_F(NamedImageTest, TheDriverAndItsInstancesHaveNames) {
  EFI_COMPONENT_NAME_PROTOCOL *Name = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL *Name2 = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(World->DriverImage, &kEfiComponentNameProtocolGuid, (VOID **)&Name),
            EFI_SUCCESS);
  ASSERT_EQ(
      gBS->HandleProtocol(World->DriverImage, &kEfiComponentName2ProtocolGuid, (VOID **)&Name2),
      EFI_SUCCESS);
  // A null name becomes an empty string, so a missing answer fails the comparison and does not
  // crash the test.
  auto Text = [](const CHAR16 *S) { return std::u16string(S == nullptr ? u"" : S); };
  CHAR16 *Driver = nullptr;
  // These are arrays and not literals because the protocol takes non-const CHAR8 pointers. The
  // older protocol expects the three-letter code, the newer one the two-letter code.
  CHAR8 Eng[] = "eng", En[] = "en", Fr[] = "fr";
  EXPECT_EQ(Name->GetDriverName(Name, Eng, &Driver), EFI_SUCCESS);
  EXPECT_EQ(Text(Driver), u"IP4 Network Service Driver");
  // Cleared so that the pointer from the first protocol cannot satisfy the check on the second.
  Driver = nullptr;
  EXPECT_EQ(Name2->GetDriverName(Name2, En, &Driver), EFI_SUCCESS);
  EXPECT_EQ(Text(Driver), u"IP4 Network Service Driver");
  EXPECT_EQ(Name->GetDriverName(Name, En, &Driver), EFI_UNSUPPORTED) << "not an ISO 639-2 code";
  EXPECT_EQ(Name2->GetDriverName(Name2, Fr, &Driver), EFI_UNSUPPORTED);
  EXPECT_EQ(Name2->GetDriverName(Name2, nullptr, &Driver), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Name2->GetDriverName(Name2, En, nullptr), EFI_INVALID_PARAMETER);

  Child &App = NewChild(World->NicA);
  // The instance hangs below the service's MNP child, so that handle is the controller to ask
  // about; the card's own handle is refused further down.
  EFI_HANDLE MnpChild = World->MnpChildOf(World->NicA);
  CHAR16 *Controller = nullptr;
  // The text follows the instance's state: it reads "Not started" here and shows the station
  // address once Configure has succeeded.
  EXPECT_EQ(Name->GetControllerName(Name, MnpChild, App.Handle, Eng, &Controller), EFI_SUCCESS);
  EXPECT_EQ(Text(Controller), u"IPv4 (Not started)");
  ASSERT_EQ(App.Configure(OwnConfig("192.168.1.10")), EFI_SUCCESS);
  EXPECT_EQ(Name2->GetControllerName(Name2, MnpChild, App.Handle, En, &Controller), EFI_SUCCESS);
  EXPECT_EQ(Text(Controller), u"IPv4 (SrcIP=192.168.1.10)");
  EXPECT_EQ(Name->GetControllerName(Name, MnpChild, nullptr, Eng, &Controller), EFI_UNSUPPORTED);
  EXPECT_EQ(Name->GetControllerName(Name, World->NicA->Handle(), App.Handle, Eng, &Controller),
            EFI_UNSUPPORTED)
      << "an instance is a child of its service's MNP child only";
  EXPECT_EQ(Name2->GetControllerName(Name2, MnpChild, App.Handle, Fr, &Controller),
            EFI_UNSUPPORTED);
}

// A bare FirmwareModel replaces the driver fixture, so nothing has set up the deferred procedure
// calls when the image starts. Loading still succeeds; it is the entry that has to fail and leave
// no driver binding, assertion or leak behind.
TEST(ImageWithoutDpcTest, TheEntryFailsCleanlyWithoutTheDeferredProcedureCalls) {
  FirmwareModel Model;
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(
      Model.Images().LoadImageFile(std::string(NETRUNE_HOST_IMAGE_DIR) + "/Netrune.so", &Image),
      EFI_SUCCESS);
  // StartImage hands back the status of the image's entry point, so EFI_NOT_FOUND is the driver's
  // own answer.
  EXPECT_EQ(Model.Images().StartImage(Image, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Model.Devices().AssertionCount(), 0u);
  EXPECT_NE(Model.Devices().SerialLog().find("Netrune: no deferred procedure call protocol"),
            std::string::npos)
      << Model.Devices().SerialLog();
  EXPECT_TRUE(Model.Protocols().HandlesWith(kEfiDriverBindingProtocolGuid).empty());
  EXPECT_EQ(Model.LeakReport(), "");
}

}  // namespace
}  // namespace ip4_driver_test

namespace ip4_driver_test {
namespace {

TEST_F(ImageTest, ADefaultAddressInstanceGetsItsAddressThroughDhcp) {
  Dhcp4Double Dhcp(gBS);
  Dhcp.SetLease(LeaseOf("10.0.0.1", "10.0.0.2"));
  // Two seconds of delay leave Configure without an address at first; the three seconds run below
  // then carry the model past the lease.
  Dhcp.SetDelayMs(2000);
  ASSERT_EQ(Dhcp.InstallOn(World->NicA->Handle()), EFI_SUCCESS);
  Child &A = NewChild(World->NicA);
  Child &B = NewChild(World->NicB);
  // EFI_NO_MAPPING means the address is still to come. The instance stays configured and is not
  // configured again after the lease.
  EXPECT_EQ(A.Configure(DefaultAddressConfig()), EFI_NO_MAPPING);
  ASSERT_EQ(B.Configure(OwnConfig("10.0.0.2")), EFI_SUCCESS);
  World->Seconds(3);
  EFI_IP4_MODE_DATA Mode{};
  ASSERT_EQ(A.Ip4->GetModeData(A.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(IpText(Mode.ConfigData.StationAddress), "10.0.0.1");
  // The lease's router became the default route.
  bool DefaultRoute = false;
  // The match is accumulated over the whole table, because other routes may stand beside the
  // default one and its position is not fixed here.
  for (UINT32 I = 0; I < Mode.RouteCount; I++) {
    DefaultRoute = DefaultRoute || (IpText(Mode.RouteTable[I].SubnetMask) == "0.0.0.0" &&
                                    IpText(Mode.RouteTable[I].GatewayAddress) == "10.0.0.2");
  }
  EXPECT_TRUE(DefaultRoute);
  // And the address works.
  Token &Rx = NewToken();
  Token &Tx = NewToken();
  ASSERT_EQ(B.Receive(Rx), EFI_SUCCESS);
  Datagram &D = NewDatagram("10.0.0.2", Pattern(64, 1));
  ASSERT_EQ(A.Transmit(Tx, D), EFI_SUCCESS);
  for (int Round = 0; Round < 6 && Rx.Signals == 0; Round++) {
    Settle();
  }
  ASSERT_EQ(Rx.Signals, 1);
  EXPECT_EQ(IpText(Rx.Value.Packet.RxData->Header->SourceAddress), "10.0.0.1");
}

}  // namespace
}  // namespace ip4_driver_test
