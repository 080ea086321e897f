// The configuration policy under the allocation-failure sweep, over the real MNP, ARP and DPC
// drivers: setting up a state from a saved static variable, the SetData calls of a static
// configuration and the change back to DHCP, and DHCP acquisition through to the completion,
// with the DHCP4 service present from the start or arriving later. Every run must end without
// a leak or a run failure, and a refused SetData must leave its item as it was.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config2_fixture.h"
#include "platform/core/alloc_sweep.h"

namespace config2_test {
namespace {

// What one run of a sweep owns. Service is built on World and on its NicA, so World has to outlive
// Service.
struct SweepRun {
  std::unique_ptr<LinkWorld> World;
  std::unique_ptr<Dhcp4Double> Dhcp;
  std::unique_ptr<TestService> Service;
};

// Global because Setup, Scenario and Teardown are handed nothing but the FirmwareModel. It is null
// before the first BuildRun and after each EndRun.
SweepRun *gRun = nullptr;

// gRun is assigned before the first assertion, so EndRun can also free a run whose later members
// were not built.
void BuildRun(FirmwareModel &Model) {
  ReleaseNetruneCachesBeforeReports(Model);
  gRun = new SweepRun;
  gRun->World = std::make_unique<LinkWorld>(Model);
  ASSERT_TRUE(gRun->World->Ok());
  gRun->Dhcp = std::make_unique<Dhcp4Double>(Model.BootServices());
  gRun->Service = std::make_unique<TestService>(*gRun->World, *gRun->World->NicA);
}

// Releases in the reverse order of BuildRun: the service goes before the DHCP double and the link
// world it was built over. Resetting an empty member does nothing, so a partly built run is
// accepted too.
void EndRun(FirmwareModel &) {
  if (gRun == nullptr) {
    return;
  }
  gRun->Service.reset();
  gRun->Dhcp.reset();
  gRun->World.reset();
  delete gRun;
  gRun = nullptr;
}

Dhcp4Lease SweepLease() {
  return LeaseOf("192.168.7.20", "255.255.255.0", "192.168.7.1", "192.168.7.53");
}

// Sb is tested first, so a service without a service block counts as not configured instead of
// being dereferenced.
bool Configured() {
  return gRun->Service->Sb != nullptr &&
         gRun->Service->Sb->ServiceState == static_cast<UINTN>(IP4_SB_CONFIGURED);
}

// Installs the shared teardown, so a test supplies just Setup and Scenario. At least 11 failure
// points must have been tried, otherwise a scenario that stopped early could pass without
// exercising much.
void ExpectSweepOk(AllocationSweep &Sweep) {
  Sweep.Teardown = EndRun;
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 10u);
}

TEST(Config2SweepTest, SettingUpFromASavedStaticVariable) {
  AllocationSweep Sweep;
  // Stores the variable but does not start the service, because loading it is the operation under
  // sweep.
  Sweep.Setup = [](FirmwareModel &Model) {
    BuildRun(Model);
    std::vector<UINT8> V =
        MakeVariable({{Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic)},
                      {Ip4Config2DataTypeManualAddress, ManualList({{"10.0.0.5", "255.0.0.0"}})},
                      {Ip4Config2DataTypeGateway, AddressList({"10.0.0.1"})},
                      {Ip4Config2DataTypeDnsServer, AddressList({"10.0.0.53"})}});
    ASSERT_EQ(Model.Variables().Write(kVariableA, kEfiIp4Config2ProtocolGuid,
                                      IP4_CONFIG2_VARIABLE_ATTRIBUTES, V),
              EFI_SUCCESS);
  };
  Sweep.Scenario = [](FirmwareModel &) {
    return gRun->Service->Start() == EFI_SUCCESS && Configured() &&
           gRun->Service->Get(Ip4Config2DataTypeDnsServer).first == EFI_SUCCESS;
  };
  ExpectSweepOk(Sweep);
}

TEST(Config2SweepTest, SetDataOfAStaticConfigurationAndBackToDhcp) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    BuildRun(Model);
    ASSERT_EQ(gRun->Service->Start(), EFI_SUCCESS);
  };
  Sweep.Scenario = [](FirmwareModel &) {
    TestService &S = *gRun->Service;
    bool AllSet = true;
    // Each call either succeeds or leaves its item exactly as it was.
    auto Set = [&](EFI_IP4_CONFIG2_DATA_TYPE Type, const std::vector<UINT8> &Data) {
      // The pair holds both status and bytes, so an item that was not set must still answer with
      // the same status after a refusal.
      auto Before = S.Get(Type);
      EFI_STATUS Status = S.Set(Type, Data);
      if (Status != EFI_SUCCESS) {
        EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(S.Get(Type), Before);
        AllSet = false;
      }
    };
    Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyStatic));
    Set(Ip4Config2DataTypeManualAddress, ManualList({{"10.0.0.5", "255.255.255.0"}}));
    Set(Ip4Config2DataTypeGateway, AddressList({"10.0.0.1", "10.0.0.2"}));
    Set(Ip4Config2DataTypeDnsServer, AddressList({"10.0.0.53"}));
    // Replaces a one-address list with a two-address list, so a refusal here has an existing value
    // to preserve, unlike the call before it.
    Set(Ip4Config2DataTypeDnsServer, AddressList({"10.0.0.53", "10.0.0.54"}));
    // Has to be evaluated before the policy changes back, because that change is expected to
    // remove the manual address.
    AllSet = AllSet && Configured() && S.Get(Ip4Config2DataTypeManualAddress).first == EFI_SUCCESS;
    Set(Ip4Config2DataTypePolicy, PolicyBytes(Ip4Config2PolicyDhcp));
    return AllSet && S.Get(Ip4Config2DataTypeManualAddress).first == EFI_NOT_FOUND;
  };
  ExpectSweepOk(Sweep);
}

TEST(Config2SweepTest, DhcpAcquisitionThroughToTheCompletion) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    BuildRun(Model);
    gRun->Dhcp->SetLease(SweepLease());
    ASSERT_EQ(gRun->Dhcp->InstallOn(gRun->World->NicA->Handle()), EFI_SUCCESS);
    ASSERT_EQ(gRun->Service->Start(), EFI_SUCCESS);
  };
  Sweep.Scenario = [](FirmwareModel &Model) {
    EFI_STATUS Status = gRun->Service->StartDhcp();
    // The acquisition completes in events, so the state is read after they have run. No DHCP child
    // may be left by then.
    Model.RunEvents();
    return Status == EFI_SUCCESS && Configured() &&
           gRun->Service->Get(Ip4Config2DataTypeDnsServer).first == EFI_SUCCESS &&
           gRun->Dhcp->LiveChildren() == 0;
  };
  ExpectSweepOk(Sweep);
}

TEST(Config2SweepTest, DhcpAcquisitionWhenTheServiceArrivesLater) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    BuildRun(Model);
    gRun->Dhcp->SetLease(SweepLease());
    ASSERT_EQ(gRun->Service->Start(), EFI_SUCCESS);
  };
  Sweep.Scenario = [](FirmwareModel &Model) {
    // No DHCP4 service is on the handle yet, so EFI_UNSUPPORTED is the expected answer. Installing
    // the double afterwards must be enough for the pending acquisition to finish once events run.
    EFI_STATUS Status = gRun->Service->StartDhcp();
    if (gRun->Dhcp->InstallOn(gRun->World->NicA->Handle()) != EFI_SUCCESS) {
      return false;
    }
    Model.RunEvents();
    return Status == EFI_UNSUPPORTED && Configured();
  };
  ExpectSweepOk(Sweep);
}

}  // namespace
}  // namespace config2_test
