// The protocol database of the firmware model through the boot-services table: install,
// uninstall and reinstall, open information with every attribute, location, device paths and
// notifications.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/protocol_db.h"
#include "tests/support/leak_check.h"
#include "tests/unit/platform/core/test_driver.h"

namespace {

using model_test::kBusIo;
using model_test::kLeafIo;
using model_test::kOtherIo;
using model_test::Path;
using model_test::TestDriver;

// Runs each test against a model of its own and judges the services from two sides: calls go in
// through the boot-services table `BS`, and `Db` shows what they left in the database. SetUp notes
// the handles that exist before the test body. TearDown strips the handles added since then and
// takes whatever the leak report still lists as a failure, so a test may leave its handles behind
// but must free pool buffers and close events itself.
class ProtocolsTest : public ::testing::Test {
 protected:
  void SetUp() override { FirmwareHandles = Db.Handles(); }
  void TearDown() override {
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
    // The handles the test made go; what is left after that (pool buffers handed out and not
    // freed, registrations, events) is a leak of the service under test.
    for (EFI_HANDLE H : Db.Handles()) {
      if (std::find(FirmwareHandles.begin(), FirmwareHandles.end(), H) == FirmwareHandles.end()) {
        for (const EFI_GUID &Guid : Db.ProtocolsOn(H)) {
          // Removal goes straight to the database because UninstallProtocolInterface can answer
          // EFI_ACCESS_DENIED while a protocol is still held, and several tests end with opens
          // outstanding.
          Db.RemoveProtocol(H, Guid);
        }
      }
    }
    EXPECT_EQ(Model.LeakReport(), "");
  }
  // A handle with one protocol, to serve as agent or controller.
  EFI_HANDLE NewHandle(const EFI_GUID &Protocol = kOtherIo, void *Interface = nullptr) {
    // A null handle asks the install service to create one. Without an interface argument the
    // handle carries &Dummy, which is what a later uninstall has to name. The check is EXPECT
    // because ASSERT needs a function returning void; after a failed install the caller gets
    // whatever H then holds.
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(BS->InstallProtocolInterface(&H, &Protocol, EFI_NATIVE_INTERFACE,
                                           Interface != nullptr ? Interface : &Dummy),
              EFI_SUCCESS);
    return H;
  }

  // Must stay declared before BS and Db: members are initialised in declaration order, and both of
  // those are taken from the model.
  FirmwareModel Model;
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  ProtocolDatabase &Db = Model.Protocols();
  // Stand as interfaces by address alone. The tests compare &A, &B and &Dummy and do not read the
  // values.
  UINT64 Dummy = 0, A = 1, B = 2;
  std::vector<std::string> Log;
  // The handles present before the test body ran; TearDown spares these.
  std::vector<EFI_HANDLE> FirmwareHandles;
};

// Follows one handle from creation to its end: a null H creates it, a second install adds to it,
// and it stays valid until its last protocol is removed.
TEST_F(ProtocolsTest, InstallMakesAHandleThatLivesAsLongAsItsProtocols) {
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(BS->InstallProtocolInterface(&H, &kBusIo, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  ASSERT_NE(H, nullptr);
  ASSERT_EQ(BS->InstallProtocolInterface(&H, &kLeafIo, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  void *Got = nullptr;
  EXPECT_EQ(BS->HandleProtocol(H, &kLeafIo, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, &B);
  // The interface has to match as well as the GUID. kBusIo was installed with &A, so naming &B
  // finds nothing and removes nothing, which the successful uninstall that follows confirms.
  EXPECT_EQ(BS->UninstallProtocolInterface(H, &kBusIo, &B), EFI_NOT_FOUND);
  EXPECT_EQ(BS->UninstallProtocolInterface(H, &kBusIo, &A), EFI_SUCCESS);
  // kLeafIo is still installed, so the handle outlives kBusIo. A live handle without the protocol
  // answers EFI_UNSUPPORTED, whereas a dead handle answers EFI_INVALID_PARAMETER further down.
  EXPECT_TRUE(Db.IsHandle(H));
  EXPECT_EQ(BS->HandleProtocol(H, &kBusIo, &Got), EFI_UNSUPPORTED);
  EXPECT_EQ(BS->UninstallProtocolInterface(H, &kLeafIo, &B), EFI_SUCCESS);
  EXPECT_FALSE(Db.IsHandle(H));
  // A stale handle is refused, not followed.
  EXPECT_EQ(BS->HandleProtocol(H, &kLeafIo, &Got), EFI_INVALID_PARAMETER);
  // H still holds the old non-null value, so this asks to add to a handle that no longer exists.
  // It must not be taken as a request for a new one.
  EXPECT_EQ(BS->InstallProtocolInterface(&H, &kLeafIo, EFI_NATIVE_INTERFACE, &B),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Model.LeakReport(), "");
}

// Each row breaks one argument of an otherwise valid install, and the checks after the loop show
// that no refused call created a handle.
TEST_F(ProtocolsTest, InstallRejectsBadArguments) {
  EFI_HANDLE Existing = NewHandle(kBusIo);
  UINT64 Bogus = 0;
  // Points at readable memory that was never registered, so only a lookup in the database can tell
  // that it is not a handle.
  EFI_HANDLE BogusHandle = &Bogus;
  EFI_HANDLE Fresh = nullptr;
  struct Case {
    const char *What;
    EFI_HANDLE *Handle;
    const EFI_GUID *Protocol;
    // Held as a plain integer so that a row can carry a value outside EFI_INTERFACE_TYPE; the call
    // casts it back.
    UINT32 Type;
  } Cases[] = {
      {"no handle pointer", nullptr, &kLeafIo, EFI_NATIVE_INTERFACE},
      {"no protocol", &Fresh, nullptr, EFI_NATIVE_INTERFACE},
      {"unknown interface type", &Fresh, &kLeafIo, 1},
      {"not a handle", &BogusHandle, &kLeafIo, EFI_NATIVE_INTERFACE},
      {"protocol already there", &Existing, &kBusIo, EFI_NATIVE_INTERFACE},
  };
  // Counted after Existing was made, so any growth from here on comes from a refused install.
  size_t Before = Db.Handles().size();
  for (const Case &C : Cases) {
    EXPECT_EQ(BS->InstallProtocolInterface(C.Handle, C.Protocol ? C.Protocol : nullptr,
                                           static_cast<EFI_INTERFACE_TYPE>(C.Type), &A),
              EFI_INVALID_PARAMETER)
        << C.What;
  }
  EXPECT_EQ(Db.Handles().size(), Before);
  EXPECT_EQ(Fresh, nullptr);
}

// Injects pool failures into install and open and checks that a half-made record is undone. The
// failure applies to one allocation: the installs after the loop succeed again.
TEST_F(ProtocolsTest, RecordsComeFromThePoolSoFailuresLeaveNothingBehind) {
  size_t Before = Db.Handles().size();
  // Installing on a new handle takes at least two allocations. With N = 1 the first fails and
  // nothing has been built yet; with N = 2 the first has succeeded and has to be given back.
  for (UINT64 N : {1, 2}) {
    Model.Memory().FailNthAllocationFromNow(N);
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(BS->InstallProtocolInterface(&H, &kBusIo, EFI_NATIVE_INTERFACE, &A),
              EFI_OUT_OF_RESOURCES)
        << "allocation " << N;
    EXPECT_EQ(H, nullptr);
    EXPECT_EQ(Db.Handles().size(), Before);
  }
  EFI_HANDLE Controller = NewHandle(kBusIo);
  EFI_HANDLE Agent = NewHandle();
  // An open by driver needs a record of its own. If that cannot be allocated the open must fail as
  // a whole, leaving no entry that would block later drivers.
  Model.Memory().FailNthAllocationFromNow(1);
  void *Got = nullptr;
  EXPECT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
      EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Db.OpenInformation(Controller, kBusIo).empty());
  // Both handles are taken down here with &Dummy, the interface NewHandle gave them, so the leak
  // report below looks at the model with nothing of this test left in it.
  BS->UninstallProtocolInterface(Controller, &kBusIo, &Dummy);
  BS->UninstallProtocolInterface(Agent, &kOtherIo, &Dummy);
  EXPECT_EQ(Model.LeakReport(), "");
}

// Shows which arguments each attribute needs: BY_DRIVER wants both agent and controller, EXCLUSIVE
// a valid agent, and BY_CHILD_CONTROLLER a controller other than the handle being opened.
// Attributes do not combine freely either; GET_PROTOCOL with TEST_PROTOCOL is refused as an
// invalid argument.
TEST_F(ProtocolsTest, OpenProtocolRejectsBadArguments) {
  EFI_HANDLE Controller = NewHandle(kBusIo);
  EFI_HANDLE Agent = NewHandle();
  void *Got = nullptr;
  UINT64 Bogus = 0;
  struct Case {
    const char *What;
    EFI_HANDLE Handle;
    const EFI_GUID *Protocol;
    void **Interface;
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
  } Cases[] = {
      {"no protocol", Controller, nullptr, &Got, Agent, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL},
      {"no interface pointer", Controller, &kBusIo, nullptr, Agent, nullptr,
       EFI_OPEN_PROTOCOL_GET_PROTOCOL},
      {"bogus handle", &Bogus, &kBusIo, &Got, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL},
      {"by driver without agent", Controller, &kBusIo, &Got, nullptr, Controller,
       EFI_OPEN_PROTOCOL_BY_DRIVER},
      {"by driver without controller", Controller, &kBusIo, &Got, Agent, nullptr,
       EFI_OPEN_PROTOCOL_BY_DRIVER},
      {"exclusive with bogus agent", Controller, &kBusIo, &Got, &Bogus, nullptr,
       EFI_OPEN_PROTOCOL_EXCLUSIVE},
      {"child controller is the handle", Controller, &kBusIo, &Got, Agent, Controller,
       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER},
      {"unknown attribute", Controller, &kBusIo, &Got, Agent, Controller, 0x40},
      {"two plain attributes", Controller, &kBusIo, &Got, Agent, Controller,
       EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(BS->OpenProtocol(C.Handle, C.Protocol ? C.Protocol : nullptr, C.Interface, C.Agent,
                               C.Controller, C.Attributes),
              EFI_INVALID_PARAMETER)
        << C.What;
  }
  // A refused open must not be recorded, or it would show up as a user that nobody will ever
  // close.
  EXPECT_TRUE(Db.OpenInformation(Controller, kBusIo).empty());
  // TEST_PROTOCOL needs no interface pointer; a missing protocol is UNSUPPORTED.
  EXPECT_EQ(BS->OpenProtocol(Controller, &kBusIo, nullptr, Agent, nullptr,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  // Seeded with a non-null value so that the check below proves the service wrote null, and did
  // not merely leave the variable alone.
  Got = &A;
  EXPECT_EQ(
      BS->OpenProtocol(Controller, &kLeafIo, &Got, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
      EFI_UNSUPPORTED);
  EXPECT_EQ(Got, nullptr);
}

// Walks one controller through competing opens: the same agent again gets EFI_ALREADY_STARTED,
// another agent EFI_ACCESS_DENIED, and plain opens pass beside the holder. After the holder
// closes, the next driver gets in, and finally an exclusive user shuts drivers out.
TEST_F(ProtocolsTest, ByDriverIsExclusiveBetweenAgents) {
  EFI_HANDLE Controller = NewHandle(kBusIo, &A);
  EFI_HANDLE First = NewHandle();
  EFI_HANDLE Second = NewHandle();
  void *Got = nullptr;
  ASSERT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, First, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
      EFI_SUCCESS);
  EXPECT_EQ(Got, &A);
  // Cleared so that the next check shows the interface is handed back even with
  // EFI_ALREADY_STARTED.
  Got = nullptr;
  EXPECT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, First, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
      EFI_ALREADY_STARTED);
  EXPECT_EQ(Got, &A);
  EXPECT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, Second, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
      EFI_ACCESS_DENIED);
  EXPECT_EQ(BS->OpenProtocol(Controller, &kBusIo, &Got, Second, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED)
      << "the holder has no driver binding to be stopped through";
  // Plain users are not affected, and repeated plain opens are counted in one entry.
  EXPECT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, Second, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
      EFI_SUCCESS);
  EXPECT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, Second, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
      EFI_SUCCESS);
  // Seven opens have been tried but just two entries exist: First's driver open with count 1, and
  // Second's two GET_PROTOCOL opens merged into one with count 2. The repeated and denied opens
  // added nothing.
  std::vector<OpenInfo> Info = Db.OpenInformation(Controller, kBusIo);
  ASSERT_EQ(Info.size(), 2u);
  EXPECT_EQ(Info[0].Agent, First);
  EXPECT_EQ(Info[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(Info[0].OpenCount, 1u);
  EXPECT_EQ(Info[1].Agent, Second);
  EXPECT_EQ(Info[1].OpenCount, 2u);
  // Once the driver closes, the other agent may have it.
  EXPECT_EQ(BS->CloseProtocol(Controller, &kBusIo, First, Controller), EFI_SUCCESS);
  // The first close removed the entry, so a second one has nothing to match.
  EXPECT_EQ(BS->CloseProtocol(Controller, &kBusIo, First, Controller), EFI_NOT_FOUND);
  EXPECT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, Second, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
      EFI_SUCCESS);
  // An exclusive holder keeps every other driver out.
  EFI_HANDLE Third = NewHandle();
  // Second gives up its driver open first, since a BY_DRIVER holder without a driver binding would
  // make the exclusive open fail as it did above. Its plain opens may stay.
  EXPECT_EQ(BS->CloseProtocol(Controller, &kBusIo, Second, Controller), EFI_SUCCESS);
  ASSERT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, Third, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
      EFI_SUCCESS);
  EXPECT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, Second, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
      EFI_ACCESS_DENIED);
  // Even the agent that already holds the protocol exclusively is denied, unlike a repeated
  // BY_DRIVER open, which reports EFI_ALREADY_STARTED.
  EXPECT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, Third, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
      EFI_ACCESS_DENIED);
}

// Both services hand the caller an array from the pool, which the caller frees; a buffer left
// unfreed would appear in the leak report at TearDown.
TEST_F(ProtocolsTest, OpenProtocolInformationAndProtocolsPerHandleReturnPoolBuffers) {
  EFI_HANDLE Controller = NewHandle(kBusIo);
  ASSERT_EQ(BS->InstallProtocolInterface(&Controller, &kLeafIo, EFI_NATIVE_INTERFACE, &B),
            EFI_SUCCESS);
  EFI_HANDLE Agent = NewHandle();
  void *Got = nullptr;
  BS->OpenProtocol(Controller, &kBusIo, &Got, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(BS->OpenProtocolInformation(Controller, &kBusIo, &Entries, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(Entries[0].AgentHandle, Agent);
  EXPECT_EQ(Entries[0].ControllerHandle, Controller);
  EXPECT_EQ(Entries[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // A non-zero pool size shows that Entries is a live pool allocation, so FreePool is the right
  // way to release it.
  EXPECT_NE(Model.Memory().PoolSize(Entries), 0u);
  BS->FreePool(Entries);
  EXPECT_EQ(BS->OpenProtocolInformation(Controller, &kOtherIo, &Entries, &Count), EFI_NOT_FOUND);

  EFI_GUID **Guids = nullptr;
  ASSERT_EQ(BS->ProtocolsPerHandle(Controller, &Guids, &Count), EFI_SUCCESS);
  // One entry for each protocol on the handle, in the order of installation: kBusIo from
  // NewHandle, then kLeafIo. The entries are pointers to GUIDs, and freeing the array is the
  // caller's whole duty.
  ASSERT_EQ(Count, 2u);
  EXPECT_TRUE(GuidEqual(*Guids[0], kBusIo));
  EXPECT_TRUE(GuidEqual(*Guids[1], kLeafIo));
  BS->FreePool(Guids);
  EXPECT_EQ(BS->ProtocolsPerHandle(Controller, nullptr, &Count), EFI_INVALID_PARAMETER);
}

// Uninstalling a protocol that a driver holds stops the driver first and then removes the
// interface.
TEST_F(ProtocolsTest, UninstallAsksTheDriverToLetGo) {
  EFI_HANDLE Controller = NewHandle(kBusIo, &A);
  TestDriver Driver("drv", 0x10, &Log);
  ASSERT_EQ(Driver.Install(), EFI_SUCCESS);
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Drops what connecting logged, so the exact comparison below sees the calls made by the
  // uninstall alone.
  Log.clear();
  EXPECT_EQ(BS->UninstallProtocolInterface(Controller, &kBusIo, &A), EFI_SUCCESS);
  EXPECT_EQ(Log, std::vector<std::string>{"drv.Stop(0)"});
  // kBusIo was the one protocol on the controller, so the handle goes with it.
  EXPECT_FALSE(Db.IsHandle(Controller));
  Driver.Uninstall();
}

// When Stop fails the uninstall gives up, and both the interface and the driver's hold on it
// remain as they were.
TEST_F(ProtocolsTest, UninstallRefusedByADriverThatWillNotStop) {
  EFI_HANDLE Controller = NewHandle(kBusIo, &A);
  TestDriver Driver("drv", 0x10, &Log);
  Driver.RefuseStop = true;
  Driver.Install();
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Log.clear();
  EXPECT_EQ(BS->UninstallProtocolInterface(Controller, &kBusIo, &A), EFI_ACCESS_DENIED);
  // Checked fatally because Log[0] is read next.
  ASSERT_FALSE(Log.empty());
  EXPECT_EQ(Log[0], "drv.Stop(0)");
  // The driver never let go, so it is not started a second time.
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "drv.Start"), 0);
  EXPECT_EQ(Db.InterfaceOf(Controller, kBusIo), &A);
  EXPECT_EQ(Db.DriversOf(Controller), std::vector<EFI_HANDLE>{Driver.Handle});
  // The driver must be willing to stop again, or the disconnect below could not release the
  // controller.
  Driver.RefuseStop = false;
  BS->DisconnectController(Controller, nullptr, nullptr);
  Driver.Uninstall();
}

// The uninstall gets past the driver but not past another agent's child open. It must then undo
// its first step and put the driver back, so that a refused uninstall leaves the controller
// running.
TEST_F(ProtocolsTest, UninstallStillHeldByAChildRestartsTheStoppedDriver) {
  EFI_HANDLE Controller = NewHandle(kBusIo, &A);
  TestDriver Driver("drv", 0x10, &Log);
  Driver.Install();
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Someone other than the driver holds the controller for a child of its own.
  EFI_HANDLE Agent = NewHandle();
  EFI_HANDLE Child = NewHandle();
  void *Got = nullptr;
  ASSERT_EQ(BS->OpenProtocol(Controller, &kBusIo, &Got, Agent, Child,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  Log.clear();
  EXPECT_EQ(BS->UninstallProtocolInterface(Controller, &kBusIo, &A), EFI_ACCESS_DENIED);
  // Stopped, then connected again (recursively: the child is offered to the driver as well).
  ASSERT_GE(Log.size(), 3u);
  // Compares just the first three entries, because the recursive reconnect may log further calls
  // for the child.
  EXPECT_EQ(std::vector<std::string>(Log.begin(), Log.begin() + 3),
            (std::vector<std::string>{"drv.Stop(0)", "drv.Supported", "drv.Start"}));
  EXPECT_EQ(Db.DriversOf(Controller), std::vector<EFI_HANDLE>{Driver.Handle});
  // The child open was the one obstacle: once it is closed, the same uninstall succeeds.
  BS->CloseProtocol(Controller, &kBusIo, Agent, Child);
  EXPECT_EQ(BS->UninstallProtocolInterface(Controller, &kBusIo, &A), EFI_SUCCESS);
  Driver.Uninstall();
}

// An exclusive open stops a driver that holds the protocol through its driver binding. This is the
// counterpart of the ByDriver test, where the holder has no such binding and the open is denied.
TEST_F(ProtocolsTest, ExclusiveOpenPushesTheDriverOut) {
  EFI_HANDLE Controller = NewHandle(kBusIo, &A);
  TestDriver Driver("drv", 0x10, &Log);
  Driver.Install();
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE Agent = NewHandle();
  Log.clear();
  void *Got = nullptr;
  ASSERT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, Agent, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
      EFI_SUCCESS);
  EXPECT_EQ(Log, std::vector<std::string>{"drv.Stop(0)"});
  EXPECT_EQ(Got, &A);
  Log.clear();
  // While the exclusive open lasts, the driver is asked whether it supports the controller but is
  // not started, so the connect reports that no driver was found.
  EXPECT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Log, std::vector<std::string>{"drv.Supported"});
  BS->CloseProtocol(Controller, &kBusIo, Agent, nullptr);
  Driver.Uninstall();
}

// A successful reinstall stops the driver, swaps the interface, signals registrations and starts
// the driver on the new interface.
TEST_F(ProtocolsTest, ReinstallNotifiesAndReconnectsToTheNewInterface) {
  EFI_HANDLE Controller = NewHandle(kBusIo, &A);
  TestDriver Driver("drv", 0x10, &Log);
  Driver.Install();
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Driver.OpenedInterface, &A);
  EFI_EVENT Event = nullptr;
  // An event without a notify function, to be polled with CheckEvent. It is registered after the
  // controller was made, so that install cannot be what signals it.
  ASSERT_EQ(BS->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  void *Registration = nullptr;
  ASSERT_EQ(BS->RegisterProtocolNotify(&kBusIo, Event, &Registration), EFI_SUCCESS);
  Log.clear();
  // &B is not the interface installed, so the call fails before it touches the driver: the log
  // compared below holds a single stop and start, that of the valid call after it.
  EXPECT_EQ(BS->ReinstallProtocolInterface(Controller, &kBusIo, &B, &A), EFI_NOT_FOUND);
  ASSERT_EQ(BS->ReinstallProtocolInterface(Controller, &kBusIo, &A, &B), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"drv.Stop(0)", "drv.Supported", "drv.Start"}));
  EXPECT_EQ(Driver.OpenedInterface, &B);
  EXPECT_EQ(BS->CheckEvent(Event), EFI_SUCCESS);
  void *Fresh = nullptr;
  // The reinstalled handle counts as news for the registration, and the lookup returns the
  // interface as it now is.
  EXPECT_EQ(BS->LocateProtocol(&kBusIo, Registration, &Fresh), EFI_SUCCESS);
  EXPECT_EQ(Fresh, &B);
  BS->CloseEvent(Event);
  BS->DisconnectController(Controller, nullptr, nullptr);
  Driver.Uninstall();
}

TEST_F(ProtocolsTest, ReinstallRefusedWhileTheOldInterfaceIsStillHeld) {
  // Reinstalling takes the old interface away as an uninstall would: whoever still holds it
  // after the drivers were asked to let go (an exclusive user, someone's child) keeps it there,
  // the stopped drivers start again, and nobody is told of a new interface.
  struct Case {
    const char *What;
    UINT32 Attributes;
    // Chooses the controller argument of the open: a fresh handle for BY_CHILD_CONTROLLER, which
    // needs one other than the opened handle, or null, which EXCLUSIVE accepts.
    bool OwnController;
  } Cases[] = {
      {"exclusive user", EFI_OPEN_PROTOCOL_EXCLUSIVE, false},
      {"child of another agent", EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, true},
  };
  for (const Case &C : Cases) {
    // A new controller for each row, so both rows start from interface &A; the row before ended
    // with &B on its own controller.
    EFI_HANDLE Controller = NewHandle(kBusIo, &A);
    EFI_HANDLE Holder = NewHandle();
    EFI_HANDLE HeldFor = C.OwnController ? NewHandle() : nullptr;
    void *Got = nullptr;
    ASSERT_EQ(BS->OpenProtocol(Controller, &kBusIo, &Got, Holder, HeldFor, C.Attributes),
              EFI_SUCCESS)
        << C.What;
    EFI_EVENT Event = nullptr;
    ASSERT_EQ(BS->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
    void *Registration = nullptr;
    // Registered once the controller exists, so a signal can come only from a reinstall and
    // CheckEvent tells whether one took effect.
    ASSERT_EQ(BS->RegisterProtocolNotify(&kBusIo, Event, &Registration), EFI_SUCCESS);
    EXPECT_EQ(BS->ReinstallProtocolInterface(Controller, &kBusIo, &A, &B), EFI_ACCESS_DENIED)
        << C.What;
    EXPECT_EQ(Db.InterfaceOf(Controller, kBusIo), &A) << C.What;
    EXPECT_EQ(BS->CheckEvent(Event), EFI_NOT_READY) << C.What;
    EXPECT_EQ(BS->CloseProtocol(Controller, &kBusIo, Holder, HeldFor), EFI_SUCCESS) << C.What;
    // The same call succeeds as soon as the holder has closed, which shows that the open was the
    // reason for the refusal.
    EXPECT_EQ(BS->ReinstallProtocolInterface(Controller, &kBusIo, &A, &B), EFI_SUCCESS) << C.What;
    EXPECT_EQ(BS->CheckEvent(Event), EFI_SUCCESS) << C.What;
    BS->CloseEvent(Event);
  }

  // A driver that was stopped for the attempt is started again on the old interface.
  EFI_HANDLE Controller = NewHandle(kBusIo, &A);
  TestDriver Driver("drv", 0x10, &Log);
  Driver.Install();
  ASSERT_EQ(BS->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE Agent = NewHandle();
  EFI_HANDLE Child = NewHandle();
  void *Got = nullptr;
  ASSERT_EQ(BS->OpenProtocol(Controller, &kBusIo, &Got, Agent, Child,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  Log.clear();
  EXPECT_EQ(BS->ReinstallProtocolInterface(Controller, &kBusIo, &A, &B), EFI_ACCESS_DENIED);
  ASSERT_GE(Log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(Log.begin(), Log.begin() + 3),
            (std::vector<std::string>{"drv.Stop(0)", "drv.Supported", "drv.Start"}));
  // The restarted driver opened the old interface again, so the swap to &B must not have happened,
  // not even for the time of the reconnect.
  EXPECT_EQ(Driver.OpenedInterface, &A);
  BS->CloseProtocol(Controller, &kBusIo, Agent, Child);
  BS->DisconnectController(Controller, nullptr, nullptr);
  Driver.Uninstall();
}

TEST_F(ProtocolsTest, ReinstallDropsThePlainOpensOfTheOldInterface) {
  // GET_PROTOCOL, TEST_PROTOCOL and HandleProtocol users do not hold an interface; what they
  // opened was the old one, so after a reinstall there is nothing of theirs left to close.
  EFI_HANDLE Controller = NewHandle(kBusIo, &A);
  EFI_HANDLE Agent = NewHandle();
  void *Got = nullptr;
  ASSERT_EQ(
      BS->OpenProtocol(Controller, &kBusIo, &Got, Agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
      EFI_SUCCESS);
  ASSERT_EQ(BS->OpenProtocol(Controller, &kBusIo, nullptr, Agent, Controller,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  ASSERT_EQ(BS->HandleProtocol(Controller, &kBusIo, &Got), EFI_SUCCESS);
  // Three separate entries, because the opens differ in attribute, agent or controller.
  // TEST_PROTOCOL is recorded although it returns no interface, and so is HandleProtocol although
  // its caller names no agent.
  ASSERT_EQ(Db.OpenInformation(Controller, kBusIo).size(), 3u);
  ASSERT_EQ(BS->ReinstallProtocolInterface(Controller, &kBusIo, &A, &B), EFI_SUCCESS);
  EXPECT_TRUE(Db.OpenInformation(Controller, kBusIo).empty());
  EXPECT_EQ(BS->CloseProtocol(Controller, &kBusIo, Agent, nullptr), EFI_NOT_FOUND);
}

// Each failing call contains pairs that would succeed alone, so the checks after it show whether
// these were undone.
TEST_F(ProtocolsTest, InstallMultipleIsAllOrNothing) {
  size_t Before = Db.Handles().size();
  EFI_HANDLE H = nullptr;
  // The third pair repeats kBusIo and fails. The first two must go again, the handle with them,
  // and H must return to null.
  EXPECT_EQ(
      BS->InstallMultipleProtocolInterfaces(&H, &kBusIo, &A, &kLeafIo, &B, &kBusIo, &B, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(H, nullptr);
  EXPECT_EQ(Db.Handles().size(), Before);
  // On an existing handle, what was there stays and only this call's protocols go.
  EFI_HANDLE Existing = NewHandle(kOtherIo);
  EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&Existing, &kBusIo, &A, &kOtherIo, &B, nullptr),
            EFI_INVALID_PARAMETER);
  // kBusIo would fit on the handle, but kOtherIo is already there. One protocol left means that
  // kBusIo was taken back and the original kOtherIo was not.
  EXPECT_EQ(Db.ProtocolsOn(Existing).size(), 1u);
  ASSERT_EQ(BS->InstallMultipleProtocolInterfaces(&H, &kBusIo, &A, &kLeafIo, &B, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Db.ProtocolsOn(H).size(), 2u);
  // Uninstalling is all or nothing as well.
  EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(H, &kBusIo, &A, &kLeafIo, &A, nullptr),
            EFI_INVALID_PARAMETER);
  // kBusIo matched and kLeafIo did not, since it was installed with &B, so kBusIo must still be
  // there with its old interface. A mismatch is EFI_INVALID_PARAMETER here, where the single
  // uninstall says EFI_NOT_FOUND.
  EXPECT_EQ(Db.InterfaceOf(H, kBusIo), &A);
  EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(H, &kBusIo, &A, &kLeafIo, &B, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(Db.IsHandle(H));
}

TEST_F(ProtocolsTest, UninstallMultipleThatFailsKeepsTheHandleItWasGiven) {
  // Naming every protocol of the handle and one more: the handle must not go away with the
  // protocols that were removed before the failure and come back as another one.
  struct Case {
    const char *What;
    // The third pair, which makes the call fail. The first two pairs alone would empty the handle,
    // so the failure comes at the point where the handle is easiest to lose.
    const EFI_GUID *Extra;
    void *ExtraInterface;
  } Cases[] = {
      {"a protocol the handle lacks", &kOtherIo, &A},
      {"a protocol named twice", &kBusIo, &A},
  };
  for (const Case &C : Cases) {
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(BS->InstallMultipleProtocolInterfaces(&H, &kBusIo, &A, &kLeafIo, &B, nullptr),
              EFI_SUCCESS);
    // Includes H, so an equal count afterwards, together with IsHandle(H), rules out a replacement
    // handle beside or instead of the old one.
    size_t Before = Db.Handles().size();
    EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(H, &kBusIo, &A, &kLeafIo, &B, C.Extra,
                                                      C.ExtraInterface, nullptr),
              EFI_INVALID_PARAMETER)
        << C.What;
    EXPECT_TRUE(Db.IsHandle(H)) << C.What;
    EXPECT_EQ(Db.InterfaceOf(H, kBusIo), &A) << C.What;
    EXPECT_EQ(Db.InterfaceOf(H, kLeafIo), &B) << C.What;
    EXPECT_EQ(Db.Handles().size(), Before) << C.What;
    // Works only if both protocols are back with their interfaces, and it clears the handle away
    // before the next row.
    EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(H, &kBusIo, &A, &kLeafIo, &B, nullptr),
              EFI_SUCCESS)
        << C.What;
  }
}

TEST_F(ProtocolsTest, InstallMultipleRefusesASecondHandleForOneDevicePath) {
  Path First({1, 2});
  // Same nodes as First but a separate object, so the refusal has to come from comparing the
  // paths' contents and not their addresses.
  Path Same({1, 2});
  Path Longer({1, 2, 3});
  EFI_HANDLE H1 = nullptr;
  ASSERT_EQ(
      BS->InstallMultipleProtocolInterfaces(&H1, &kEfiDevicePathProtocolGuid, First.Get(), nullptr),
      EFI_SUCCESS);
  EFI_HANDLE H2 = nullptr;
  EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&H2, &kBusIo, &A, &kEfiDevicePathProtocolGuid,
                                                  Same.Get(), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(H2, nullptr);
  // kBusIo stands before the device path in the refused call, so it must not be left on any
  // handle.
  EXPECT_TRUE(Db.HandlesWith(kBusIo).empty());
  EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&H2, &kEfiDevicePathProtocolGuid, Longer.Get(),
                                                  nullptr),
            EFI_SUCCESS);
}

// The size goes in as the buffer's capacity in bytes and comes out as the bytes needed or used,
// which is why it is set again before each call.
TEST_F(ProtocolsTest, LocateHandleSearchesAndSizes) {
  EFI_HANDLE H1 = NewHandle(kBusIo);
  EFI_HANDLE H2 = NewHandle(kLeafIo);
  EFI_HANDLE H3 = NewHandle(kBusIo);
  EFI_HANDLE Buffer[8];
  UINTN Size = 0;
  EXPECT_EQ(BS->LocateHandle(ByProtocol, &kBusIo, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // kBusIo is on H1 and H3 but not on H2, so two handles are needed. The required size is reported
  // even without a buffer.
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  Size = sizeof(EFI_HANDLE);
  EXPECT_EQ(BS->LocateHandle(ByProtocol, &kBusIo, nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  Size = sizeof(Buffer);
  ASSERT_EQ(BS->LocateHandle(ByProtocol, &kBusIo, nullptr, &Size, Buffer), EFI_SUCCESS);
  // The size shrinks from the buffer's eight handles to the two that were written.
  ASSERT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(Buffer[0], H1);
  EXPECT_EQ(Buffer[1], H3);
  Size = sizeof(Buffer);
  EXPECT_EQ(BS->LocateHandle(ByProtocol, &kEfiDevicePathProtocolGuid, nullptr, &Size, Buffer),
            EFI_NOT_FOUND);
  // All handles: the firmware's own ones too, ours last in creation order.
  std::vector<EFI_HANDLE> All(Db.Handles().size() + 1);
  // One slot more than there are handles, so that the size coming back shows the real count and
  // not just the capacity passed in.
  Size = All.size() * sizeof(EFI_HANDLE);
  ASSERT_EQ(BS->LocateHandle(AllHandles, nullptr, nullptr, &Size, All.data()), EFI_SUCCESS);
  ASSERT_EQ(Size / sizeof(EFI_HANDLE), Db.Handles().size());
  size_t N = Size / sizeof(EFI_HANDLE);
  EXPECT_EQ(All[N - 3], H1);
  EXPECT_EQ(All[N - 2], H2);
  EXPECT_EQ(All[N - 1], H3);

  struct Case {
    const char *What;
    UINT32 Type;
    const EFI_GUID *Protocol;
    // The two flags say whether the call gets a real pointer or null; Type is a plain integer so
    // that 9 can be passed as a search type.
    bool SizePointer;
    bool Buffer;
  } Bad[] = {
      {"no size", ByProtocol, &kBusIo, false, true},
      {"size large enough but no buffer", ByProtocol, &kBusIo, true, false},
      {"by protocol without one", ByProtocol, nullptr, true, true},
      {"by registration without a key", ByRegisterNotify, nullptr, true, true},
      {"unknown search type", 9, nullptr, true, true},
  };
  for (const Case &C : Bad) {
    Size = sizeof(Buffer);
    EXPECT_EQ(BS->LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(C.Type),
                               C.Protocol ? C.Protocol : nullptr, nullptr,
                               C.SizePointer ? &Size : nullptr, C.Buffer ? Buffer : nullptr),
              EFI_INVALID_PARAMETER)
        << C.What;
  }

  UINTN Count = 0;
  EFI_HANDLE *Pool = nullptr;
  ASSERT_EQ(BS->LocateHandleBuffer(ByProtocol, &kBusIo, nullptr, &Count, &Pool), EFI_SUCCESS);
  // LocateHandleBuffer counts handles, not bytes, and allocates the array itself.
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Pool[1], H3);
  EXPECT_EQ(BS->FreePool(Pool), EFI_SUCCESS);
  Model.Memory().FailNthAllocationFromNow(1);
  EXPECT_EQ(BS->LocateHandleBuffer(ByProtocol, &kBusIo, nullptr, &Count, &Pool),
            EFI_OUT_OF_RESOURCES);
  // Pool still held the address freed above, so null here means the failing call overwrote it and
  // a caller cannot free the old buffer twice.
  EXPECT_EQ(Pool, nullptr);
  EXPECT_EQ(BS->LocateHandleBuffer(ByProtocol, &kEfiDevicePathProtocolGuid, nullptr, &Count, &Pool),
            EFI_NOT_FOUND);
}

TEST_F(ProtocolsTest, LocateHandleJudgesAMissingBufferByWhatTheSearchFound) {
  // A missing buffer is wrong only when the size says the result would fit in it; a missing
  // size only when there is a result to size.
  NewHandle(kBusIo);
  // Two matching handles make the needed size 2 * sizeof(EFI_HANDLE), the border between the first
  // two rows: room for one handle is too small, while room for two makes the missing buffer an
  // error.
  NewHandle(kBusIo);
  struct Case {
    const char *What;
    const EFI_GUID *Protocol;
    bool SizePointer;
    UINTN Size;
    EFI_STATUS Expected;
    // The size is updated when it was too small, but left as passed when nothing was found. In the
    // rows without a size pointer the local stays 0.
    UINTN SizeAfter;
  } Cases[] = {
      {"too small, no buffer", &kBusIo, true, sizeof(EFI_HANDLE), EFI_BUFFER_TOO_SMALL,
       2 * sizeof(EFI_HANDLE)},
      {"large enough, no buffer", &kBusIo, true, 2 * sizeof(EFI_HANDLE), EFI_INVALID_PARAMETER,
       2 * sizeof(EFI_HANDLE)},
      {"nothing found, no buffer", &kEfiDevicePathProtocolGuid, true, sizeof(EFI_HANDLE),
       EFI_NOT_FOUND, sizeof(EFI_HANDLE)},
      {"nothing found, no size", &kEfiDevicePathProtocolGuid, false, 0, EFI_NOT_FOUND, 0},
      {"found, no size", &kBusIo, false, 0, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &C : Cases) {
    UINTN Size = C.Size;
    EXPECT_EQ(
        BS->LocateHandle(ByProtocol, C.Protocol, nullptr, C.SizePointer ? &Size : nullptr, nullptr),
        C.Expected)
        << C.What;
    EXPECT_EQ(Size, C.SizeAfter) << C.What;
  }
}

// A registration works as a queue of handles that gained the protocol after it was made.
// LocateHandle and LocateProtocol both take from that queue, so a handle given out by one is not
// seen by the other.
TEST_F(ProtocolsTest, NotifyRegistrationHandsOutEachNewHandleOnce) {
  EFI_HANDLE Before = NewHandle(kBusIo);
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BS->CreateEvent(0, 0, nullptr, nullptr, &Event), EFI_SUCCESS);
  void *Registration = nullptr;
  ASSERT_EQ(BS->RegisterProtocolNotify(&kBusIo, Event, &Registration), EFI_SUCCESS);
  EXPECT_EQ(BS->CheckEvent(Event), EFI_NOT_READY) << "existing handles are not news";
  EFI_HANDLE New1 = NewHandle(kBusIo, &A);
  EFI_HANDLE New2 = NewHandle(kBusIo, &B);
  NewHandle(kLeafIo);
  EXPECT_EQ(BS->CheckEvent(Event), EFI_SUCCESS);
  EFI_HANDLE Got = nullptr;
  // Room for exactly one handle, and one is returned although two are waiting.
  UINTN Size = sizeof(Got);
  ASSERT_EQ(BS->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, New1);
  void *Interface = nullptr;
  ASSERT_EQ(BS->LocateProtocol(&kBusIo, Registration, &Interface), EFI_SUCCESS);
  // New1 has been taken already, so the lookup moves on to New2, whose interface is &B.
  EXPECT_EQ(Interface, &B);
  Size = sizeof(Got);
  // New1 and New2 have been handed out, and the kLeafIo handle never entered the queue, so nothing
  // is left.
  EXPECT_EQ(BS->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Got), EFI_NOT_FOUND);
  EXPECT_EQ(BS->LocateProtocol(&kBusIo, Registration, &Interface), EFI_NOT_FOUND);
  // Without a registration LocateProtocol gives the first interface installed.
  ASSERT_EQ(BS->LocateProtocol(&kBusIo, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, Db.InterfaceOf(Before, kBusIo));
  (void)New2;
  // Closing the event ends the registration.
  BS->CloseEvent(Event);
  Size = sizeof(Got);
  EXPECT_EQ(BS->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Got),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->RegisterProtocolNotify(&kBusIo, Event, &Registration), EFI_INVALID_PARAMETER);
}

// Context of the notify function below, which has no access to the fixture.
struct SeenAtNotify {
  EFI_BOOT_SERVICES *BS = nullptr;
  void *Registration = nullptr;
  // One element for each handle seen: how many protocols it carried at the moment of the
  // notification.
  std::vector<size_t> ProtocolCounts;
};

// Drains the registration, since one signal may stand for several new handles, and records each
// handle's protocol count at that time.
VOID EFIAPI CountProtocolsOfNewHandle(EFI_EVENT, VOID *Context) {
  auto *Seen = static_cast<SeenAtNotify *>(Context);
  EFI_HANDLE Handle = nullptr;
  UINTN Size = sizeof(Handle);
  while (Seen->BS->LocateHandle(ByRegisterNotify, nullptr, Seen->Registration, &Size, &Handle) ==
         EFI_SUCCESS) {
    // The model is reached through Current() because the context carries just the table and the
    // registration.
    Seen->ProtocolCounts.push_back(FirmwareModel::Current().Protocols().ProtocolsOn(Handle).size());
    Size = sizeof(Handle);
  }
}

TEST_F(ProtocolsTest, NotifyFunctionsRunOnceTheWholeInstallIsDone) {
  SeenAtNotify Seen;
  Seen.BS = BS;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(
      BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountProtocolsOfNewHandle, &Seen, &Event),
      EFI_SUCCESS);
  // Fills in the registration after the event was given &Seen. That is in time because the notify
  // function reads the context when it runs, and no kBusIo install happens before this line.
  ASSERT_EQ(BS->RegisterProtocolNotify(&kBusIo, Event, &Seen.Registration), EFI_SUCCESS);
  EFI_HANDLE H = nullptr;
  // The notify for the first protocol must not see a handle with only half its protocols.
  ASSERT_EQ(BS->InstallMultipleProtocolInterfaces(&H, &kBusIo, &A, &kLeafIo, &B, &kOtherIo, &Dummy,
                                                  nullptr),
            EFI_SUCCESS);
  // One element of value 3: a single handle, seen with kBusIo, kLeafIo and kOtherIo in place. Had
  // the notify run right after the first protocol, the element would be 1.
  EXPECT_EQ(Seen.ProtocolCounts, std::vector<size_t>{3});
  // Closed while Seen still exists, since the event holds a pointer to it.
  BS->CloseEvent(Event);
}

// The source matches a handle when that handle's whole path is a prefix of it, and the longest
// such prefix wins. For {1, 2, 4} both {1} and {1, 2} fit, so H12 is returned and {4} remains.
TEST_F(ProtocolsTest, LocateDevicePathFindsTheLongestMatch) {
  Path P1({1}), P12({1, 2}), P123({1, 2, 3}), P15({1, 5});
  EFI_HANDLE H1 = nullptr, H12 = nullptr, H123 = nullptr, H15 = nullptr;
  BS->InstallMultipleProtocolInterfaces(&H1, &kEfiDevicePathProtocolGuid, P1.Get(), &kBusIo, &A,
                                        nullptr);
  BS->InstallMultipleProtocolInterfaces(&H12, &kEfiDevicePathProtocolGuid, P12.Get(), &kLeafIo, &A,
                                        nullptr);
  BS->InstallMultipleProtocolInterfaces(&H123, &kEfiDevicePathProtocolGuid, P123.Get(), nullptr);
  BS->InstallMultipleProtocolInterfaces(&H15, &kEfiDevicePathProtocolGuid, P15.Get(), nullptr);
  struct Case {
    std::vector<UINT8> Source;
    const EFI_GUID *Protocol;
    EFI_HANDLE Expected;
    // The nodes after the matched prefix. For {1, 2, 3} searched by kBusIo only H1 qualifies, so
    // {2, 3} is left over; an exact match leaves nothing.
    std::vector<UINT8> Remaining;
  } Cases[] = {
      {{1, 2, 4}, &kEfiDevicePathProtocolGuid, H12, {4}},
      {{1, 2, 3, 7}, &kEfiDevicePathProtocolGuid, H123, {7}},
      {{1, 2, 3}, &kEfiDevicePathProtocolGuid, H123, {}},
      {{1, 5, 2}, &kEfiDevicePathProtocolGuid, H15, {2}},
      {{1, 9}, &kEfiDevicePathProtocolGuid, H1, {9}},
      // Only handles carrying the protocol asked for count.
      {{1, 2, 3}, &kBusIo, H1, {2, 3}},
      {{1, 2, 3}, &kLeafIo, H12, {3}},
      {{9}, &kEfiDevicePathProtocolGuid, nullptr, {}},
  };
  for (const Case &C : Cases) {
    Path Source(C.Source);
    // The service moves this pointer past the matched nodes, while Source keeps the start for
    // comparison.
    EFI_DEVICE_PATH_PROTOCOL *Walk = Source.Get();
    EFI_HANDLE Device = nullptr;
    EFI_STATUS Status = BS->LocateDevicePath(C.Protocol, &Walk, &Device);
    if (C.Expected == nullptr) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      // Without a match the pointer must not move, so a caller can go on using its path.
      EXPECT_EQ(Walk, Source.Get());
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Device, C.Expected);
    EXPECT_EQ(Path::Numbers(Walk), C.Remaining);
  }
  EFI_DEVICE_PATH_PROTOCOL *Null = nullptr;
  EFI_HANDLE Device = nullptr;
  EXPECT_EQ(BS->LocateDevicePath(&kEfiDevicePathProtocolGuid, &Null, &Device),
            EFI_INVALID_PARAMETER);
  // No place for the handle is wrong only when there is a handle to return; the path is then
  // left as it was.
  Path Unknown({9}), Known({1, 2});
  EFI_DEVICE_PATH_PROTOCOL *Walk = Unknown.Get();
  // Nothing matches {9}, so the missing device pointer is not held against the caller, much as
  // LocateHandle treats a missing size.
  EXPECT_EQ(BS->LocateDevicePath(&kEfiDevicePathProtocolGuid, &Walk, nullptr), EFI_NOT_FOUND);
  Walk = Known.Get();
  EXPECT_EQ(BS->LocateDevicePath(&kEfiDevicePathProtocolGuid, &Walk, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Walk, Known.Get());
  // A malformed source (a node shorter than its header) is refused, not walked.
  UINT8 Broken[] = {1, 1, 2, 0, 0x7f, 0xff, 4, 0};
  EFI_DEVICE_PATH_PROTOCOL *BrokenPath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Broken);
  EXPECT_EQ(BS->LocateDevicePath(&kEfiDevicePathProtocolGuid, &BrokenPath, &Device),
            EFI_INVALID_PARAMETER);
}

}  // namespace
