// IPv4 options: the validity check for both directions and the copy into fragment headers
// (copy flag, fillers, padding), as tables of option strings.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/wire/ipv4.h"
#include "ip4_fixture.h"
#include "netrune/ip4/options.h"

namespace {

// Checks Ip4OptionsValid and Ip4OptionsCopy against two tables of raw option bytes. Each validity
// case is judged once per direction, and each copy case goes through a size query, a buffer one
// byte short and a buffer with ample room. The tables hold the expected answers, so a new rule is
// covered by adding a row; the row's Name becomes the test's name and must be unique within its
// table.
struct ValidCase {
  const char *Name;
  std::vector<UINT8> Options;
  // Expected answer when the last argument is FALSE; Received is the one for TRUE.
  bool ToSend;
  bool Received;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValidCase.
void PrintTo(const ValidCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class OptionsValidTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(OptionsValidTest, JudgesBothDirections) {
  const ValidCase &C = GetParam();
  UINT32 Length = static_cast<UINT32>(C.Options.size());
  EXPECT_EQ(Ip4OptionsValid(C.Options.data(), Length, FALSE), C.ToSend ? TRUE : FALSE);
  EXPECT_EQ(Ip4OptionsValid(C.Options.data(), Length, TRUE), C.Received ? TRUE : FALSE);
}

// A route option is type, length, pointer and 4-byte slots, so length 7 means one slot and length
// 6 fits none. Pointer 4 names the first slot and 8 lies just past a single one: a source route
// must stand at 4 to be sent and at 8 to be accepted on receipt. Record route is valid halfway in
// both directions.
INSTANTIATE_TEST_SUITE_P(
    Strings, OptionsValidTest,
    ::testing::Values(ValidCase{"FillersAndEnd", {1, 1, 0, 0}, true, true},
                      ValidCase{"EndStopsTheWalk", {0, 0xFF, 0xFF}, true, true},
                      ValidCase{"LooseRouteStarted", {0x83, 7, 4, 1, 2, 3, 4, 0}, true, false},
                      ValidCase{"LooseRouteCompleted", {0x83, 7, 8, 1, 2, 3, 4, 0}, false, true},
                      ValidCase{"StrictRouteCompleted", {0x89, 7, 8, 1, 2, 3, 4, 0}, false, true},
                      ValidCase{
                          "RecordRouteHalfway", {7, 11, 8, 1, 2, 3, 4, 0, 0, 0, 0, 0}, true, true},
                      ValidCase{"RouteLengthNotSlots", {7, 6, 4, 0, 0, 0, 0, 0}, false, false},
                      ValidCase{"RoutePointerOdd", {7, 7, 5, 0, 0, 0, 0, 0}, false, false},
                      ValidCase{"RoutePointerPastTheEnd", {7, 7, 12, 0, 0, 0, 0, 0}, false, false},
                      ValidCase{"RouteLongerThanLeft", {7, 11, 4, 0, 0, 0, 0, 0}, false, false},
                      ValidCase{"LengthBelowTwo", {0x94, 1, 0, 0}, false, false},
                      ValidCase{"LengthPastTheEnd", {0x94, 6, 0, 0}, false, false},
                      ValidCase{"TypeWithoutLengthByte", {1, 1, 1, 0x94}, false, false},
                      ValidCase{"RouterAlert", {0x94, 4, 0, 0}, true, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct CopyCase {
  const char *Name;
  std::vector<UINT8> Options;
  bool First;
  // Empty when the fragment carries no options; otherwise padded with zeros to a multiple of four.
  std::vector<UINT8> Expected;
};
void PrintTo(const CopyCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class OptionsCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(OptionsCopyTest, CopiesWhatTheFragmentCarriesPadded) {
  const CopyCase &C = GetParam();
  UINT32 Length = static_cast<UINT32>(C.Options.size());
  UINT32 Needed = 0;
  EFI_STATUS Query = Ip4OptionsCopy(C.Options.data(), Length, C.First, nullptr, &Needed);
  EXPECT_EQ(Needed, C.Expected.size());
  // With nothing to copy, a room of 0 is enough, so even the query without a buffer succeeds.
  EXPECT_EQ(Query, C.Expected.empty() ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL);
  // Skipped for an empty result, where Needed - 1 would wrap around.
  if (!C.Expected.empty()) {
    UINT32 Small = Needed - 1;
    std::vector<UINT8> Buffer(40, 0xEE);
    EXPECT_EQ(Ip4OptionsCopy(C.Options.data(), Length, C.First, Buffer.data(), &Small),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Small, Needed);
  }
  // 40 bytes is the most an IPv4 header can hold: 60 less the fixed 20. The 0xEE fill exposes
  // padding that was counted but not written as zero.
  std::vector<UINT8> Buffer(40, 0xEE);
  UINT32 Room = 40;
  EXPECT_EQ(Ip4OptionsCopy(C.Options.data(), Length, C.First, Buffer.data(), &Room), EFI_SUCCESS);
  ASSERT_EQ(Room, C.Expected.size());
  Buffer.resize(Room);
  EXPECT_EQ(Buffer, C.Expected);
}

// The copy flag is the type's top bit: 0x94 has it, 7 does not. In LaterKeepsFillersAndPads the
// filler and the 4-byte option remain, 5 bytes, padded to 8.
INSTANTIATE_TEST_SUITE_P(
    Strings, OptionsCopyTest,
    ::testing::Values(CopyCase{"TwoFillersPadded", {1, 1, 0, 0}, true, {1, 1, 0, 0}},
                      CopyCase{"OnlyEnd", {0, 0, 0, 0}, true, {}},
                      CopyCase{"FirstTakesAll",
                               {0x94, 4, 0, 0, 7, 7, 4, 0, 0, 0, 0, 0},
                               true,
                               {0x94, 4, 0, 0, 7, 7, 4, 0, 0, 0, 0, 0}},
                      CopyCase{"LaterTakesCopyFlagged",
                               {0x94, 4, 0, 0, 7, 7, 4, 0, 0, 0, 0, 0},
                               false,
                               {0x94, 4, 0, 0}},
                      CopyCase{"LaterKeepsFillersAndPads",
                               {1, 7, 7, 4, 0, 0, 0, 0, 0x94, 4, 0, 0},
                               false,
                               {1, 0x94, 4, 0, 0, 0, 0, 0}},
                      CopyCase{"LaterWithNothingToCopy", {7, 7, 4, 0, 0, 0, 0, 0}, false, {}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
