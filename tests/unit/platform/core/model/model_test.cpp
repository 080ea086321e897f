// The firmware model as a whole: the system and boot-services tables, configuration tables,
// ExitBootServices, the misc services, TPL rules and the console.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/lib/host/host_access.h"
#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"
#include "platform/core/memory.h"
#include "tests/support/leak_check.h"

namespace {

// Drives a complete firmware model through its UEFI system and boot-services tables, as a loader
// would, and uses the model's own methods to look at the result. The fixture builds the model
// first and takes the table pointers from it, and after each test it requires an empty leak
// report, so a test frees what it allocates or ends boot services. Misuse such as a call at too
// high a TPL, or after the exit, is recorded in a list of run failures that the tests read. Time
// moves only when a test or a service such as Stall advances it, so timeouts need no real waiting.
class ModelTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(Model.LeakReport(), ""); }
  // Returns the key that ExitBootServices would accept now. It goes stale with the next allocation
  // or free, so callers ask for it right at the exit call. The map buffer is on the host heap,
  // since taking it from the model's pool would itself change the key.
  UINTN CurrentMapKey() {
    UINTN Size = 0, Key = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    BS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
    std::vector<UINT8> Map(Size + 4 * DescriptorSize);
    Size = Map.size();
    EXPECT_EQ(BS->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key,
                               &DescriptorSize, &Version),
              EFI_SUCCESS);
    return Key;
  }

  // Must be declared before ST and BS: members are initialized in declaration order, and both
  // pointers are read out of the model.
  FirmwareModel Model;
  EFI_SYSTEM_TABLE *ST = Model.SystemTable();
  // A separate copy of the pointer, which still works after ExitBootServices has set the one in
  // the system table to null.
  EFI_BOOT_SERVICES *BS = ST->BootServices;
};

// Computes the checksum a table should carry. The CRC field lies within the bytes it covers and
// counts as zero, so the sum is taken over a copy with those 4 bytes cleared, and the live table
// is not touched.
template <typename T>
UINT32 HeaderCrc(const T &Table) {
  std::vector<UINT8> Copy(Table.Hdr.HeaderSize);
  std::memcpy(Copy.data(), &Table, Copy.size());
  std::memset(Copy.data() + OFFSET_OF(EFI_TABLE_HEADER, CRC32), 0, 4);
  return ModelCrc32(Copy.data(), Copy.size());
}

TEST_F(ModelTest, TablesCarryTheirSignaturesSizesAndChecksums) {
  EXPECT_EQ(ST->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(ST->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
  EXPECT_EQ(ST->Hdr.CRC32, HeaderCrc(*ST));
  EXPECT_EQ(BS->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(BS->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  EXPECT_EQ(BS->Hdr.CRC32, HeaderCrc(*BS));
  EXPECT_NE(ST->RuntimeServices, nullptr);
  EXPECT_NE(ST->FirmwareVendor, nullptr);
  EXPECT_NE(ST->ConOut, nullptr);
  EXPECT_NE(ST->ConIn, nullptr);
  // Every service slot is filled (the reserved one excepted).
  const void *const *Slots = reinterpret_cast<const void *const *>(
      reinterpret_cast<const UINT8 *>(BS) + sizeof(EFI_TABLE_HEADER));
  for (size_t I = 0; I < 44; I++) {
    // Turns the byte offset of the reserved field into a slot index: the header is subtracted,
    // then the rest is divided by the 8 bytes of a pointer.
    if (I != (OFFSET_OF(EFI_BOOT_SERVICES, Reserved) - sizeof(EFI_TABLE_HEADER)) / 8) {
      EXPECT_NE(Slots[I], nullptr) << "slot " << I;
    }
  }
}

TEST_F(ModelTest, ConfigurationTablesAddReplaceAndRemove) {
  EFI_GUID Guid = {0xabcdef01, 0x2345, 0x6789, {1, 2, 3, 4, 5, 6, 7, 8}};
  UINT64 First = 1, Second = 2;
  // Tables are already installed, so the counts below are relative to this one.
  UINTN Before = ST->NumberOfTableEntries;
  // The model's own tables are there from the start (device access for images among them).
  EXPECT_EQ(Model.FindConfigurationTable(kHostAccessTableGuid), &Model.Devices().Ops());
  // A null table means removal, and there is nothing under this GUID to remove yet.
  EXPECT_EQ(BS->InstallConfigurationTable(&Guid, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(BS->InstallConfigurationTable(&Guid, &First), EFI_SUCCESS);
  EXPECT_EQ(ST->NumberOfTableEntries, Before + 1);
  ASSERT_EQ(BS->InstallConfigurationTable(&Guid, &Second), EFI_SUCCESS);
  // Installing under a GUID already present replaces the pointer, so the count stays at one more
  // than before.
  EXPECT_EQ(ST->NumberOfTableEntries, Before + 1);
  const EFI_CONFIGURATION_TABLE &Last = ST->ConfigurationTable[ST->NumberOfTableEntries - 1];
  EXPECT_TRUE(GuidEqual(Last.VendorGuid, Guid));
  EXPECT_EQ(Last.VendorTable, &Second);
  // The entry count is part of the checksummed system table, so the checksum has to be renewed
  // with each change.
  EXPECT_EQ(ST->Hdr.CRC32, HeaderCrc(*ST));
  ASSERT_EQ(BS->InstallConfigurationTable(&Guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ST->NumberOfTableEntries, Before);
  EXPECT_EQ(Model.FindConfigurationTable(Guid), nullptr);
  EXPECT_EQ(BS->InstallConfigurationTable(nullptr, &First), EFI_INVALID_PARAMETER);
}

TEST_F(ModelTest, MiscServices) {
  UINT32 Crc = 0;
  char Check[] = "123456789";
  // The length of 9 leaves out the terminating zero. The expected result is the well-known check
  // value of CRC-32 for these nine digits.
  ASSERT_EQ(BS->CalculateCrc32(Check, 9, &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, 0xCBF43926u);
  EXPECT_EQ(BS->CalculateCrc32(Check, 0, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->CalculateCrc32(nullptr, 9, &Crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->CalculateCrc32(Check, 9, nullptr), EFI_INVALID_PARAMETER);

  char Overlap[] = "abcdef";
  // Source and target overlap: "abcd" moves one place up, giving "aabcdf". A simple forward byte
  // copy would read bytes it had just written and give "aaaaaf".
  BS->CopyMem(Overlap + 1, Overlap, 4);
  EXPECT_STREQ(Overlap, "aabcdf");
  // The size comes before the value, the other way round from memset.
  BS->SetMem(Overlap, 3, 'z');
  EXPECT_STREQ(Overlap, "zzzcdf");

  UINT64 A = 0, B = 0;
  ASSERT_EQ(BS->GetNextMonotonicCount(&A), EFI_SUCCESS);
  ASSERT_EQ(BS->GetNextMonotonicCount(&B), EFI_SUCCESS);
  EXPECT_GT(B, A);
  EXPECT_EQ(BS->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);

  EXPECT_EQ(BS->SetWatchdogTimer(300, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Model.WatchdogSeconds(), 300u);
  // It is the code 0x10 that is refused, not the zero timeout: a timeout of 0 with code 0 is how
  // the watchdog is disarmed.
  EXPECT_EQ(BS->SetWatchdogTimer(0, 0x10, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ModelTest, ServicesAboveTheirTplAreRunFailures) {
  EFI_TPL Old = BS->RaiseTPL(TPL_HIGH_LEVEL);
  void *Buffer = nullptr;
  BS->AllocatePool(EfiBootServicesData, 8, &Buffer);
  // Lowered before the checks and the FreePool below, which would otherwise run at the raised
  // level too and could add a second failure.
  BS->RestoreTPL(Old);
  ASSERT_EQ(Model.RunFailures().size(), 1u);
  EXPECT_NE(Model.RunFailures()[0].find("AllocatePool called at TPL 31"), std::string::npos);
  BS->FreePool(Buffer);
}

// Context must point to an int that outlives the event; each notification adds one to it.
VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) {
  ++*static_cast<int *>(Context);
}

TEST_F(ModelTest, ExitBootServicesChecksTheMapKeyAndSignalsItsGroup) {
  int ByType = 0, ByGroup = 0;
  EFI_EVENT E1 = nullptr, E2 = nullptr;
  // The two events reach the exit by different routes, one by its event type and one by its group
  // GUID. A successful exit has to notify both, once each.
  ASSERT_EQ(BS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, CountNotify, &ByType, &E1),
            EFI_SUCCESS);
  ASSERT_EQ(BS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &ByGroup,
                              &kEfiEventGroupExitBootServicesGuid, &E2),
            EFI_SUCCESS);
  UINTN Key = CurrentMapKey();
  // An allocation after the map was read makes the key stale.
  void *Buffer = nullptr;
  ASSERT_EQ(BS->AllocatePool(EfiLoaderData, 32, &Buffer), EFI_SUCCESS);
  EXPECT_EQ(BS->ExitBootServices(Model.FirmwareImageHandle(), Key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Model.BootServicesExited());
  // A refused exit must not have told anyone that boot services are ending.
  EXPECT_EQ(ByType + ByGroup, 0);
  UINT64 Dummy = 0;
  // The key is fresh here, so the refusal can only come from the handle, which is not one of the
  // model's.
  EXPECT_EQ(BS->ExitBootServices(&Dummy, CurrentMapKey()), EFI_INVALID_PARAMETER);

  ASSERT_EQ(BS->ExitBootServices(Model.FirmwareImageHandle(), CurrentMapKey()), EFI_SUCCESS);
  EXPECT_EQ(ByType, 1);
  EXPECT_EQ(ByGroup, 1);
  EXPECT_TRUE(Model.BootServicesExited());
  EXPECT_EQ(ST->BootServices, nullptr);
  EXPECT_EQ(ST->ConOut, nullptr);
  EXPECT_EQ(ST->ConIn, nullptr);
  // The exit cleared pointers inside the system table, so its checksum must have been computed
  // again.
  EXPECT_EQ(ST->Hdr.CRC32, HeaderCrc(*ST));
  EXPECT_TRUE(Model.RunFailures().empty());
  EXPECT_FALSE(Model.BootServicesCalledAfterExit());

  // Code that kept the table pointer and calls on is caught, and nothing happens.
  EXPECT_EQ(BS->AllocatePool(EfiLoaderData, 32, &Buffer), EFI_UNSUPPORTED);
  BS->Stall(10);
  EXPECT_TRUE(Model.BootServicesCalledAfterExit());
  // One entry for AllocatePool and one for Stall: each late call is recorded.
  ASSERT_EQ(Model.RunFailures().size(), 2u);
  EXPECT_NE(Model.RunFailures()[0].find("AllocatePool called after ExitBootServices"),
            std::string::npos);
  // Had the late Stall(10) been carried out, the clock would show 10 microseconds.
  EXPECT_EQ(Model.NowNs(), 0u);
  // What is allocated now belongs to the operating system: not a leak.
  EXPECT_EQ(Model.LeakReport(), "");
}

// Passed to the handler as its context. It carries the boot-services pointer the handler allocates
// through and counts how often the handler runs.
struct BeforeExitProbe {
  EFI_BOOT_SERVICES *BS = nullptr;
  int Calls = 0;
  void *Buffer = nullptr;
};

// A last-chance handler that takes memory (changing the map) the first time it runs.
VOID EFIAPI AllocateBeforeExit(EFI_EVENT, VOID *Context) {
  auto *Probe = static_cast<BeforeExitProbe *>(Context);
  // The post-increment makes only the first run allocate, while later runs are still counted.
  if (Probe->Calls++ == 0) {
    Probe->BS->AllocatePool(EfiRuntimeServicesData, 64, &Probe->Buffer);
  }
}

TEST_F(ModelTest, TheBeforeExitGroupIsSignalledOnceSoARetryCanSucceed) {
  BeforeExitProbe Probe;
  Probe.BS = BS;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AllocateBeforeExit, &Probe,
                              &kEfiEventGroupBeforeExitBootServicesGuid, &Event),
            EFI_SUCCESS);
  // The usual loader sequence: map, exit; on a stale key, map again and retry.
  EXPECT_EQ(BS->ExitBootServices(Model.FirmwareImageHandle(), CurrentMapKey()),
            EFI_INVALID_PARAMETER);
  // The key is read again here, so it includes the handler's allocation. Arguments are evaluated
  // before the call, which is why the first attempt had a key from before the handler ran.
  EXPECT_EQ(BS->ExitBootServices(Model.FirmwareImageHandle(), CurrentMapKey()), EFI_SUCCESS);
  // Shows that the retry did not signal the group again. A handler that allocated on every signal
  // would otherwise make each retry fail.
  EXPECT_EQ(Probe.Calls, 1);
}

TEST_F(ModelTest, ConsoleOutputKeepsATranscriptAndTracksTheCursor) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = ST->ConOut;
  ASSERT_EQ(Out->OutputString(Out, const_cast<CHAR16 *>(u"Caf\u00e9\r\nok")), EFI_SUCCESS);
  EXPECT_EQ(Model.Console().Transcript(), "Caf\xc3\xa9\r\nok");
  // The carriage return sets the column to 0 and the line feed moves to row 1; "ok" then advances
  // the column to 2.
  EXPECT_EQ(Out->Mode->CursorColumn, 2);
  EXPECT_EQ(Out->Mode->CursorRow, 1);
  ST->StdErr->OutputString(ST->StdErr, const_cast<CHAR16 *>(u"err"));
  // Error output has its own transcript, and the main one stays as it was.
  EXPECT_EQ(Model.Console().ErrorTranscript(), "err");
  EXPECT_EQ(Model.Console().Transcript(), "Caf\xc3\xa9\r\nok");
  UINTN Columns = 0, Rows = 0;
  ASSERT_EQ(Out->QueryMode(Out, 0, &Columns, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Columns, 80u);
  EXPECT_EQ(Rows, 25u);
  EXPECT_EQ(Out->QueryMode(Out, 1, &Columns, &Rows), EFI_UNSUPPORTED);
  // Positions count from 0, so column 79 and row 24 are the last cell of the 80 by 25 screen, and
  // column 80 is the first one outside.
  EXPECT_EQ(Out->SetCursorPosition(Out, 79, 24), EFI_SUCCESS);
  EXPECT_EQ(Out->SetCursorPosition(Out, 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_WHITE, EFI_BACKGROUND_BLACK)), EFI_SUCCESS);
  // A black background contributes zero bits, so the combined attribute equals the foreground
  // colour alone.
  EXPECT_EQ(Out->Mode->Attribute, EFI_WHITE);
  EXPECT_EQ(Out->OutputString(Out, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ModelTest, ConsoleInputHandsOutScriptedKeys) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = ST->ConIn;
  EFI_INPUT_KEY Key{};
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  EXPECT_EQ(BS->CheckEvent(In->WaitForKey), EFI_NOT_READY);
  // The line feed comes back from ReadKeyStroke as a carriage return, the character an Enter key
  // gives.
  Model.Console().QueueText(u"y\n");
  Model.Console().QueueKey({SCAN_ESC, 0});
  // Starts at a value that is not a valid index here, so the 0 checked below must have been
  // written by WaitForEvent.
  UINTN Index = 9;
  // Waiting only reports that a key is there; it does not take it, so the first read still returns
  // 'y'.
  ASSERT_EQ(BS->WaitForEvent(1, &In->WaitForKey, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.UnicodeChar, u'y');
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.ScanCode, SCAN_ESC);
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  EXPECT_EQ(In->ReadKeyStroke(In, nullptr), EFI_INVALID_PARAMETER);
  // The firmware's own event is not the caller's to close.
  EXPECT_EQ(BS->CloseEvent(In->WaitForKey), EFI_INVALID_PARAMETER);
  Model.ClearRunFailures();
}

TEST_F(ModelTest, AnExpiredWatchdogEndsTheRun) {
  ASSERT_EQ(BS->SetWatchdogTimer(5, 0, 0, nullptr), EFI_SUCCESS);
  // One millisecond short of the 5 seconds.
  Model.AdvanceTimeMs(4999);
  EXPECT_TRUE(Model.RunFailures().empty());
  // Re-arming starts the count again; disarming stops it.
  ASSERT_EQ(BS->SetWatchdogTimer(5, 0, 0, nullptr), EFI_SUCCESS);
  // 9998 ms have now passed since the first arming, so the watchdog would have fired by now if the
  // second call had not restarted it.
  Model.AdvanceTimeMs(4999);
  EXPECT_TRUE(Model.RunFailures().empty());
  ASSERT_EQ(BS->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  Model.AdvanceTimeMs(60000);
  EXPECT_TRUE(Model.RunFailures().empty());

  // An image that lets it expire (a loader stuck waiting) is cut short.
  auto Stuck = [](EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) -> EFI_STATUS {
    SystemTable->BootServices->SetWatchdogTimer(1, 0, 0, nullptr);
    // Stall counts in microseconds, so this is 3 seconds, well past the 1 second set just before.
    // The watchdog fires inside the call.
    SystemTable->BootServices->Stall(3000000);
    return EFI_SUCCESS;  // not reached
  };
  EXPECT_EQ(Model.Images().RunStaticImage(Stuck), EFI_ABORTED);
  ASSERT_EQ(Model.RunFailures().size(), 1u);
  EXPECT_NE(Model.RunFailures()[0].find("watchdog"), std::string::npos);
  // Cutting the image short must also bring the TPL back to application level, or later services
  // would be called at the wrong one.
  EXPECT_EQ(Model.Events().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST(ModelLifetimeDeathTest, OnlyOneModelAtATime) {
  FirmwareModel First;
  // The body runs in a child process that is expected to die with this message, so First is
  // unharmed in the parent.
  EXPECT_DEATH({ FirmwareModel Second; }, "a second model");
}

TEST(ModelLifetimeTest, CustomRamLayoutIsHonoured) {
  ModelConfig Config;
  // Away from the default and clear of the sanitizer's shadow memory.
  Config.RamBase = 0x20000000ull;
  Config.RamSize = 64ull << 20;
  FirmwareModel Model(Config);
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(Model.SystemTable()->BootServices->AllocatePages(AllocateAnyPages, EfiLoaderData, 1,
                                                             &Address),
            EFI_SUCCESS);
  // The range is 0x20000000 up to but not including 0x24000000, so the lower bound may be equal
  // and the upper may not.
  EXPECT_GE(Address, Config.RamBase);
  EXPECT_LT(Address, Config.RamBase + Config.RamSize);
  // Physical addresses are host addresses.
  *reinterpret_cast<volatile UINT32 *>(Address) = 0x5a5a5a5a;
  Model.SystemTable()->BootServices->FreePages(Address, 1);
}

}  // namespace
