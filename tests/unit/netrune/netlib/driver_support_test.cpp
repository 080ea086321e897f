// Service-binding children and the driver's default unload, against protocol records set up in
// the firmware model, and the DPC wrapper over the platform's DPC service.
#include <gtest/gtest.h>

#include <vector>

#include "netlib_fixture.h"
#include "netrune/netlib/deferred.h"
#include "netrune/netlib/driver_unload.h"
#include "netrune/netlib/service_child.h"
#include "platform/core/events.h"
#include "platform/drivers/dpc.h"
#include "uefi/protocol/component_name.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/service_binding.h"

namespace {

EFI_GUID ServiceGuid = {
    0x1f2e3d4c, 0x5b6a, 0x4978, {0x86, 0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf1}};
EFI_GUID MarkGuid = {0x2a3b4c5d, 0x6e7f, 0x4081, {0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8, 0x09}};

// A service binding that records what it was asked.
struct RecordingService {
  EFI_SERVICE_BINDING_PROTOCOL Protocol;
  EFI_STATUS Result = EFI_SUCCESS;
  std::vector<EFI_SERVICE_BINDING_PROTOCOL *> This;
  std::vector<EFI_HANDLE> Destroyed;
  EFI_HANDLE Made = reinterpret_cast<EFI_HANDLE>(0x1234);
};

EFI_STATUS EFIAPI RecordCreate(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
  RecordingService *S = reinterpret_cast<RecordingService *>(This);
  S->This.push_back(This);
  if (S->Result == EFI_SUCCESS) {
    *Child = S->Made;
  }
  return S->Result;
}

EFI_STATUS EFIAPI RecordDestroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
  RecordingService *S = reinterpret_cast<RecordingService *>(This);
  S->This.push_back(This);
  S->Destroyed.push_back(Child);
  return S->Result;
}

class DriverSupportTest : public NetlibTest {
 protected:
  int Mark = 0;
};

TEST_F(DriverSupportTest, ServiceChildrenGoThroughTheControllersServiceBinding) {
  RecordingService Service;
  Service.Protocol = {RecordCreate, RecordDestroy};
  EFI_HANDLE Controller = Install(nullptr, &ServiceGuid, &Service.Protocol);
  EFI_HANDLE Image = Install(nullptr, &MarkGuid, &Mark);

  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(NetServiceChildCreate(Controller, Image, &ServiceGuid, &Child), EFI_SUCCESS);
  EXPECT_EQ(Child, Service.Made);
  ASSERT_EQ(Service.This.size(), 1u);
  EXPECT_EQ(Service.This[0], &Service.Protocol);

  // The binding was opened by the image for the controller, as GET_PROTOCOL.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(gBS->OpenProtocolInformation(Controller, &ServiceGuid, &Entries, &Count), EFI_SUCCESS);
  bool Seen = false;
  for (UINTN I = 0; I < Count; I++) {
    if (Entries[I].AgentHandle == Image && Entries[I].ControllerHandle == Controller &&
        Entries[I].Attributes == EFI_OPEN_PROTOCOL_GET_PROTOCOL) {
      Seen = true;
    }
  }
  gBS->FreePool(Entries);
  EXPECT_TRUE(Seen);

  ASSERT_EQ(NetServiceChildDestroy(Controller, Image, &ServiceGuid, Child), EFI_SUCCESS);
  EXPECT_EQ(Service.Destroyed, std::vector<EFI_HANDLE>{Service.Made});

  // The service's own failure comes back unchanged.
  Service.Result = EFI_ACCESS_DENIED;
  Child = nullptr;
  EXPECT_EQ(NetServiceChildCreate(Controller, Image, &ServiceGuid, &Child), EFI_ACCESS_DENIED);
  EXPECT_EQ(NetServiceChildDestroy(Controller, Image, &ServiceGuid, Service.Made),
            EFI_ACCESS_DENIED);

  // Without the binding on the controller, the service is never called.
  size_t Calls = Service.This.size();
  EXPECT_TRUE(EFI_ERROR(NetServiceChildCreate(Image, Image, &ServiceGuid, &Child)));
  EXPECT_TRUE(EFI_ERROR(NetServiceChildDestroy(Image, Image, &ServiceGuid, Child)));
  EXPECT_EQ(Service.This.size(), Calls);
}

// A driver whose Start opens the marker protocol of a controller by driver and whose Stop
// closes it again.
struct TestDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  int Starts = 0;
  int Stops = 0;
};

TestDriver *DriverOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return reinterpret_cast<TestDriver *>(This);
}

EFI_STATUS EFIAPI DriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *) {
  return gBS->OpenProtocol(Controller, &MarkGuid, nullptr, This->DriverBindingHandle, Controller,
                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

EFI_STATUS EFIAPI DriverStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &MarkGuid, &Interface, This->DriverBindingHandle, Controller,
                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_SUCCESS) {
    DriverOf(This)->Starts++;
  }
  return Status;
}

EFI_STATUS EFIAPI DriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                             EFI_HANDLE *) {
  DriverOf(This)->Stops++;
  return gBS->CloseProtocol(Controller, &MarkGuid, This->DriverBindingHandle, Controller);
}

TEST_F(DriverSupportTest, UnloadStopsTheDriverAndRemovesOnlyItsProtocols) {
  TestDriver Ours;
  TestDriver Theirs;
  int Names = 0;
  int Names2 = 0;
  EFI_HANDLE OurImage = Install(nullptr, &ServiceGuid, &Names);
  EFI_HANDLE TheirImage = Install(nullptr, &ServiceGuid, &Names2);
  Ours.Binding = {DriverSupported, DriverStart, DriverStop, 0x0A, OurImage, OurImage};
  Theirs.Binding = {DriverSupported, DriverStart, DriverStop, 0x0A, TheirImage, TheirImage};
  Install(OurImage, &kEfiDriverBindingProtocolGuid, &Ours.Binding);
  Install(OurImage, &kEfiComponentNameProtocolGuid, &Names);
  Install(OurImage, &kEfiComponentName2ProtocolGuid, &Names2);
  Install(TheirImage, &kEfiDriverBindingProtocolGuid, &Theirs.Binding);
  Install(TheirImage, &kEfiComponentNameProtocolGuid, &Names);

  int ControllerMark[2];
  EFI_HANDLE Controllers[2] = {Install(nullptr, &MarkGuid, &ControllerMark[0]),
                               Install(nullptr, &MarkGuid, &ControllerMark[1])};
  EFI_HANDLE OurOnly[] = {OurImage, nullptr};
  for (EFI_HANDLE Controller : Controllers) {
    ASSERT_EQ(gBS->ConnectController(Controller, OurOnly, nullptr, FALSE), EFI_SUCCESS);
  }
  ASSERT_EQ(Ours.Starts, 2);

  ASSERT_EQ(NetDriverUnload(OurImage), EFI_SUCCESS);
  EXPECT_EQ(Ours.Stops, 2);
  EXPECT_EQ(Theirs.Stops, 0);
  VOID *Interface = nullptr;
  EXPECT_TRUE(EFI_ERROR(gBS->HandleProtocol(OurImage, &kEfiDriverBindingProtocolGuid, &Interface)));
  EXPECT_TRUE(EFI_ERROR(gBS->HandleProtocol(OurImage, &kEfiComponentNameProtocolGuid, &Interface)));
  EXPECT_TRUE(
      EFI_ERROR(gBS->HandleProtocol(OurImage, &kEfiComponentName2ProtocolGuid, &Interface)));
  EXPECT_EQ(gBS->HandleProtocol(TheirImage, &kEfiDriverBindingProtocolGuid, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(gBS->HandleProtocol(TheirImage, &kEfiComponentNameProtocolGuid, &Interface),
            EFI_SUCCESS);
  // The controllers are free for another driver now.
  VOID *Opened = nullptr;
  EXPECT_EQ(gBS->OpenProtocol(Controllers[0], &MarkGuid, &Opened, TheirImage, Controllers[0],
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  gBS->CloseProtocol(Controllers[0], &MarkGuid, TheirImage, Controllers[0]);
}

// What a deferred procedure saw when it ran.
struct DeferredRun {
  int Id;
  EFI_TPL Tpl;
};
std::vector<DeferredRun> *gDeferredRuns = nullptr;

template <int Id>
VOID EFIAPI RecordDeferred(VOID *Context) {
  gDeferredRuns->push_back({Id, FirmwareModel::Current().Events().CurrentTpl()});
  ++*static_cast<int *>(Context);
}

TEST_F(DriverSupportTest, DeferredCallsGoToTheDpcProtocol) {
  // The platform's DPC service, as the firmware publishes it before the driver is loaded.
  // The service is module-wide: it goes with the test even when an assertion ends it early.
  struct DpcService {
    EFI_STATUS Installed;
    DpcService() {
      EFI_HANDLE Handle = nullptr;
      Installed = InstallDpcProtocol(&Handle);
    }
    ~DpcService() {
      if (Installed == EFI_SUCCESS) {
        EXPECT_EQ(UninstallDpcProtocol(), EFI_SUCCESS);
      }
    }
  } Service;
  ASSERT_EQ(Service.Installed, EFI_SUCCESS);
  ASSERT_EQ(NetDeferredSetUp(), EFI_SUCCESS);
  std::vector<DeferredRun> Runs;
  gDeferredRuns = &Runs;

  int Ran = 0;
  ASSERT_EQ(NetQueueDeferred(TPL_CALLBACK, RecordDeferred<1>, &Ran), EFI_SUCCESS);
  ASSERT_EQ(NetQueueDeferred(TPL_NOTIFY, RecordDeferred<2>, &Ran), EFI_SUCCESS);
  EXPECT_EQ(Ran, 0) << "queueing runs nothing";

  // Dispatched from TPL_NOTIFY, only the TPL_NOTIFY procedure may run.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(NetDispatchDeferred(), EFI_SUCCESS);
  gBS->RestoreTPL(Old);
  ASSERT_EQ(Runs.size(), 1u);
  EXPECT_EQ(Runs[0].Id, 2);
  EXPECT_EQ(Runs[0].Tpl, TPL_NOTIFY);

  // From the application level the rest runs, at the TPL it was queued for, and only once.
  EXPECT_EQ(NetDispatchDeferred(), EFI_SUCCESS);
  ASSERT_EQ(Runs.size(), 2u);
  EXPECT_EQ(Runs[1].Id, 1);
  EXPECT_EQ(Runs[1].Tpl, TPL_CALLBACK);
  EXPECT_EQ(Ran, 2);

  // The protocol's own statuses come back unchanged: nothing left to run, a TPL it refuses.
  EXPECT_EQ(NetDispatchDeferred(), EFI_NOT_FOUND);
  EXPECT_EQ(NetQueueDeferred(TPL_HIGH_LEVEL + 1, RecordDeferred<3>, &Ran), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetDispatchDeferred(), EFI_NOT_FOUND);
  EXPECT_EQ(Ran, 2);

  gDeferredRuns = nullptr;
}

}  // namespace
