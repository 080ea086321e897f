// Variable wrappers over a fake runtime-services table: the two-call read with its buffer
// ownership, the not-found and out-of-memory paths leaving nothing allocated, a variable that
// grows between the size query and the read, and writes/deletes.
#include <gtest/gtest.h>

#include "common/lib/pool.h"
#include "common/lib/variables.h"
#include "fake_firmware.h"

namespace {

// Drives GetVariableAlloc and SetVariableData against a FakeFirmware that stores variables in
// memory and tracks live pool buffers. A successful read hands its buffer to the caller, who
// releases it with FreePool; a failed one must leave a null value and no live buffer. The fake can
// also refuse an allocation or enlarge a variable while it is being queried, which reaches the
// retry paths, and its call counters show whether a request got as far as the firmware.
const EFI_GUID kVendor =
    EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB);

TEST(LibVariablesTest, ReadsIntoAnAllocatedBuffer) {
  FakeFirmware Firmware;
  Firmware.SetVariable(u"Config", kVendor, EFI_VARIABLE_NON_VOLATILE | 2, {1, 2, 3, 4, 5});
  VOID *Value = nullptr;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  ASSERT_EQ(GetVariableAlloc(u"Config", &kVendor, &Value, &Size, &Attributes), EFI_SUCCESS);
  ASSERT_NE(Value, nullptr);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Attributes, EFI_VARIABLE_NON_VOLATILE | 2u);
  EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8 *>(Value), static_cast<UINT8 *>(Value) + 5),
            (std::vector<UINT8>{1, 2, 3, 4, 5}));
  // One live buffer is the value just returned, so the read kept no other allocation. It stays
  // live until the caller frees it.
  EXPECT_EQ(Firmware.LivePool.size(), 1u);
  FreePool(Value);

  // Size and attributes are optional.
  ASSERT_EQ(GetVariableAlloc(u"Config", &kVendor, &Value, nullptr, nullptr), EFI_SUCCESS);
  FreePool(Value);
  EXPECT_TRUE(Firmware.LivePool.empty());
}

TEST(LibVariablesTest, FailuresLeaveNothingAllocated) {
  FakeFirmware Firmware;
  Firmware.SetVariable(u"Config", kVendor, 7, std::vector<UINT8>(40, 9));
  // Value and Size start as junk, so the checks below prove that a failed read resets both outputs
  // instead of leaving them as they were.
  VOID *Value = reinterpret_cast<VOID *>(0x1);
  UINTN Size = 77;
  EXPECT_EQ(GetVariableAlloc(u"Missing", &kVendor, &Value, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Value, nullptr);
  EXPECT_EQ(Size, 0u);

  // From here the variable is found but its buffer cannot be allocated, so the failure comes after
  // the size query has succeeded.
  Firmware.FailAllocation = 0;
  EXPECT_EQ(GetVariableAlloc(u"Config", &kVendor, &Value, &Size, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Value, nullptr);
  EXPECT_TRUE(Firmware.LivePool.empty());

  EXPECT_EQ(GetVariableAlloc(nullptr, &kVendor, &Value, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableAlloc(u"Config", nullptr, &Value, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableAlloc(u"Config", &kVendor, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Firmware.Faults.empty());
}

TEST(LibVariablesTest, AVariableThatGrowsIsReadAgain) {
  FakeFirmware Firmware;
  Firmware.SetVariable(u"Config", kVendor, 7, std::vector<UINT8>(10, 1));
  // The variable starts at 10 bytes and gains 6 on each of two queries, so the read that succeeds
  // returns 10 + 6 + 6 = 22 bytes.
  Firmware.GrowOnQuery = 6;
  Firmware.GrowQueries = 2;  // the size query and the first read each see it grow
  VOID *Value = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(GetVariableAlloc(u"Config", &kVendor, &Value, &Size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Size, 22u);
  // Index 21 is the last of the 22 bytes. The original bytes are all 1, so 0x5A here can only come
  // from the part that was added.
  EXPECT_EQ(static_cast<UINT8 *>(Value)[21], 0x5A);
  FreePool(Value);
  EXPECT_TRUE(Firmware.LivePool.empty()) << "the buffers that were too small are freed";
}

TEST(LibVariablesTest, AVariableThatKeepsGrowingIsGivenUpOn) {
  FakeFirmware Firmware;
  Firmware.SetVariable(u"Config", kVendor, 7, std::vector<UINT8>(10, 1));
  Firmware.GrowOnQuery = 1;
  // Far more growth steps than the read is expected to make, so it has to end through its own
  // retry limit and not because the variable stops growing.
  Firmware.GrowQueries = 1000;
  VOID *Value = nullptr;
  EXPECT_EQ(GetVariableAlloc(u"Config", &kVendor, &Value, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Value, nullptr);
  EXPECT_TRUE(Firmware.LivePool.empty());
  // An upper bound instead of an exact count: the test requires that the retries end soon, without
  // fixing their number.
  EXPECT_LT(Firmware.GetCalls, 20u);
}

TEST(LibVariablesTest, WritesAndDeletes) {
  FakeFirmware Firmware;
  const UINT8 Data[] = {0xDE, 0xAD};
  EXPECT_EQ(SetVariableData(u"Config", &kVendor, 3, sizeof(Data), Data), EFI_SUCCESS);
  VOID *Value = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(GetVariableAlloc(u"Config", &kVendor, &Value, &Size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Size, 2u);
  EXPECT_EQ(static_cast<UINT8 *>(Value)[1], 0xAD);
  FreePool(Value);
  // A size of 0 with no data deletes the variable, as the next read confirms. Null data is refused
  // only when the size says there should be some, as in the call with size 4 below.
  EXPECT_EQ(SetVariableData(u"Config", &kVendor, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(GetVariableAlloc(u"Config", &kVendor, &Value, &Size, nullptr), EFI_NOT_FOUND);
  UINTN Calls = Firmware.SetCalls;
  EXPECT_EQ(SetVariableData(u"Config", &kVendor, 3, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Firmware.SetCalls, Calls) << "refused before reaching the firmware";
}

}  // namespace
