// The ARP driver in the driver model: Supported and Start on cards with and without the managed
// network, the service binding's child rules, the card going away (MNP and ARP let go in turn),
// allocation failures through a whole resolution, and the capture of a run read by tshark.
#include "tests/unit/platform/drivers/arp/arp_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "platform/core/alloc_sweep.h"
#include "platform/core/memory.h"
#include "tests/support/command_output.h"
#include "tests/support/snp_wrapper.h"

namespace arp_test {
namespace {

// The tests on this fixture share its two cards, NicA and NicB, and change one of them while the
// other stays as it was. Most leave a request for an address nobody owns pending first, so that
// taking a child, a card or a driver away has something to end.
class ArpBindingTest : public ArpFixture {};

TEST_F(ArpBindingTest, SupportedWantsTheManagedNetworkAndRefusesASecondStart) {
  EFI_DRIVER_BINDING_PROTOCOL *Binding = ArpDriverBinding();
  ASSERT_NE(nullptr, Binding);
  EXPECT_EQ(ARP_DRIVER_VERSION, Binding->Version);
  // The fixture has already connected NicA, so both calls must find the driver's own earlier start
  // and change nothing.
  EXPECT_EQ(EFI_ALREADY_STARTED, Binding->Supported(Binding, NicA, nullptr));
  EXPECT_EQ(EFI_ALREADY_STARTED, Binding->Start(Binding, NicA, nullptr));
  // A card the MNP has not bound: nothing for ARP to stand on.
  EFI_HANDLE Bare = AddHubNic(Model, *Hub, kMacPeer);
  EXPECT_EQ(EFI_UNSUPPORTED, Binding->Supported(Binding, Bare, nullptr));
  EXPECT_EQ(EFI_UNSUPPORTED, Binding->Start(Binding, Bare, nullptr));
  // A refused Start must not leave a service binding behind on the card.
  EXPECT_EQ(nullptr, Model.Protocols().InterfaceOf(Bare, kEfiArpServiceBindingProtocolGuid));
  // The service's MNP child is opened BY_DRIVER by the ARP driver for the card.
  bool Found = false;
  // The test does not know the handle of the service's MNP child, so it looks through every handle
  // for an open whose agent is the ARP driver and whose controller is NicA.
  for (EFI_HANDLE Handle : Model.Protocols().Handles()) {
    for (const OpenInfo &Info :
         Model.Protocols().OpenInformation(Handle, EFI_GUID(EFI_MANAGED_NETWORK_PROTOCOL_GUID))) {
      // Attributes is a bit mask, so BY_DRIVER is tested as a bit and not by equality.
      if (Info.Agent == ArpBindingHandle && Info.Controller == NicA &&
          (Info.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        Found = true;
      }
    }
  }
  EXPECT_TRUE(Found);
}

TEST_F(ArpBindingTest, DestroyChildRules) {
  ArpChild &A = Configured(NicA, &StationA);
  ArpChild &B = Create(NicB);
  EFI_SERVICE_BINDING_PROTOCOL *SbA = ServiceBinding(NicA);
  EXPECT_EQ(EFI_INVALID_PARAMETER, SbA->CreateChild(SbA, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, SbA->DestroyChild(SbA, nullptr));
  // NicA is a live handle without an ARP protocol, whereas B's handle in the next check has one
  // that belongs to the other card's service. The two mistakes have different status codes.
  EXPECT_EQ(EFI_UNSUPPORTED, SbA->DestroyChild(SbA, NicA)) << "no ARP protocol there";
  EXPECT_EQ(EFI_INVALID_PARAMETER, SbA->DestroyChild(SbA, B.Handle)) << "another card's child";

  // Destroying a child with a pending request delivers the request's event.
  ResolveProbe Probe;
  Ip Target = kIpNobody;
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Probe.Event, Probe.Answer));
  // The value is copied because A.Handle is cleared below, while the check that the handle is gone
  // still needs it.
  EFI_HANDLE Handle = A.Handle;
  ASSERT_EQ(EFI_SUCCESS, SbA->DestroyChild(SbA, Handle));
  // The child no longer exists, so its record must not go on naming a dead handle.
  A.Handle = nullptr;
  EXPECT_EQ(1u, Probe.Signals.size());
  EXPECT_FALSE(Model.Protocols().IsHandle(Handle));
  // The count is taken after the destroy. Five seconds of virtual time then give a retry every
  // chance to show up as an extra frame.
  size_t Sent = ArpOnWire(*Hub).size();
  Run(5000);
  EXPECT_EQ(Sent, ArpOnWire(*Hub).size()) << "its requests ended with it";

  // A child made on a handle the caller chose.
  EFI_HANDLE Chosen = nullptr;
  // A handle lives as long as some protocol is installed on it. The marker keeps Chosen alive once
  // the ARP protocol is taken off again.
  const EFI_GUID Marker = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // Only the address matters: it is the interface pointer, and the uninstall below has to name the
  // same one.
  static int MarkerData;
  ASSERT_EQ(EFI_SUCCESS,
            gBS->InstallProtocolInterface(&Chosen, &Marker, EFI_NATIVE_INTERFACE, &MarkerData));
  // CreateChild reads the handle as well as writing it: a non-null value asks for the protocol to
  // be put on that handle instead of a new one.
  EFI_HANDLE Child = Chosen;
  ASSERT_EQ(EFI_SUCCESS, SbA->CreateChild(SbA, &Child));
  EXPECT_EQ(Chosen, Child);
  ASSERT_EQ(EFI_SUCCESS, SbA->DestroyChild(SbA, Child));
  // DestroyChild takes off only what CreateChild added. The first child's handle vanished above
  // because nothing else was installed on it.
  EXPECT_TRUE(Model.Protocols().IsHandle(Chosen));
  gBS->UninstallProtocolInterface(Chosen, &Marker, &MarkerData);
}

TEST_F(ArpBindingTest, ACardThatGoesAwayTakesTheServicesWithIt) {
  ArpChild &A = Configured(NicA, &StationA);
  Configured(NicB, &StationB);
  ResolveProbe Probe;
  Ip Target = kIpNobody;
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Probe.Event, Probe.Answer));
  // Saved before the card goes, since the child is destroyed by the driver this time and not
  // through DestroyChild.
  EFI_HANDLE Gone = A.Handle;
  // The card's SNP is uninstalled: the MNP is disconnected, and with its children the ARP
  // service over them.
  Hub->RemoveNic(NicA);
  EXPECT_FALSE(Model.Protocols().IsHandle(NicA));
  EXPECT_FALSE(Model.Protocols().IsHandle(Gone));
  EXPECT_EQ(1u, Probe.Signals.size());
  A.Handle = nullptr;
  EXPECT_TRUE(Model.RunFailures().empty());
  // The other card still works.
  ArpChild &Again = Configured(NicB, &StationA);
  UINT8 Hw[32];
  Ip Peer = kIpPeer;
  // EFI_NOT_READY is the good outcome here: the address is not cached, so a resolution was started
  // on the surviving card.
  EXPECT_EQ(EFI_NOT_READY, Again.Arp->Request(Again.Arp, Peer.data(), nullptr, Hw));
}

TEST_F(ArpBindingTest, DisconnectAndReconnectGiveAFreshServiceThatWorks) {
  ArpChild &Old = Configured(NicA, &StationA);
  // This child answers for 10.0.0.2. It sits on the card that is not disconnected, so it can
  // answer both the old and the new service of NicA.
  Configured(NicB, &StationB);
  UINT8 Hw[32];
  Ip Peer = kIpB;
  // Without an event the caller learns of the answer by asking again: the first call starts the
  // resolution, and the same call after 100 ms is served from the cache.
  ASSERT_EQ(EFI_NOT_READY, Old.Arp->Request(Old.Arp, Peer.data(), nullptr, Hw));
  Run(100);
  ASSERT_EQ(EFI_SUCCESS, Old.Arp->Request(Old.Arp, Peer.data(), nullptr, Hw)) << "cached";
  ResolveProbe Probe;
  Ip Target = kIpNobody;
  ASSERT_EQ(EFI_NOT_READY, Old.Arp->Request(Old.Arp, Target.data(), Probe.Event, Probe.Answer));
  // No driver is named, so every driver leaves the card. That is why the MNP's service binding is
  // checked as well as ARP's.
  ASSERT_EQ(EFI_SUCCESS, gBS->DisconnectController(NicA, nullptr, nullptr));
  EXPECT_EQ(nullptr, Model.Protocols().InterfaceOf(NicA, kEfiArpServiceBindingProtocolGuid));
  EXPECT_EQ(nullptr,
            Model.Protocols().InterfaceOf(NicA, kEfiManagedNetworkServiceBindingProtocolGuid));
  EXPECT_FALSE(Model.Protocols().IsHandle(Old.Handle));
  EXPECT_EQ(1u, Probe.Signals.size()) << "the pending request ended with the service";
  Old.Handle = nullptr;

  ASSERT_EQ(EFI_SUCCESS, gBS->ConnectController(NicA, nullptr, nullptr, TRUE));
  ASSERT_NE(nullptr, Model.Protocols().InterfaceOf(NicA, kEfiArpServiceBindingProtocolGuid));
  ArpChild &New = Configured(NicA, &StationA);
  EXPECT_EQ(EFI_NOT_READY, New.Arp->Request(New.Arp, Peer.data(), nullptr, Hw))
      << "nothing of the old cache survives";
  Run(100);
  EXPECT_EQ(EFI_SUCCESS, New.Arp->Request(New.Arp, Peer.data(), nullptr, Hw));
  EXPECT_EQ(kMacB, MacOf(Hw));
}

// An SNP over a simulated card that keeps every buffer it has sent while Hold is set (GetStatus
// hands none back), so that the MNP tokens of the frames stay pending.
struct HoldingCard : HoldingSnpWrapper {
  // Wrap comes first, so that the wrapper has a card behind it when the base class installs it. A
  // failed ASSERT_EQ returns from this function only, so the calling test would run on.
  void Install(SimulatedNic *Card) {
    Wrap(Card->Protocol());
    ASSERT_EQ(EFI_SUCCESS, SnpWrapper::Install());
  }
};

TEST(ArpHeldFrames, UninstallingTheDriverWhileTheCardHoldsARequestEndsItOnce) {
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "Arp"};
  EFI_HANDLE Dpc = nullptr, MnpHandle = nullptr, ArpHandle = nullptr, Child = nullptr;
  // The DPC protocol goes in before both drivers and comes out after them, outside the inner
  // block.
  ASSERT_EQ(EFI_SUCCESS, InstallDpcProtocol(&Dpc));
  {
    // The block ends the life of the hub and the card before the DPC protocol is removed and the
    // leak report is read.
    NetHub Hub(Model);
    HoldingCard Card;
    Card.Install(&Hub.AddNic(kMacA));
    ASSERT_EQ(EFI_SUCCESS, MnpDriverInstall(gImageHandle, &MnpHandle));
    ASSERT_EQ(EFI_SUCCESS, ArpDriverInstall(gImageHandle, &ArpHandle));
    gBS->ConnectController(Card.Handle, nullptr, nullptr, TRUE);
    auto *Sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(
        Model.Protocols().InterfaceOf(Card.Handle, kEfiArpServiceBindingProtocolGuid));
    ASSERT_NE(nullptr, Sb);
    ASSERT_EQ(EFI_SUCCESS, Sb->CreateChild(Sb, &Child));
    auto *Arp =
        static_cast<EFI_ARP_PROTOCOL *>(Model.Protocols().InterfaceOf(Child, kEfiArpProtocolGuid));
    Ip Station = kIpA;
    EFI_ARP_CONFIG_DATA Config = ArpConfig(&Station);
    ASSERT_EQ(EFI_SUCCESS, Arp->Configure(Arp, &Config));
    ResolveProbe Probe;
    Ip Target = kIpNobody;
    ASSERT_EQ(EFI_NOT_READY, Arp->Request(Arp, Target.data(), Probe.Event, Probe.Answer));
    // No time has passed since Request, so the first frame goes out within the call itself. With a
    // single card on the hub nobody answers it.
    ASSERT_EQ(1u, CountArp(Hub, 1, kIpNobody));
    ASSERT_EQ(1u, Card.Withheld.size()) << "the card keeps the request's buffer";

    // The driver goes while the request's frame is still the card's: its MNP token is
    // cancelled, and the record of the frame is given up once.
    ASSERT_EQ(EFI_SUCCESS, ArpDriverUninstall());
    EXPECT_FALSE(Model.Protocols().IsHandle(Child));
    EXPECT_EQ(1u, Probe.Signals.size());
    EXPECT_TRUE(Model.RunFailures().empty());

    // Buffers can be handed back again from here on, before the MNP is taken down and the card
    // uninstalled.
    Card.Hold = false;
    EXPECT_EQ(EFI_SUCCESS, MnpDriverUninstall());
    EXPECT_EQ(EFI_SUCCESS, Card.Uninstall());
  }
  EXPECT_EQ(EFI_SUCCESS, UninstallDpcProtocol());
  EXPECT_EQ("", Model.LeakReport());
}

TEST(ArpSweep, AllocationFailuresThroughAResolutionLeaveNothingBehind) {
  AllocationSweep Sweep;
  Sweep.Scenario = [](FirmwareModel &Model) {
    StaticModuleBinding Binding(Model, "Arp");
    bool Ok = true;
    EFI_HANDLE Dpc = nullptr, Mnp = nullptr, Arp = nullptr;
    NetHub Hub(Model);
    EFI_HANDLE NicA = AddHubNic(Model, Hub, kMacA);
    EFI_HANDLE NicB = AddHubNic(Model, Hub, kMacB);
    // The call stands before "&& Ok" so that it runs even after an earlier failure, which carries
    // the scenario further along its failure paths.
    Ok = !EFI_ERROR(InstallDpcProtocol(&Dpc)) && Ok;
    Ok = !EFI_ERROR(MnpDriverInstall(gImageHandle, &Mnp)) && Ok;
    Ok = !EFI_ERROR(ArpDriverInstall(gImageHandle, &Arp)) && Ok;
    gBS->ConnectController(NicA, nullptr, nullptr, TRUE);
    gBS->ConnectController(NicB, nullptr, nullptr, TRUE);
    // The connects above are not checked. A driver that could not start for want of memory shows
    // up here as a null service.
    auto *SbA = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(
        Model.Protocols().InterfaceOf(NicA, kEfiArpServiceBindingProtocolGuid));
    auto *SbB = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(
        Model.Protocols().InterfaceOf(NicB, kEfiArpServiceBindingProtocolGuid));
    EFI_HANDLE ChildA = nullptr, ChildB = nullptr;
    EFI_ARP_PROTOCOL *ArpA = nullptr, *ArpB = nullptr;
    // Here Ok comes first and cuts the chain short, because the calls need both services to exist.
    Ok = Ok && SbA != nullptr && SbB != nullptr && !EFI_ERROR(SbA->CreateChild(SbA, &ChildA)) &&
         !EFI_ERROR(SbB->CreateChild(SbB, &ChildB));
    Ip StationA = kIpA, StationB = kIpB, Target = kIpB;
    UINT8 Hw[32] = {};
    if (Ok) {
      ArpA = static_cast<EFI_ARP_PROTOCOL *>(
          Model.Protocols().InterfaceOf(ChildA, kEfiArpProtocolGuid));
      ArpB = static_cast<EFI_ARP_PROTOCOL *>(
          Model.Protocols().InterfaceOf(ChildB, kEfiArpProtocolGuid));
      EFI_ARP_CONFIG_DATA ConfigA = ArpConfig(&StationA), ConfigB = ArpConfig(&StationB);
      Ok = !EFI_ERROR(ArpA->Configure(ArpA, &ConfigA)) &&
           !EFI_ERROR(ArpB->Configure(ArpB, &ConfigB));
    }
    if (Ok) {
      ResolveProbe Probe(TPL_NOTIFY, false);
      // Creating the event takes memory too, so it may be null. It is checked before Request can
      // be called with it.
      Ok = Probe.Event != nullptr &&
           ArpA->Request(ArpA, Target.data(), Probe.Event, Probe.Answer) == EFI_NOT_READY;
      // Long enough for a lost request to be retried and answered.
      Model.AdvanceTimeMs(2500);
      Ok = Ok && Probe.Signals.size() == 1 && Probe.Signals[0].Mac == kMacB;
      // With no event given, only a cached answer yields EFI_SUCCESS, so this shows that the
      // resolution was kept.
      Ok = Ok && ArpA->Request(ArpA, Target.data(), nullptr, Hw) == EFI_SUCCESS;
    }
    Model.Memory().FailNthAllocationFromNow(0);
    // The clean-up goes by what exists and not by Ok: after a failure halfway, one child may have
    // been made and the other not.
    if (SbA != nullptr && ChildA != nullptr) {
      SbA->DestroyChild(SbA, ChildA);
    }
    if (SbB != nullptr && ChildB != nullptr) {
      SbB->DestroyChild(SbB, ChildB);
    }
    if (Arp != nullptr) {
      Ok = ArpDriverUninstall() == EFI_SUCCESS && Ok;
    }
    if (Mnp != nullptr) {
      Ok = MnpDriverUninstall() == EFI_SUCCESS && Ok;
    }
    if (Dpc != nullptr) {
      UninstallDpcProtocol();
    }
    return Ok;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // A sweep that hardly reached an allocation would pass without proving much, so a least number
  // of failure points is required.
  EXPECT_GE(Result.FailurePointsTried, 10u);
}

class ArpCaptureTest : public ArpFixture {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from writing to the same file.
    Path = std::string("/tmp/arp_capture.") + std::to_string(::getpid()) + ".pcap";
    Build(Path);
  }
  std::string Path;
};

TEST_F(ArpCaptureTest, TsharkReadsARunWithoutAMalformedFrame) {
  if (std::system("command -v tshark > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed";
  }
  ArpChild &A = Configured(NicA, &StationA);
  Configured(NicB, &StationB);
  ResolveProbe Resolved, Failed;
  Ip Target = kIpB, Nobody = kIpNobody;
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Resolved.Event, Resolved.Answer));
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Nobody.data(), Failed.Event, Failed.Answer));
  Hub->Inject(ArpFrame(1, kMacPeer, kIpPeer, {}, kIpB, kBroadcast));
  // Four seconds are enough for the unanswered request to run out of retries, so both probes have
  // been signalled.
  Run(4000);
  ASSERT_EQ(1u, Resolved.Signals.size());
  ASSERT_EQ(1u, Failed.Signals.size());
  size_t Frames = Hub->Carried().size();
  ASSERT_GE(Frames, 6u);

  // Error output is merged in so that a failure message shows it. The exit status is echoed into
  // the text because the command line as a whole ends with the status of echo.
  CommandResult Read = RunCommand("tshark -r '" + Path + "' 2>&1; echo \"exit=$?\"");
  ASSERT_TRUE(Read.Started);
  const std::string &Output = Read.Output;
  // The frames tshark calls ARP, one line each.
  size_t Lines = 0;
  std::istringstream Text(Output);
  for (std::string Line; std::getline(Text, Line);) {
    Lines += Line.find(" ARP ") != std::string::npos ? 1 : 0;
  }
  std::remove(Path.c_str());
  EXPECT_NE(std::string::npos, Output.find("exit=0")) << Output;
  EXPECT_EQ(std::string::npos, Output.find("Malformed")) << Output;
  // Equal counts mean that tshark recognised each carried frame as ARP and that the capture lacks
  // none of them.
  EXPECT_EQ(Frames, Lines) << Output;
  EXPECT_NE(std::string::npos, Output.find("Who has 10.0.0.2? Tell 10.0.0.1")) << Output;
  EXPECT_NE(std::string::npos, Output.find("10.0.0.2 is at 02:00:00:00:00:0b")) << Output;
  EXPECT_NE(std::string::npos, Output.find("Who has 10.0.0.99? Tell 10.0.0.1")) << Output;
  EXPECT_NE(std::string::npos, Output.find("10.0.0.2 is at 02:00:00:00:00:0b")) << Output;
}

}  // namespace
}  // namespace arp_test
