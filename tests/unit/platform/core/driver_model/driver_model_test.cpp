// ConnectController and DisconnectController of the firmware model with a small bus driver that
// makes children and a leaf driver that binds to them: the order of Supported, Start and Stop.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/core/firmware_model.h"
#include "platform/core/protocol_db.h"
#include "tests/support/leak_check.h"
#include "tests/unit/platform/core/test_driver.h"
#include "uefi/protocol/driver_overrides.h"

namespace {

using model_test::kBusIo;
using model_test::kLeafIo;
using model_test::Path;
using model_test::TestDriver;

using Calls = std::vector<std::string>;

class DriverModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BS->InstallMultipleProtocolInterfaces(&Controller, &kBusIo, &BusInterface,
                                                    &kEfiDevicePathProtocolGuid,
                                                    ControllerPath.Get(), nullptr),
              EFI_SUCCESS);
    Bus.ChildrenToCreate = 2;
    Leaf.Consumes = kLeafIo;
    ASSERT_EQ(Bus.Install(), EFI_SUCCESS);
    ASSERT_EQ(Leaf.Install(), EFI_SUCCESS);
  }
  void TearDown() override {
    Bus.RefuseStop = Leaf.RefuseStop = BusHigh.RefuseStop = false;
    EXPECT_EQ(BS->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(Controller, &kBusIo, &BusInterface,
                                                      &kEfiDevicePathProtocolGuid,
                                                      ControllerPath.Get(), nullptr),
              EFI_SUCCESS);
    for (TestDriver *D : {&Bus, &Leaf, &BusHigh}) {
      if (D->Handle != nullptr && Db.IsHandle(D->Handle)) {
        EXPECT_EQ(D->Uninstall(), EFI_SUCCESS);
      }
    }
    // Every child the drivers made is gone with them: nothing leaks.
    EXPECT_EQ(Model.LeakReport(), "");
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
  }
  std::vector<EFI_HANDLE> Children() { return Db.ChildrenOf(Controller, Bus.Handle); }

  FirmwareModel Model;
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  ProtocolDatabase &Db = Model.Protocols();
  Calls Log;
  UINT64 BusInterface = 7;
  Path ControllerPath{{1}};
  EFI_HANDLE Controller = nullptr;
  TestDriver Bus{"bus", 0x10, &Log};
  TestDriver Leaf{"leaf", 0x05, &Log};
  TestDriver BusHigh{"bushigh", 0x20, &Log};
};

TEST_F(DriverModelTest, DriversAreTriedByVersionHighestFirst) {
  ASSERT_EQ(BusHigh.Install(), EFI_SUCCESS);
  Log.clear();
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // After a start the search begins again from the top, skipping the driver already started.
  EXPECT_EQ(Log, (Calls{"bushigh.Supported", "bushigh.Start", "bus.Supported", "leaf.Supported"}));
  EXPECT_EQ(Db.DriversOf(Controller), std::vector<EFI_HANDLE>{BusHigh.Handle});
}

TEST_F(DriverModelTest, TheCallersDriverChoiceComesBeforeVersions) {
  ASSERT_EQ(BusHigh.Install(), EFI_SUCCESS);
  EFI_HANDLE Chosen[] = {Bus.Handle, nullptr};
  Log.clear();
  ASSERT_EQ(BS->ConnectController(Controller, Chosen, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Log, (Calls{"bus.Supported", "bus.Start", "bushigh.Supported", "leaf.Supported"}));
  EXPECT_EQ(Db.DriversOf(Controller), std::vector<EFI_HANDLE>{Bus.Handle});
}

// Override protocols that hand out a fixed list of driver images, one per GetDriver call.
struct PlatformOverride {
  EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL Protocol{GetDriver, nullptr, nullptr};
  EFI_HANDLE For = nullptr;  // the controller the list is meant for
  std::vector<EFI_HANDLE> Images;
  bool Stuck = false;  // keeps returning the first image (a broken platform)
  static EFI_STATUS EFIAPI GetDriver(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL *This,
                                     EFI_HANDLE Controller, EFI_HANDLE *Image) {
    auto *Self = reinterpret_cast<PlatformOverride *>(This);
    if (Controller != Self->For || Self->Images.empty()) {
      return EFI_NOT_FOUND;
    }
    if (*Image == nullptr || Self->Stuck) {
      *Image = Self->Images.front();
      return EFI_SUCCESS;
    }
    auto It = std::find(Self->Images.begin(), Self->Images.end(), *Image);
    if (It == Self->Images.end()) {
      return EFI_INVALID_PARAMETER;
    }
    if (++It == Self->Images.end()) {
      return EFI_NOT_FOUND;
    }
    *Image = *It;
    return EFI_SUCCESS;
  }
};

struct BusOverride {
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL Protocol{GetDriver};
  std::vector<EFI_HANDLE> Images;
  static EFI_STATUS EFIAPI GetDriver(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *This,
                                     EFI_HANDLE *Image) {
    auto *Self = reinterpret_cast<BusOverride *>(This);
    auto It = *Image == nullptr ? Self->Images.begin()
                                : std::find(Self->Images.begin(), Self->Images.end(), *Image) + 1;
    if (It >= Self->Images.end()) {
      return EFI_NOT_FOUND;
    }
    *Image = *It;
    return EFI_SUCCESS;
  }
};

struct FamilyOverride {
  EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL Protocol{GetVersion};
  UINT32 Version;
  static UINT32 EFIAPI GetVersion(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL *This) {
    return reinterpret_cast<FamilyOverride *>(This)->Version;
  }
};

TEST_F(DriverModelTest, OverridesComeBeforeVersionsInTheirOwnOrder) {
  // Every bus driver but the first one tried finds the controller taken, so the Supported calls
  // after the first Start list the whole order: the caller's choice, the platform's, the driver
  // families by family version, the bus's, then the driver versions.
  ASSERT_EQ(BusHigh.Install(), EFI_SUCCESS);
  TestDriver FamilyLow("familylow", 0x01, &Log);
  TestDriver FamilyHigh("familyhigh", 0x02, &Log);
  TestDriver Chosen("chosen", 0x03, &Log);
  FamilyOverride LowFamily{{FamilyOverride::GetVersion}, 5};
  FamilyOverride HighFamily{{FamilyOverride::GetVersion}, 9};
  for (TestDriver *D : {&FamilyLow, &FamilyHigh, &Chosen}) {
    ASSERT_EQ(D->Install(), EFI_SUCCESS);
  }
  ASSERT_EQ(BS->InstallProtocolInterface(&FamilyLow.Handle, &kEfiDriverFamilyOverrideProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &LowFamily),
            EFI_SUCCESS);
  ASSERT_EQ(BS->InstallProtocolInterface(&FamilyHigh.Handle, &kEfiDriverFamilyOverrideProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &HighFamily),
            EFI_SUCCESS);
  PlatformOverride Platform;
  Platform.For = Controller;
  Platform.Images = {Bus.Handle};
  EFI_HANDLE PlatformHandle = nullptr;
  ASSERT_EQ(BS->InstallProtocolInterface(&PlatformHandle, &kEfiPlatformDriverOverrideProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &Platform),
            EFI_SUCCESS);
  BusOverride FromBus;
  FromBus.Images = {Leaf.Handle};
  ASSERT_EQ(BS->InstallProtocolInterface(&Controller, &kEfiBusSpecificDriverOverrideProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &FromBus),
            EFI_SUCCESS);

  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Log, (Calls{"bus.Supported", "bus.Start", "familyhigh.Supported", "familylow.Supported",
                        "leaf.Supported", "bushigh.Supported", "chosen.Supported"}));
  EXPECT_EQ(Db.DriversOf(Controller), std::vector<EFI_HANDLE>{Bus.Handle});
  ASSERT_EQ(BS->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);

  // The caller's choice beats the platform's.
  EFI_HANDLE Choice[] = {Chosen.Handle, nullptr};
  Log.clear();
  ASSERT_EQ(BS->ConnectController(Controller, Choice, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_GE(Log.size(), 3u);
  EXPECT_EQ(Calls(Log.begin(), Log.begin() + 3),
            (Calls{"chosen.Supported", "chosen.Start", "bus.Supported"}));
  ASSERT_EQ(BS->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);

  // A platform that names the same driver over and over does not hold the connect forever.
  Platform.Stuck = true;
  Log.clear();
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Calls(Log.begin(), Log.begin() + 2), (Calls{"bus.Supported", "bus.Start"}));
  ASSERT_EQ(BS->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);

  EXPECT_EQ(BS->UninstallProtocolInterface(Controller, &kEfiBusSpecificDriverOverrideProtocolGuid,
                                           &FromBus),
            EFI_SUCCESS);
  EXPECT_EQ(BS->UninstallProtocolInterface(PlatformHandle, &kEfiPlatformDriverOverrideProtocolGuid,
                                           &Platform),
            EFI_SUCCESS);
  EXPECT_EQ(BS->UninstallProtocolInterface(FamilyLow.Handle, &kEfiDriverFamilyOverrideProtocolGuid,
                                           &LowFamily),
            EFI_SUCCESS);
  EXPECT_EQ(BS->UninstallProtocolInterface(FamilyHigh.Handle, &kEfiDriverFamilyOverrideProtocolGuid,
                                           &HighFamily),
            EFI_SUCCESS);
  for (TestDriver *D : {&FamilyLow, &FamilyHigh, &Chosen}) {
    EXPECT_EQ(D->Uninstall(), EFI_SUCCESS);
  }
}

TEST_F(DriverModelTest, RecursiveConnectBindsDriversToTheChildren) {
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Children().size(), 2u);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "leaf.Start"), 0);
  EXPECT_TRUE(Db.DriversOf(Children()[0]).empty());
  // A second, recursive connect finds the bus already started and goes on to the children.
  Log.clear();
  EXPECT_EQ(BS->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "leaf.Start"), 2);
  for (EFI_HANDLE Child : Children()) {
    EXPECT_EQ(Db.DriversOf(Child), std::vector<EFI_HANDLE>{Leaf.Handle});
  }
}

TEST_F(DriverModelTest, DisconnectStopsTheChildrenThenTheController) {
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Made = Children();
  ASSERT_EQ(Made.size(), 2u);
  Log.clear();
  ASSERT_EQ(BS->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  // The bus driver's Stop for its children uninstalls them, which stops the leaf driver on each
  // first; only then is the bus itself stopped.
  EXPECT_EQ(Log, (Calls{"bus.Stop(2)", "leaf.Stop(0)", "leaf.Stop(0)", "bus.Stop(0)"}));
  for (EFI_HANDLE Child : Made) {
    EXPECT_FALSE(Db.IsHandle(Child));
  }
  EXPECT_TRUE(Db.DriversOf(Controller).empty());
}

TEST_F(DriverModelTest, DisconnectingOneChildLeavesTheRest) {
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Made = Children();
  ASSERT_EQ(Made.size(), 2u);
  Log.clear();
  ASSERT_EQ(BS->DisconnectController(Controller, Bus.Handle, Made[0]), EFI_SUCCESS);
  EXPECT_EQ(Log, (Calls{"bus.Stop(1)", "leaf.Stop(0)"}));
  EXPECT_FALSE(Db.IsHandle(Made[0]));
  EXPECT_EQ(Children(), std::vector<EFI_HANDLE>{Made[1]});
  EXPECT_EQ(Db.DriversOf(Controller), std::vector<EFI_HANDLE>{Bus.Handle});
  // A handle that is not a child of the driver: nothing to do.
  Log.clear();
  EXPECT_EQ(BS->DisconnectController(Controller, Bus.Handle, Leaf.Handle), EFI_SUCCESS);
  EXPECT_TRUE(Log.empty());
}

TEST_F(DriverModelTest, DisconnectingTheOnlyChildStopsTheDriverToo) {
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Made = Children();
  ASSERT_EQ(Made.size(), 2u);
  ASSERT_EQ(BS->DisconnectController(Controller, Bus.Handle, Made[0]), EFI_SUCCESS);
  // The second child is now the only one: destroying it disconnects the driver as well.
  Log.clear();
  ASSERT_EQ(BS->DisconnectController(Controller, Bus.Handle, Made[1]), EFI_SUCCESS);
  EXPECT_EQ(Log, (Calls{"bus.Stop(1)", "leaf.Stop(0)", "bus.Stop(0)"}));
  EXPECT_TRUE(Db.DriversOf(Controller).empty());

  // The same when the caller names the child but not the driver.
  Bus.ChildrenToCreate = 1;
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Children().size(), 1u);
  Log.clear();
  ASSERT_EQ(BS->DisconnectController(Controller, nullptr, Children()[0]), EFI_SUCCESS);
  EXPECT_EQ(Log, (Calls{"bus.Stop(1)", "bus.Stop(0)"}));
  EXPECT_TRUE(Db.DriversOf(Controller).empty());

  // A child that will not go keeps the driver on the controller.
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Bus.RefuseStop = true;
  Log.clear();
  EXPECT_EQ(BS->DisconnectController(Controller, nullptr, Children()[0]), EFI_DEVICE_ERROR);
  EXPECT_EQ(Log, Calls{"bus.Stop(1)"});
  EXPECT_EQ(Db.DriversOf(Controller), std::vector<EFI_HANDLE>{Bus.Handle});
}

TEST_F(DriverModelTest, RemainingDevicePathReachesTheDriver) {
  Path Remaining({4, 5});
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, Remaining.Get(), FALSE), EFI_SUCCESS);
  EXPECT_FALSE(Bus.LastRemainingNull);
  EXPECT_EQ(Bus.LastRemaining, (std::vector<UINT8>{4, 5}));
}

TEST_F(DriverModelTest, ConnectResults) {
  // Nobody supports the leaf protocol's absence: a handle without a driver is not found.
  EFI_HANDLE Lonely = nullptr;
  UINT64 X = 0;
  ASSERT_EQ(BS->InstallProtocolInterface(&Lonely, &model_test::kOtherIo, EFI_NATIVE_INTERFACE, &X),
            EFI_SUCCESS);
  EXPECT_EQ(BS->ConnectController(Lonely, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // An end node asks for the controller alone: success even when nothing started.
  Path End({});
  EXPECT_EQ(BS->ConnectController(Lonely, nullptr, End.Get(), FALSE), EFI_SUCCESS);
  UINT64 Bogus = 0;
  EXPECT_EQ(BS->ConnectController(&Bogus, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->ConnectController(nullptr, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  BS->UninstallProtocolInterface(Lonely, &model_test::kOtherIo, &X);
}

TEST_F(DriverModelTest, DisconnectResults) {
  UINT64 Bogus = 0;
  // Nothing manages the controller yet.
  EXPECT_EQ(BS->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(BS->DisconnectController(&Bogus, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->DisconnectController(Controller, &Bogus, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->DisconnectController(Controller, nullptr, &Bogus), EFI_INVALID_PARAMETER);
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // A driver that is not managing the controller: success, nothing stopped.
  Log.clear();
  EXPECT_EQ(BS->DisconnectController(Controller, Leaf.Handle, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Log.empty());
  // A driver that cannot stop is a device error.
  Bus.RefuseStop = true;
  EXPECT_EQ(BS->DisconnectController(Controller, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Db.DriversOf(Controller), std::vector<EFI_HANDLE>{Bus.Handle});
}

TEST_F(DriverModelTest, UninstallingADriverBindingItselfIsAllowed) {
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Drivers disconnect themselves before going away; then the binding can be removed and the
  // next connect does not call the stale one.
  ASSERT_EQ(BS->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bus.Uninstall(), EFI_SUCCESS);
  Log.clear();
  EXPECT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Log, Calls{"leaf.Supported"});
}

}  // namespace
