// Allocation-failure sweeps through the driver model: every allocation of Start (the service's
// creation on a card), CreateChild, Configure (own address and default address), Transmit and
// Receive, with a datagram carried between two cards, fails in turn; each run must end with
// nothing leaked and nothing broken.
#include "driver_fixture.h"
#include "platform/core/alloc_sweep.h"
#include "tests/support/leak_check.h"

namespace ip4_driver_test {
namespace {

// The world of one sweep run: the driver bound to both cards before failures are armed.
struct SweepRun {
  std::unique_ptr<DriverWorld> World;
  std::unique_ptr<Child> A;
  std::unique_ptr<Child> B;
  std::unique_ptr<Token> Tx;
  std::unique_ptr<Token> Rx;
  std::unique_ptr<Datagram> D;
};
SweepRun *gRun = nullptr;

void SetUpRun(FirmwareModel &Model) {
  gRun = new SweepRun;
  gRun->World = std::make_unique<DriverWorld>(Model, DriverFrom::Linked);
  EXPECT_TRUE(gRun->World->Ok());
}

void TearDownRun(FirmwareModel &) {
  if (gRun->Rx != nullptr) {
    gRun->Rx->Recycle();
  }
  gRun->A.reset();
  gRun->B.reset();
  gRun->Tx.reset();
  gRun->Rx.reset();
  gRun->D.reset();
  gRun->World.reset();
  delete gRun;
  gRun = nullptr;
}

void Settle(DriverWorld &World) {
  for (int Round = 0; Round < 6; Round++) {
    FirmwareModel::Current().RunEvents();
    for (SimulatedNic *Nic : {World.NicA, World.NicB}) {
      IP4_SERVICE_BLOCK *IpSb = World.Service(Nic);
      IpSb->ManagedNetwork->Poll(IpSb->ManagedNetwork);
    }
    NetDispatchDeferred();
  }
}

TEST(DriverSweep, CreateConfigureTransmitReceive) {
  AllocationSweep Sweep;
  Sweep.Setup = SetUpRun;
  Sweep.Teardown = TearDownRun;
  Sweep.Scenario = [](FirmwareModel &) {
    DriverWorld &World = *gRun->World;
    gRun->A = std::make_unique<Child>(World, World.NicA);
    gRun->B = std::make_unique<Child>(World, World.NicB);
    if (gRun->A->Status != EFI_SUCCESS || gRun->B->Status != EFI_SUCCESS) {
      return false;
    }
    if (gRun->A->Configure(OwnConfig("10.0.0.1")) != EFI_SUCCESS ||
        gRun->B->Configure(OwnConfig("10.0.0.2")) != EFI_SUCCESS) {
      return false;
    }
    gRun->Rx = std::make_unique<Token>();
    gRun->Tx = std::make_unique<Token>();
    gRun->D = std::make_unique<Datagram>("10.0.0.2", std::vector<UINT8>(2000, 0x42));
    if (gRun->Rx->Value.Event == nullptr || gRun->Tx->Value.Event == nullptr ||
        gRun->B->Receive(*gRun->Rx) != EFI_SUCCESS ||
        gRun->A->Transmit(*gRun->Tx, *gRun->D) != EFI_SUCCESS) {
      return false;
    }
    Settle(World);
    return gRun->Tx->Value.Status == EFI_SUCCESS && gRun->Rx->Signals == 1 &&
           gRun->Rx->Data() == std::vector<UINT8>(2000, 0x42);
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 20u);
}

TEST(DriverSweep, StartOnACard) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    SetUpRun(Model);
    // Card A comes back bare: its drivers start again under the failures.
    gBS->DisconnectController(gRun->World->NicA->Handle(), nullptr, nullptr);
  };
  Sweep.Teardown = TearDownRun;
  Sweep.Scenario = [](FirmwareModel &) {
    DriverWorld &World = *gRun->World;
    World.Connect();
    if (World.ServiceBinding(World.NicA) == nullptr) {
      return false;
    }
    // The service works once it is there.
    Child App(World, World.NicA);
    return App.Status == EFI_SUCCESS && App.Configure(OwnConfig("10.0.0.1")) == EFI_SUCCESS;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 20u);
}

TEST(DriverSweep, DefaultAddressConfiguration) {
  AllocationSweep Sweep;
  Sweep.Setup = SetUpRun;
  Sweep.Teardown = TearDownRun;
  Sweep.Scenario = [](FirmwareModel &) {
    DriverWorld &World = *gRun->World;
    gRun->A = std::make_unique<Child>(World, World.NicA);
    if (gRun->A->Status != EFI_SUCCESS) {
      return false;
    }
    EFI_STATUS Status = gRun->A->Configure(DefaultAddressConfig());
    // Reset and configured again: what the first attempt left must come back.
    gRun->A->Ip4->Configure(gRun->A->Ip4, nullptr);
    return Status == EFI_NO_MAPPING && gRun->A->Configure(DefaultAddressConfig()) == EFI_NO_MAPPING;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
}

}  // namespace
}  // namespace ip4_driver_test
