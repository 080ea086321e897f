// WideValueToText: the public flags, widths and cuts as one table, and its caller errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/debug/debug_settings.h"
#include "common/lib/globals.h"
#include "common/print/print.h"
#include "tests/support/recording_access.h"

namespace {

// Runs each table row through WideValueToText into a buffer filled with '#', then compares the
// returned length, the text and the mark just past the allowed room. A second test passes flags
// and widths the function refuses, and checks through the recording access that each call returns
// 0, leaves the start of the buffer alone, logs an assertion and enters the dead loop once. Both
// loops refill the buffer for each row, so a mark overwritten by one row cannot affect the next.
struct ValueCase {
  UINTN Flags;
  INT64 Value;
  UINTN Width;
  const char16_t *Expected;
};

constexpr UINTN kHex = VALUE_TO_TEXT_HEX;
constexpr UINTN kZero = VALUE_TO_TEXT_ZERO_FILL;
constexpr UINTN kComma = VALUE_TO_TEXT_COMMA;
constexpr UINTN kLeft = VALUE_TO_TEXT_LEFT_ALIGN;

// A cut keeps the leading characters: 12345 at width 3 gives 123. Commas switch zero fill off, so
// 42 at width 5 stays 42. Hexadecimal shows the value's 64 bits unsigned, so -1 gives sixteen F
// digits.
const ValueCase kCases[] = {
    {kZero | kHex, 10, 2, u"0A"},  // the byte form of configuration headers
    {kZero | kHex, 0xAB, 2, u"AB"},
    {kZero | kHex, 0x1234, 2, u"12"},  // cut to the width
    {0, 0, 0, u"0"},
    {0, 42, 0, u"42"},
    {0, -42, 0, u"-42"},
    {0, 12345, 3, u"123"},
    {0, 42, 5, u"42"},  // a width alone does not pad
    {kZero, 42, 5, u"00042"},
    {kZero, -42, 5, u"-0042"},  // the sign takes one place of the width
    {kZero, 42, 0, u"42"},      // no width: no zero fill
    {kZero | kComma, 42, 5, u"42"},
    {kLeft, 42, 5, u"42"},
    {kComma, 1234567, 0, u"1,234,567"},
    {kComma, -1234, 0, u"-1,234"},
    {kComma, 999, 0, u"999"},
    {kComma, 1000, 0, u"1,000"},
    {kComma, 100000, 0, u"100,000"},
    {kComma, INT64_MIN, 0, u"-9,223,372,036,854,775,808"},
    {0, INT64_MIN, 0, u"-9223372036854775808"},
    {0, INT64_MAX, 0, u"9223372036854775807"},
    {kHex, 255, 0, u"FF"},
    {kHex, -1, 0, u"FFFFFFFFFFFFFFFF"},
    {kHex | kZero, 0x5, 37, u"0000000000000000000000000000000000005"},
};

TEST(PrintValueToText, FlagsWidthsAndCuts) {
  for (const ValueCase &Row : kCases) {
    SCOPED_TRACE("flags " + std::to_string(Row.Flags) + " value " + std::to_string(Row.Value) +
                 " width " + std::to_string(Row.Width));
    CHAR16 Buffer[PRINT_SCRATCH_CHARACTERS + 2];
    std::fill(std::begin(Buffer), std::end(Buffer), u'#');
    std::u16string Expected(Row.Expected);
    EXPECT_EQ(WideValueToText(Buffer, Row.Flags, Row.Value, Row.Width), Expected.size());
    EXPECT_EQ(std::u16string(Buffer), Expected);
    // Nothing is written past the width and its terminator.
    UINTN Room = Row.Width == 0 ? PRINT_SCRATCH_CHARACTERS : Row.Width + 1;
    // With width 5 the text may fill indexes 0 to 4 and the terminator index 5, so index 6 must
    // still hold the mark.
    EXPECT_EQ(Buffer[Room], u'#');
  }
}

class PrintValueToTextErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected log line carries this name in its brackets.
    gModuleName = "Netrune";
    DebugSettingsSet(nullptr);
  }
  test_support::RecordingAccess Access{DebugSettingsBoard()->UartBase};
};

TEST_F(PrintValueToTextErrors, CallerErrorsAssertAndWriteNothing) {
  struct Row {
    UINTN Flags;
    UINTN Width;
  };
  const Row Rows[] = {
      {0x02, 0},           // an unknown flag
      {0x100, 0},          // another
      {kComma | kHex, 0},  // separators in hexadecimal
      {0, PRINT_SCRATCH_CHARACTERS},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE("flags " + std::to_string(Case.Flags) + " width " + std::to_string(Case.Width));
    Access.Clear();
    // Compared as a difference, so the check holds whether or not Clear resets the count.
    unsigned LoopsBefore = Access.DeadLoopCalls();
    CHAR16 Buffer[PRINT_SCRATCH_CHARACTERS + 2];
    std::fill(std::begin(Buffer), std::end(Buffer), u'#');
    EXPECT_EQ(WideValueToText(Buffer, Case.Flags, 42, Case.Width), 0u);
    EXPECT_EQ(Buffer[0], u'#');
    // Searching backwards from position 0 can match only at the start of the log, which leaves the
    // source line number open.
    EXPECT_EQ(Access.SerialLog().rfind("ASSERT [Netrune] value_to_text.cpp(", 0), 0u)
        << Access.SerialLog();
    EXPECT_EQ(Access.DeadLoopCalls(), LoopsBefore + 1);
  }
}

}  // namespace
