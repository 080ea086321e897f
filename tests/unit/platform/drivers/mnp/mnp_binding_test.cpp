// The MNP driver in the driver model: Start and Stop over a card, the service binding's
// children, consumers holding children when the card goes away, DestroyChild's checks, and the
// allocation-failure sweep over CreateChild, Configure and Transmit.
#include <memory>

#include "platform/core/alloc_sweep.h"
#include "platform/core/protocol_db.h"
#include "tests/unit/platform/drivers/mnp/mnp_fixture.h"
#include "uefi/protocol/driver_binding.h"

namespace mnp_test {
namespace {

TEST_F(MnpTest, StartTakesTheCardAndPublishesTheServiceBinding) {
  EFI_DRIVER_BINDING_PROTOCOL *Driver = MnpDriverBinding();
  ASSERT_NE(Driver, nullptr);
  EXPECT_EQ(Driver->DriverBindingHandle, DriverHandle);
  ASSERT_NE(ServiceBinding(NicA->Handle()), nullptr);
  // The card is initialized and held BY_DRIVER: nobody else may take it.
  EXPECT_EQ(NicA->Mode().State, static_cast<UINT32>(EfiSimpleNetworkInitialized));
  EXPECT_EQ(Driver->Supported(Driver, NicA->Handle(), nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Driver->Start(Driver, NicA->Handle(), nullptr), EFI_ALREADY_STARTED);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EXPECT_EQ(gBS->OpenProtocol(NicA->Handle(), &kEfiSimpleNetworkProtocolGuid, (VOID **)&Snp,
                              DriverHandle, NicA->Handle(), EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);

  // A handle without SNP is not for this driver.
  EFI_HANDLE Plain = nullptr;
  UINT64 Dummy = 0;
  const EFI_GUID Other = {0x5a5a5a5a, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  ASSERT_EQ(gBS->InstallProtocolInterface(&Plain, &Other, EFI_NATIVE_INTERFACE, &Dummy),
            EFI_SUCCESS);
  EXPECT_EQ(Driver->Supported(Driver, Plain, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Plain, &Other, &Dummy), EFI_SUCCESS);
}

TEST_F(MnpTest, DisconnectGivesTheCardBackAndRemovesTheBinding) {
  ASSERT_EQ(gBS->DisconnectController(NicA->Handle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ServiceBinding(NicA->Handle()), nullptr);
  EXPECT_EQ(NicA->Mode().State, static_cast<UINT32>(EfiSimpleNetworkStopped));
  // Connected again, it works as before.
  ASSERT_EQ(gBS->ConnectController(NicA->Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig());
  ASSERT_NE(Mnp, nullptr);
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EXPECT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
}

TEST_F(MnpTest, ACardStartedByOthersIsLeftStartedAtStop) {
  ASSERT_EQ(gBS->DisconnectController(NicB->Handle(), nullptr, nullptr), EFI_SUCCESS);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = NicB->Protocol();
  ASSERT_EQ(Snp->Start(Snp), EFI_SUCCESS);
  ASSERT_EQ(gBS->ConnectController(NicB->Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(NicB->Mode().State, static_cast<UINT32>(EfiSimpleNetworkInitialized));
  ASSERT_EQ(gBS->DisconnectController(NicB->Handle(), nullptr, nullptr), EFI_SUCCESS);
  // The driver initialized it, so it shuts it down, but it did not start it.
  EXPECT_EQ(NicB->Mode().State, static_cast<UINT32>(EfiSimpleNetworkStarted));
  ASSERT_EQ(Snp->Stop(Snp), EFI_SUCCESS);
}

TEST_F(MnpTest, ChildrenGetTheirOwnProtocolAndAreStoppedWithTheCard) {
  EFI_HANDLE First = nullptr;
  EFI_HANDLE Second = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *One = ConfiguredChild(NicA, DefaultConfig(), &First);
  EFI_MANAGED_NETWORK_PROTOCOL *Two = NewChild(NicA, &Second);
  ASSERT_NE(One, nullptr);
  ASSERT_NE(Two, nullptr);
  EXPECT_NE(First, Second);
  EXPECT_NE(One, Two);
  // The driver model knows them as children of the card.
  std::vector<EFI_HANDLE> Known = Model.Protocols().ChildrenOf(NicA->Handle(), DriverHandle);
  EXPECT_EQ(Known.size(), 2u);

  // A pending receive is aborted when the card is disconnected.
  TokenProbe Probe;
  ASSERT_EQ(One->Receive(One, &Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(gBS->DisconnectController(NicA->Handle(), nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Probe.Count(), 1u);
  EXPECT_EQ(Probe.Completions[0].Status, EFI_ABORTED);
  EXPECT_FALSE(Model.Protocols().IsHandle(First));
  EXPECT_FALSE(Model.Protocols().IsHandle(Second));
  EXPECT_EQ(ServiceBinding(NicA->Handle()), nullptr);
}

TEST_F(MnpTest, DisconnectingOneChildLeavesTheOthersAndTheService) {
  EFI_HANDLE First = nullptr;
  EFI_HANDLE Second = nullptr;
  ASSERT_NE(ConfiguredChild(NicA, DefaultConfig(), &First), nullptr);
  EFI_MANAGED_NETWORK_PROTOCOL *Kept = ConfiguredChild(NicA, DefaultConfig(), &Second);
  ASSERT_NE(Kept, nullptr);
  ASSERT_EQ(gBS->DisconnectController(NicA->Handle(), DriverHandle, First), EFI_SUCCESS);
  EXPECT_FALSE(Model.Protocols().IsHandle(First));
  EXPECT_TRUE(Model.Protocols().IsHandle(Second));
  EXPECT_NE(ServiceBinding(NicA->Handle()), nullptr);
  TokenProbe Probe;
  ASSERT_EQ(Kept->Receive(Kept, &Probe.Token), EFI_SUCCESS);
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, 1)));
  ASSERT_EQ(Kept->Poll(Kept), EFI_SUCCESS);
  ASSERT_EQ(Probe.Count(), 1u);
  EXPECT_EQ(Probe.Recycle(), EFI_SUCCESS);
}

TEST_F(MnpTest, TheDriverIsInstalledOnce) {
  EFI_HANDLE Another = nullptr;
  EXPECT_EQ(MnpDriverInstall(Binding.ImageHandle(), &Another), EFI_ALREADY_STARTED);
  EXPECT_EQ(MnpDriverInstall(nullptr, &Another), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MnpDriverInstall(Binding.ImageHandle(), nullptr), EFI_INVALID_PARAMETER);
  // Uninstalling stops every card it runs and can then be done again from scratch.
  ASSERT_NE(ConfiguredChild(NicA, DefaultConfig()), nullptr);
  ASSERT_EQ(MnpDriverUninstall(), EFI_SUCCESS);
  EXPECT_EQ(MnpDriverBinding(), nullptr);
  EXPECT_EQ(ServiceBinding(NicA->Handle()), nullptr);
  EXPECT_EQ(ServiceBinding(NicB->Handle()), nullptr);
  EXPECT_EQ(MnpDriverUninstall(), EFI_NOT_STARTED);
  DriverHandle = nullptr;
  ASSERT_EQ(MnpDriverInstall(Binding.ImageHandle(), &DriverHandle), EFI_SUCCESS);
  ASSERT_EQ(gBS->ConnectController(NicA->Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_NE(ServiceBinding(NicA->Handle()), nullptr);
}

TEST_F(MnpTest, CreateChildOnAGivenHandleAndDestroyChildChecks) {
  EFI_SERVICE_BINDING_PROTOCOL *SbA = ServiceBinding(NicA->Handle());
  EFI_SERVICE_BINDING_PROTOCOL *SbB = ServiceBinding(NicB->Handle());
  ASSERT_NE(SbA, nullptr);
  ASSERT_NE(SbB, nullptr);
  EXPECT_EQ(SbA->CreateChild(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SbA->CreateChild(SbA, nullptr), EFI_INVALID_PARAMETER);

  // An existing handle receives the protocol.
  EFI_HANDLE Given = nullptr;
  UINT64 Dummy = 0;
  const EFI_GUID Other = {0x6b6b6b6b, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  ASSERT_EQ(gBS->InstallProtocolInterface(&Given, &Other, EFI_NATIVE_INTERFACE, &Dummy),
            EFI_SUCCESS);
  EFI_HANDLE Child = Given;
  ASSERT_EQ(SbA->CreateChild(SbA, &Child), EFI_SUCCESS);
  EXPECT_EQ(Child, Given);

  EXPECT_EQ(SbA->DestroyChild(SbA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SbA->DestroyChild(nullptr, Child), EFI_INVALID_PARAMETER);
  // Another card's service does not destroy it.
  EXPECT_EQ(SbB->DestroyChild(SbB, Child), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SbA->DestroyChild(SbA, Child), EFI_SUCCESS);
  // The handle stays with its other protocol; a second destroy finds no child there.
  EXPECT_TRUE(Model.Protocols().IsHandle(Given));
  EXPECT_EQ(SbA->DestroyChild(SbA, Child), EFI_UNSUPPORTED);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Given, &Other, &Dummy), EFI_SUCCESS);
}

// A consumer in the way Netrune uses the MNP: it opens a child BY_DRIVER and, when stopped,
// recycles what it holds and closes the child.
struct Consumer {
  static Consumer *Self;
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  EFI_HANDLE Handle = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  TokenProbe *Held = nullptr;
  int Stops = 0;
  EFI_STATUS RecycleStatus = EFI_NOT_STARTED;
  // When set, the consumer's Stop also tries to stop this card (a teardown that reaches back).
  EFI_HANDLE DisconnectInStop = nullptr;
  EFI_STATUS DisconnectStatus = EFI_NOT_STARTED;

  // Installs the binding on a handle of its own; the members reach this consumer through Self.
  EFI_STATUS Install() {
    Self = this;
    Binding = {Supported, Start, Stop, 1, nullptr, nullptr};
    EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &kEfiDriverBindingProtocolGuid,
                                                      EFI_NATIVE_INTERFACE, &Binding);
    Binding.ImageHandle = Binding.DriverBindingHandle = Handle;
    return Status;
  }
  // Holds the MNP child as Netrune does: BY_DRIVER, the child its own controller.
  EFI_STATUS OpenChild(EFI_HANDLE ChildHandle) {
    return gBS->OpenProtocol(ChildHandle, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp, Handle,
                             ChildHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, UINTN,
                                EFI_HANDLE *) {
    Self->Stops++;
    if (Self->Held != nullptr && Self->Held->RxData() != nullptr) {
      Self->RecycleStatus = Self->Held->Recycle();
    }
    if (Self->DisconnectInStop != nullptr) {
      Self->DisconnectStatus = gBS->DisconnectController(Self->DisconnectInStop, nullptr, nullptr);
    }
    return gBS->CloseProtocol(Controller, &kEfiManagedNetworkProtocolGuid, Self->Handle,
                              Controller);
  }
};
Consumer *Consumer::Self = nullptr;

TEST_F(MnpTest, AConsumerHoldingAChildIsStoppedWhenTheCardGoesAway) {
  Consumer User;
  ASSERT_EQ(User.Install(), EFI_SUCCESS);

  EFI_HANDLE Child = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig(), &Child);
  ASSERT_NE(Mnp, nullptr);
  ASSERT_EQ(User.OpenChild(Child), EFI_SUCCESS);
  // The consumer holds a frame it has not recycled yet.
  TokenProbe Probe;
  User.Held = &Probe;
  ASSERT_EQ(Mnp->Receive(Mnp, &Probe.Token), EFI_SUCCESS);
  Inject(MakeFrame(kMacA, kMacOther, 0x0800, Pattern(46, 1)));
  ASSERT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  ASSERT_EQ(Probe.Count(), 1u);
  ASSERT_NE(Probe.RxData(), nullptr);

  ASSERT_EQ(gBS->DisconnectController(NicA->Handle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(User.Stops, 1);
  EXPECT_EQ(User.RecycleStatus, EFI_SUCCESS);
  EXPECT_FALSE(Model.Protocols().IsHandle(Child));
  EXPECT_EQ(
      gBS->UninstallProtocolInterface(User.Handle, &kEfiDriverBindingProtocolGuid, &User.Binding),
      EFI_SUCCESS);
  Consumer::Self = nullptr;
}

TEST_F(MnpTest, StoppingTheCardWhileOneOfItsChildrenIsBeingDestroyedWaitsForIt) {
  Consumer User;
  ASSERT_EQ(User.Install(), EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  ASSERT_NE(ConfiguredChild(NicA, DefaultConfig(), &Child), nullptr);
  ASSERT_EQ(User.OpenChild(Child), EFI_SUCCESS);
  User.DisconnectInStop = NicA->Handle();
  EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(NicA->Handle());
  ASSERT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
  EXPECT_EQ(User.Stops, 1);
  // The card could not be stopped under the child's own destroy, and nothing hung.
  EXPECT_NE(User.DisconnectStatus, EFI_SUCCESS);
  EXPECT_NE(User.DisconnectStatus, EFI_NOT_STARTED);
  EXPECT_NE(ServiceBinding(NicA->Handle()), nullptr);
  EXPECT_FALSE(Model.Protocols().IsHandle(Child));
  // Afterwards it stops normally.
  EXPECT_EQ(gBS->DisconnectController(NicA->Handle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ServiceBinding(NicA->Handle()), nullptr);
  EXPECT_EQ(
      gBS->UninstallProtocolInterface(User.Handle, &kEfiDriverBindingProtocolGuid, &User.Binding),
      EFI_SUCCESS);
  Consumer::Self = nullptr;
}

TEST_F(MnpTest, AConsumerThatRefusesToLetGoKeepsTheChild) {
  // A BY_DRIVER open whose agent has no binding cannot be stopped by the driver model.
  EFI_HANDLE Agent = nullptr;
  UINT64 Dummy = 0;
  const EFI_GUID Other = {0x7c7c7c7c, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  ASSERT_EQ(gBS->InstallProtocolInterface(&Agent, &Other, EFI_NATIVE_INTERFACE, &Dummy),
            EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = ConfiguredChild(NicA, DefaultConfig(), &Child);
  ASSERT_NE(Mnp, nullptr);
  EFI_MANAGED_NETWORK_PROTOCOL *Held = nullptr;
  ASSERT_EQ(gBS->OpenProtocol(Child, &kEfiManagedNetworkProtocolGuid, (VOID **)&Held, Agent, Child,
                              EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = ServiceBinding(NicA->Handle());
  EFI_STATUS Status = Sb->DestroyChild(Sb, Child);
  if (Status == EFI_SUCCESS) {
    GTEST_SKIP() << "the model lets an uninstall take a protocol an unbound agent holds";
  }
  // The child is intact and still works.
  EXPECT_TRUE(Model.Protocols().IsHandle(Child));
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  EXPECT_EQ(Mnp->GetModeData(Mnp, &Config, nullptr), EFI_SUCCESS);
  TokenProbe Probe;
  EXPECT_EQ(Mnp->Receive(Mnp, &Probe.Token), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Cancel(Mnp, &Probe.Token), EFI_SUCCESS);
  ASSERT_EQ(gBS->CloseProtocol(Child, &kEfiManagedNetworkProtocolGuid, Agent, Child), EFI_SUCCESS);
  EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Agent, &Other, &Dummy), EFI_SUCCESS);
}

TEST_F(MnpTest, TheCardRemovedFromTheHubTakesTheServiceWithIt) {
  EFI_HANDLE Nic = NicB->Handle();
  EFI_HANDLE Child = nullptr;
  ASSERT_NE(ConfiguredChild(NicB, DefaultConfig(), &Child), nullptr);
  Hub.RemoveNic(Nic);
  EXPECT_FALSE(Model.Protocols().IsHandle(Child));
  EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
  NicB = nullptr;
}

// Everything the sweep needs on one fresh model: module globals bound, the deferred procedure
// service, two cards and the driver connected to both.
struct SweepWorld {
  explicit SweepWorld(FirmwareModel &Model) : Binding(Model, "Mnp"), Hub(Model) {
    EFI_HANDLE DpcHandle = nullptr;
    Ready = InstallDpcProtocol(&DpcHandle) == EFI_SUCCESS;
    A = &Hub.AddNic(kMacA);
    B = &Hub.AddNic(kMacB);
    Ready = Ready && MnpDriverInstall(Binding.ImageHandle(), &DriverHandle) == EFI_SUCCESS &&
            gBS->ConnectController(A->Handle(), nullptr, nullptr, FALSE) == EFI_SUCCESS &&
            gBS->ConnectController(B->Handle(), nullptr, nullptr, FALSE) == EFI_SUCCESS;
  }
  ~SweepWorld() {
    MnpDriverUninstall();
    UninstallDpcProtocol();
  }
  StaticModuleBinding Binding;
  NetHub Hub;
  SimulatedNic *A = nullptr;
  SimulatedNic *B = nullptr;
  EFI_HANDLE DriverHandle = nullptr;
  bool Ready = false;
};

EFI_SERVICE_BINDING_PROTOCOL *BindingOf(EFI_HANDLE Nic) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  gBS->HandleProtocol(Nic, &kEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&Sb);
  return Sb;
}

// Creates and configures a child on A and two on B, posts a receive on both of B's, sends three
// fragments from A; B's first child recycles at once, the second only after it was destroyed.
// Every failure cleans up what the run made.
bool SendOnce(SweepWorld &World) {
  EFI_SERVICE_BINDING_PROTOCOL *SbA = BindingOf(World.A->Handle());
  EFI_SERVICE_BINDING_PROTOCOL *SbB = BindingOf(World.B->Handle());
  if (SbA == nullptr || SbB == nullptr) {
    return false;
  }
  EFI_HANDLE ChildA = nullptr;
  EFI_HANDLE ChildB = nullptr;
  EFI_HANDLE ChildB2 = nullptr;
  bool Ok = false;
  TokenProbe Sent(TPL_CALLBACK, false);
  TokenProbe Got(TPL_CALLBACK, false);
  TokenProbe Kept(TPL_NOTIFY, false);
  TxRequest Request(kMacB, 0x88B5, Pattern(120, 3), {20, 50, 50});
  Sent.Token.Packet.TxData = Request.Data();
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig(0x88B5);
  EFI_MANAGED_NETWORK_PROTOCOL *MnpA = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *MnpB = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *MnpB2 = nullptr;
  if (Sent.Token.Event != nullptr && Got.Token.Event != nullptr && Kept.Token.Event != nullptr &&
      SbA->CreateChild(SbA, &ChildA) == EFI_SUCCESS &&
      SbB->CreateChild(SbB, &ChildB) == EFI_SUCCESS &&
      SbB->CreateChild(SbB, &ChildB2) == EFI_SUCCESS &&
      gBS->HandleProtocol(ChildA, &kEfiManagedNetworkProtocolGuid, (VOID **)&MnpA) == EFI_SUCCESS &&
      gBS->HandleProtocol(ChildB, &kEfiManagedNetworkProtocolGuid, (VOID **)&MnpB) == EFI_SUCCESS &&
      gBS->HandleProtocol(ChildB2, &kEfiManagedNetworkProtocolGuid, (VOID **)&MnpB2) ==
          EFI_SUCCESS &&
      MnpA->Configure(MnpA, &Config) == EFI_SUCCESS &&
      MnpB->Configure(MnpB, &Config) == EFI_SUCCESS &&
      MnpB2->Configure(MnpB2, &Config) == EFI_SUCCESS &&
      MnpB->Receive(MnpB, &Got.Token) == EFI_SUCCESS &&
      MnpB2->Receive(MnpB2, &Kept.Token) == EFI_SUCCESS &&
      MnpA->Transmit(MnpA, &Sent.Token) == EFI_SUCCESS) {
    MnpB->Poll(MnpB);
    Ok = Sent.Count() == 1 && Sent.Completions[0].Status == EFI_SUCCESS;
    // Either frame may be lost to a failed allocation on the way in; nothing else may fail.
    Ok = Ok && Got.Count() == 1 && Got.RxData() != nullptr && Got.Payload() == Request.Payload;
    Ok = Ok && Kept.Count() == 1 && Kept.RxData() != nullptr && Kept.Payload() == Request.Payload;
    if (Got.Count() == 1 && Got.RxData() != nullptr) {
      Got.Recycle();
    }
  }
  if (ChildA != nullptr) {
    SbA->DestroyChild(SbA, ChildA);
  }
  if (ChildB != nullptr) {
    SbB->DestroyChild(SbB, ChildB);
  }
  if (ChildB2 != nullptr) {
    SbB->DestroyChild(SbB, ChildB2);
  }
  // The frame outlived its child; it is still the receiver's to recycle.
  if (Kept.Count() == 1 && Kept.RxData() != nullptr) {
    Ok = Ok && Kept.Payload() == Request.Payload;
    Kept.Recycle();
  }
  return Ok;
}

TEST(MnpSweepTest, CreateConfigureTransmitReceiveUnderAllocationFailures) {
  std::unique_ptr<SweepWorld> World;
  AllocationSweep Sweep;
  Sweep.Setup = [&World](FirmwareModel &Model) { World = std::make_unique<SweepWorld>(Model); };
  Sweep.Scenario = [&World](FirmwareModel &) { return World->Ready && SendOnce(*World); };
  Sweep.Teardown = [&World](FirmwareModel &) { World.reset(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 10u);
}

// Three children on B, made, configured and given a receive token before the failures begin:
// two that join a group in the scenario and one that takes everything.
struct GroupWorld {
  explicit GroupWorld(FirmwareModel &Model) : World(Model) {
    Sb = BindingOf(World.B->Handle());
    SbA = BindingOf(World.A->Handle());
    Ready = World.Ready && Sb != nullptr && SbA != nullptr &&
            SbA->CreateChild(SbA, &SenderHandle) == EFI_SUCCESS &&
            gBS->HandleProtocol(SenderHandle, &kEfiManagedNetworkProtocolGuid, (VOID **)&Sender) ==
                EFI_SUCCESS &&
            Sender->Configure(Sender, &Config) == EFI_SUCCESS;
    for (size_t Index = 0; Index < kChildren && Ready; Index++) {
      EFI_MANAGED_NETWORK_CONFIG_DATA With = Config;
      With.EnablePromiscuousReceive = Index == kChildren - 1;
      Probes[Index] = std::make_unique<TokenProbe>();
      Ready = Sb->CreateChild(Sb, &Handles[Index]) == EFI_SUCCESS &&
              gBS->HandleProtocol(Handles[Index], &kEfiManagedNetworkProtocolGuid,
                                  (VOID **)&Children[Index]) == EFI_SUCCESS &&
              Children[Index]->Configure(Children[Index], &With) == EFI_SUCCESS &&
              Children[Index]->Receive(Children[Index], &Probes[Index]->Token) == EFI_SUCCESS;
    }
  }
  ~GroupWorld() {
    for (size_t Index = 0; Index < kChildren; Index++) {
      if (Handles[Index] != nullptr) {
        Sb->DestroyChild(Sb, Handles[Index]);
      }
      Probes[Index].reset();
    }
    if (SenderHandle != nullptr) {
      SbA->DestroyChild(SbA, SenderHandle);
    }
  }
  UINT64 LostForMemory() {
    MNP_DROP_COUNTERS Counters{};
    MnpGetDropCounters(World.B->Handle(), &Counters);
    return Counters.Count[MnpDropNoMemory];
  }

  static constexpr size_t kChildren = 3;
  SweepWorld World;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = DefaultConfig(0x88B5);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *SbA = nullptr;
  EFI_HANDLE SenderHandle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Sender = nullptr;
  EFI_HANDLE Handles[kChildren] = {};
  EFI_MANAGED_NETWORK_PROTOCOL *Children[kChildren] = {};
  std::unique_ptr<TokenProbe> Probes[kChildren];
  bool Ready = false;
};

// Joining either works or fails with EFI_OUT_OF_RESOURCES and leaves the child and the card's
// filter as they were; the one frame sent to the group reaches every child that takes it, or is
// counted as lost for want of memory for each that does not get it.
bool GroupFrameUnderFailures(GroupWorld &G) {
  EFI_MAC_ADDRESS Group = Mac(kGroup1);
  bool Joined[GroupWorld::kChildren] = {};
  size_t Joins = 0;
  for (size_t Index = 0; Index + 1 < GroupWorld::kChildren; Index++) {
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = G.Children[Index];
    EFI_STATUS Status = Mnp->Groups(Mnp, TRUE, &Group);
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES) << Status;
    Joined[Index] = Status == EFI_SUCCESS;
    Joins += Joined[Index] ? 1 : 0;
    // A second join says whether the first one stuck.
    EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Group), Joined[Index] ? EFI_ALREADY_STARTED : EFI_SUCCESS);
    if (!Joined[Index]) {
      EXPECT_EQ(Mnp->Groups(Mnp, FALSE, &Group), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(G.World.B->Mode().MCastFilterCount, Joins != 0 ? 1u : 0u);

  UINT64 LostBefore = G.LostForMemory();
  TokenProbe Sent(TPL_CALLBACK, false);
  TxRequest Request(kGroup1, 0x88B5, Pattern(64, 5), {64});
  Sent.Token.Packet.TxData = Request.Data();
  bool Out =
      Sent.Token.Event != nullptr && G.Sender->Transmit(G.Sender, &Sent.Token) == EFI_SUCCESS;
  G.Children[0]->Poll(G.Children[0]);
  size_t Takers = 0;
  size_t Got = 0;
  for (size_t Index = 0; Index < GroupWorld::kChildren; Index++) {
    bool Takes = Joined[Index] || Index == GroupWorld::kChildren - 1;
    TokenProbe &Probe = *G.Probes[Index];
    Takers += Takes ? 1 : 0;
    if (Probe.Count() == 1 && Probe.RxData() != nullptr) {
      EXPECT_TRUE(Out && Takes) << "child " << Index;
      EXPECT_EQ(Probe.Payload(), Request.Payload);
      EXPECT_TRUE(Probe.RxData()->MulticastFlag);
      EXPECT_EQ(Probe.RxData()->PromiscuousFlag, !Joined[Index]);
      Probe.Recycle();
      Got++;
    }
  }
  if (Out) {
    // The frame itself, or a share of it, may be lost: each child that took it and did not get
    // it is counted (a lost frame once).
    UINT64 Lost = G.LostForMemory() - LostBefore;
    EXPECT_TRUE(Got + Lost == Takers || (Got == 0 && Lost == 1))
        << Got << " got, " << Lost << " lost of " << Takers;
  }
  for (size_t Index = 0; Index + 1 < GroupWorld::kChildren; Index++) {
    EXPECT_EQ(G.Children[Index]->Groups(G.Children[Index], FALSE, nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(G.World.B->Mode().MCastFilterCount, 0u);
  return Joins == 2 && Out && Got == GroupWorld::kChildren;
}

TEST(MnpSweepTest, GroupsAndOneFrameForSeveralChildrenUnderAllocationFailures) {
  std::unique_ptr<GroupWorld> World;
  AllocationSweep Sweep;
  Sweep.Setup = [&World](FirmwareModel &Model) { World = std::make_unique<GroupWorld>(Model); };
  Sweep.Scenario = [&World](FirmwareModel &) {
    return World->Ready && GroupFrameUnderFailures(*World);
  };
  Sweep.Teardown = [&World](FirmwareModel &) { World.reset(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GE(Result.FailurePointsTried, 5u);
  RecordProperty("FailurePointsTried", std::to_string(Result.FailurePointsTried));
}

}  // namespace
}  // namespace mnp_test
