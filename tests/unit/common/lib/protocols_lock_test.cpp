// Protocol and configuration-table lookups, EFI_LOCK and TplGuard over a fake boot-services
// table: found and not found, the TPL raised and restored in the right order, a busy lock
// refused without touching the TPL.
#include <gtest/gtest.h>

#include "common/lib/lock.h"
#include "common/lib/protocols.h"
#include "fake_firmware.h"
#include "recording_host.h"

namespace {

// Checks the protocol and table lookups, the EFI_LOCK calls and TplGuard by comparing statuses,
// out pointers and the fake firmware's state. Each test builds its own FakeFirmware before calling
// the library, and the lock tests read back its current Tpl and the TplLog of raises and restores.
// The two GUIDs below differ in their last byte alone, so a lookup that compared less than the
// whole GUID would take one for the other. The misuse test adds a RecordingHost, whose dead loop
// returns, so that the code after a failed assertion can be observed.
const EFI_GUID kProtocol = EFI_GUID_INIT(0xAAAA0000, 0x1, 0x2, 1, 2, 3, 4, 5, 6, 7, 8);
const EFI_GUID kOther = EFI_GUID_INIT(0xAAAA0000, 0x1, 0x2, 1, 2, 3, 4, 5, 6, 7, 9);

TEST(LibProtocolsTest, LocateAndHandleProtocol) {
  FakeFirmware Firmware;
  int Interface = 0;
  int Handle = 0;
  Firmware.AddProtocol(&Handle, kProtocol, &Interface);

  int *Found = nullptr;
  EXPECT_EQ(LocateProtocolInterface(&kProtocol, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Interface);
  // Found still points at Interface from the hit above, so the null check that follows shows that
  // a miss clears the out pointer instead of leaving a stale one.
  EXPECT_EQ(LocateProtocolInterface(&kOther, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);

  EXPECT_EQ(HandleProtocolInterface(&Handle, &kProtocol, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Interface);
  int OtherHandle = 0;
  EXPECT_EQ(HandleProtocolInterface(&OtherHandle, &kProtocol, &Found), EFI_UNSUPPORTED);
  EXPECT_EQ(Found, nullptr);
  EXPECT_EQ(LocateProtocolInterface(nullptr, &Found), EFI_INVALID_PARAMETER);
}

TEST(LibProtocolsTest, ConfigurationTables) {
  FakeFirmware Firmware;
  int First = 1;
  int Second = 2;
  EFI_CONFIGURATION_TABLE Tables[] = {{kOther, &First}, {kProtocol, &Second}};
  int *Table = nullptr;
  // Asked before a table is attached to the system table, so the lookup has to cope with having
  // nothing to search.
  EXPECT_EQ(EfiGetSystemConfigurationTable(&kProtocol, &Table), EFI_NOT_FOUND);
  Firmware.SystemTable.ConfigurationTable = Tables;
  Firmware.SystemTable.NumberOfTableEntries = 2;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&kProtocol, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &Second);
  // kProtocol sits at index 1, so a count of 1 leaves just the kOther entry in view although the
  // array still holds both.
  Firmware.SystemTable.NumberOfTableEntries = 1;  // the count bounds the search
  EXPECT_EQ(EfiGetSystemConfigurationTable(&kProtocol, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
}

TEST(LibLockTest, AcquireRaisesReleaseRestores) {
  FakeFirmware Firmware;
  Firmware.Tpl = TPL_CALLBACK;
  EFI_LOCK Lock;
  EXPECT_EQ(EfiInitializeLock(&Lock, TPL_NOTIFY), &Lock);
  EXPECT_EQ(Lock.Lock, EfiLockReleased);
  EfiAcquireLock(&Lock);
  EXPECT_EQ(Lock.Lock, EfiLockAcquired);
  EXPECT_EQ(Firmware.Tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  EfiReleaseLock(&Lock);
  EXPECT_EQ(Lock.Lock, EfiLockReleased);
  EXPECT_EQ(Firmware.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK)) << "back to the owner's level";
  // 'R' entries carry the level raised to and 'r' entries the level restored, so the order of the
  // pairs is checked along with their values.
  EXPECT_EQ(Firmware.TplLog,
            (std::vector<std::pair<char, EFI_TPL>>{{'R', TPL_NOTIFY}, {'r', TPL_CALLBACK}}));
}

TEST(LibLockTest, BusyLockIsRefusedWithoutTouchingTheTpl) {
  FakeFirmware Firmware;
  static EFI_LOCK Lock = EFI_INITIALIZE_LOCK_VARIABLE(TPL_NOTIFY);
  EXPECT_EQ(EfiAcquireLockOrFail(&Lock), EFI_SUCCESS);
  // Taken after the first acquisition has logged its raise; an unchanged size then shows that the
  // refused attempt neither raised nor restored.
  UINTN Calls = Firmware.TplLog.size();
  EXPECT_EQ(EfiAcquireLockOrFail(&Lock), EFI_ACCESS_DENIED);
  EXPECT_EQ(Firmware.TplLog.size(), Calls);
  EfiReleaseLock(&Lock);
  EXPECT_EQ(Firmware.Tpl, static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(EfiAcquireLockOrFail(&Lock), EFI_SUCCESS);
  EfiReleaseLock(&Lock);
}

TEST(LibLockTest, GuardRestoresOnEveryExit) {
  FakeFirmware Firmware;
  // Work(true) leaves through the early return with one guard, which logs 2 entries. Work(false)
  // nests a second guard and logs 4, which gives the 6 checked at the end.
  auto Work = [&](bool EarlyReturn) -> int {
    TplGuard Guard(TPL_CALLBACK);
    EXPECT_EQ(Firmware.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    if (EarlyReturn) {
      return 1;
    }
    {
      // The inner block ends before the next TPL check, so Inner's destructor must already have
      // gone back to TPL_CALLBACK, the level it found, and not to the application level.
      TplGuard Inner(TPL_NOTIFY);
      EXPECT_EQ(Inner.PreviousTpl(), static_cast<EFI_TPL>(TPL_CALLBACK));
    }
    EXPECT_EQ(Firmware.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    return 2;
  };
  EXPECT_EQ(Work(true), 1);
  EXPECT_EQ(Firmware.Tpl, static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(Work(false), 2);
  EXPECT_EQ(Firmware.Tpl, static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(Firmware.TplLog.size(), 6u) << "each raise has exactly one restore";
}

TEST(LibLockTest, MisuseIsAnAssertionAndChangesNothing) {
  FakeFirmware Firmware;
  RecordingHost Host;  // assertions on, the assertion loop returns
  EFI_LOCK Lock;
  EfiInitializeLock(&Lock, TPL_NOTIFY);

  // Releasing a lock that is not held: reported, and the TPL is not restored to anything.
  EfiReleaseLock(&Lock);
  EXPECT_EQ(Host.DeadLoops, 1);
  EXPECT_NE(Host.Uart.find("Lock->Lock == EfiLockAcquired"), std::string::npos) << Host.Uart;
  EXPECT_TRUE(Firmware.TplLog.empty());
  EXPECT_EQ(Lock.Lock, EfiLockReleased);

  // Acquiring it twice: the second acquisition is reported.
  EfiAcquireLock(&Lock);
  // Still 1 from the bad release above: the first acquisition is legal and adds no assertion.
  EXPECT_EQ(Host.DeadLoops, 1);
  EfiAcquireLock(&Lock);
  EXPECT_EQ(Host.DeadLoops, 2);
  EXPECT_NE(Host.Uart.find("Lock->Lock == EfiLockReleased"), std::string::npos) << Host.Uart;
}

}  // namespace
