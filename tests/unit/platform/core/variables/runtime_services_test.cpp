// The runtime services table of the model as a module calls it: the table itself, time from
// the virtual clock, variables surviving a model restart, the runtime-only view after
// ExitBootServices, the high monotonic count, and ResetSystem ending the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"
#include "platform/core/runtime_services.h"
#include "platform/core/variables.h"

namespace {

// The tests build a FirmwareModel and call through the function pointers of its runtime services
// table, so the table's wiring is checked along with the services behind it. State lives in the
// model: a test that needs a restart builds two models one after the other over one variable file.
// Leaving boot services takes a current memory map key, and the reset is made from an entry point
// run as an image, so that there is a run for it to end.
constexpr EFI_GUID kVendor =
    EFI_GUID_INIT(0x2f9a6c1e, 0x0b4d, 0x4e8a, 0x93, 0x17, 0x5c, 0x41, 0x8d, 0x02, 0xe6, 0x7b);

TEST(RuntimeServicesTest, TheTableIsWellFormed) {
  FirmwareModel Model;
  EFI_RUNTIME_SERVICES *Rt = Model.SystemTable()->RuntimeServices;
  ASSERT_NE(Rt, nullptr);
  EXPECT_EQ(Rt->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(Rt->Hdr.HeaderSize, sizeof(EFI_RUNTIME_SERVICES));
  EFI_RUNTIME_SERVICES Copy = *Rt;
  // The UEFI header checksum is computed with its own field set to zero, so it is recomputed over
  // a copy and the live table stays untouched.
  Copy.Hdr.CRC32 = 0;
  EXPECT_EQ(Rt->Hdr.CRC32, ModelCrc32(&Copy, sizeof(Copy)));
  // Every member is there (a module may call any of them).
  const void *const *Members = reinterpret_cast<const void *const *>(&Rt->GetTime);
  // From GetTime to QueryVariableInfo the table holds 14 consecutive function pointers, which lets
  // them be read as an array. A service added to the table needs a new count here.
  for (size_t I = 0; I < 14; ++I) {
    EXPECT_NE(Members[I], nullptr) << "member " << I;
  }
  BOOLEAN Enabled = 0;
  BOOLEAN Pending = 0;
  EFI_TIME T;
  // Services the model does not carry out must still be callable and say so by status.
  EXPECT_EQ(Rt->GetWakeupTime(&Enabled, &Pending, &T), EFI_UNSUPPORTED);
  EXPECT_EQ(Rt->SetVirtualAddressMap(0, 48, 1, nullptr), EFI_UNSUPPORTED);
}

TEST(RuntimeServicesTest, GetTimeFollowsTheVirtualClockAndSetTimeChecksItsArgument) {
  FirmwareModel Model;
  EFI_RUNTIME_SERVICES *Rt = Model.SystemTable()->RuntimeServices;
  EFI_TIME T;
  EFI_TIME_CAPABILITIES Caps;
  ASSERT_EQ(Rt->GetTime(&T, &Caps), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2025);
  EXPECT_EQ(T.Second, 0);
  EXPECT_NE(Caps.Resolution, 0u);
  EXPECT_EQ(Rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // 61250 ms is 1 minute, 1 second and 250 ms, hence minute 1, second 1 and 250000000 ns, counted
  // from a clock that started on a full minute.
  Model.AdvanceTimeMs(61250);
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Minute, 1);
  EXPECT_EQ(T.Second, 1);
  EXPECT_EQ(T.Nanosecond, 250000000u);

  // Copied from the time just read, so second 1 carries over; one more second on the clock then
  // gives the 2 expected below.
  EFI_TIME Set = T;
  Set.Year = 2030;
  Set.Month = 7;
  Set.Day = 4;
  ASSERT_EQ(Rt->SetTime(&Set), EFI_SUCCESS);
  Model.AdvanceTimeMs(1000);
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2030);
  EXPECT_EQ(T.Day, 4);
  EXPECT_EQ(T.Second, 2);
  EFI_TIME Bad = Set;
  // Day 30 is in range for other months, so refusing it takes a check against the length of
  // February.
  Bad.Month = 2;
  Bad.Day = 30;
  EXPECT_EQ(Rt->SetTime(&Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->SetTime(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2030) << "a refused SetTime changed nothing";

  UINT32 High1 = 0;
  UINT32 High2 = 0;
  ASSERT_EQ(Rt->GetNextHighMonotonicCount(&High1), EFI_SUCCESS);
  ASSERT_EQ(Rt->GetNextHighMonotonicCount(&High2), EFI_SUCCESS);
  // The starting value is left open; what counts is that a call moves the high half on by exactly
  // one.
  EXPECT_EQ(High2, High1 + 1);
  EXPECT_EQ(Rt->GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

TEST(RuntimeServicesTest, VariablesSurviveAModelRestart) {
  // The process id keeps test processes running at the same time off each other's file.
  std::string File =
      testing::TempDir() + "model_runtime_variables_" + std::to_string(getpid()) + ".bin";
  // A file left by an aborted run would be loaded by the first model.
  std::remove(File.c_str());
  ModelConfig Config;
  Config.VariableFile = File;
  const UINT32 NvBsRt =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  {
    // This scope destroys the first model before the second one is built, so what the second finds
    // can come only from the file.
    FirmwareModel Model(Config);
    EFI_RUNTIME_SERVICES *Rt = Model.SystemTable()->RuntimeServices;
    UINT8 Data[3] = {10, 20, 30};
    // The table's prototypes take non-const pointers, hence the local copy of the GUID and the
    // casts on the names.
    EFI_GUID Vendor = kVendor;
    ASSERT_EQ(Rt->SetVariable(const_cast<CHAR16 *>(u"Setting"), &Vendor, NvBsRt, 3, Data),
              EFI_SUCCESS);
    ASSERT_EQ(Rt->SetVariable(const_cast<CHAR16 *>(u"Scratch"), &Vendor,
                              EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, Data),
              EFI_SUCCESS);
  }
  {
    FirmwareModel Model(Config);
    EFI_RUNTIME_SERVICES *Rt = Model.SystemTable()->RuntimeServices;
    UINT8 Data[8] = {};
    UINTN Size = sizeof(Data);
    UINT32 Attributes = 0;
    EFI_GUID Vendor = kVendor;
    ASSERT_EQ(Rt->GetVariable(const_cast<CHAR16 *>(u"Setting"), &Vendor, &Attributes, &Size, Data),
              EFI_SUCCESS);
    EXPECT_EQ(Size, 3u);
    EXPECT_EQ(Data[2], 30);
    EXPECT_EQ(Attributes, NvBsRt);
    // Size is both input and output; the read above left it at 3, so it is set back to the full
    // buffer.
    Size = sizeof(Data);
    EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16 *>(u"Scratch"), &Vendor, nullptr, &Size, Data),
              EFI_NOT_FOUND)
        << "volatile variables die with the model";
    // Enumeration through the table.
    CHAR16 Name[32] = {0};
    // The zeroed name asks for the first variable. The call writes name and GUID back, and passing
    // both in again asks for the one after it.
    Size = sizeof(Name);
    ASSERT_EQ(Rt->GetNextVariableName(&Size, Name, &Vendor), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(Name), u"Setting");
    Size = sizeof(Name);
    EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &Vendor), EFI_NOT_FOUND);
    UINT64 Max = 0;
    UINT64 Remaining = 0;
    UINT64 MaxVariable = 0;
    ASSERT_EQ(Rt->QueryVariableInfo(NvBsRt, &Max, &Remaining, &MaxVariable), EFI_SUCCESS);
    // The stored variable takes up non-volatile space, so less than the maximum must be left.
    EXPECT_LT(Remaining, Max);
  }
  std::remove(File.c_str());
}

TEST(RuntimeServicesTest, AfterExitBootServicesOnlyRuntimeVariablesAreReachable) {
  FirmwareModel Model;
  EFI_RUNTIME_SERVICES *Rt = Model.SystemTable()->RuntimeServices;
  EFI_GUID Vendor = kVendor;
  UINT8 Byte = 1;
  ASSERT_EQ(Rt->SetVariable(const_cast<CHAR16 *>(u"BootOnly"), &Vendor,
                            EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Byte),
            EFI_SUCCESS);
  ASSERT_EQ(
      Rt->SetVariable(const_cast<CHAR16 *>(u"Both"), &Vendor,
                      EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &Byte),
      EFI_SUCCESS);
  EFI_HANDLE Image = Model.Images().CreateStaticImageHandle();
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_BOOT_SERVICES *Bs = Model.SystemTable()->BootServices;
  // With size 0 this call just reports how many bytes the map needs; the key that matters comes
  // from the next one.
  Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  std::vector<UINT8> Map(Size);
  ASSERT_EQ(Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key,
                             &DescriptorSize, &Version),
            EFI_SUCCESS);
  // The key must belong to the current memory map, so no model memory may be allocated or freed
  // between the two calls.
  ASSERT_EQ(Bs->ExitBootServices(Image, Key), EFI_SUCCESS);
  UINT8 Out = 0;
  Size = 1;
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16 *>(u"BootOnly"), &Vendor, nullptr, &Size, &Out),
            EFI_NOT_FOUND);
  Size = 1;
  EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16 *>(u"Both"), &Vendor, nullptr, &Size, &Out),
            EFI_SUCCESS);
  // Calling runtime services after the exit must not be recorded as a misuse of the model.
  EXPECT_TRUE(Model.RunFailures().empty()) << "runtime services stay callable";
}

// ---- ResetSystem ----

EFI_STATUS EFIAPI ResettingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  const char Reason[] = "shutdown requested";
  // sizeof counts the terminator, so 19 bytes are passed for the 18 characters of text.
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_ABORTED, sizeof(Reason),
                                            const_cast<char *>(Reason));
  return EFI_DEVICE_ERROR;  // never reached
}

TEST(RuntimeServicesTest, ResetSystemEndsTheRunWithItsReport) {
  FirmwareModel Model;
  // The entry's own return value is an error, so success here shows that the reset ended the run
  // and the return was not reached.
  EXPECT_EQ(Model.Images().RunStaticImage(ResettingEntry), EFI_SUCCESS);
  const HandOffReport *R = Model.LastHandOff();
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(R->Why, HandOffReport::Reason::SystemReset);
  EXPECT_EQ(R->ResetType, EfiResetShutdown);
  EXPECT_EQ(R->ResetStatus, EFI_ABORTED);
  EXPECT_FALSE(R->BootServicesExited);
  // Leaves out the last byte, the terminator sent along with the text.
  EXPECT_EQ(std::string(R->ResetData.begin(), R->ResetData.end() - 1), "shutdown requested");
}

}  // namespace
