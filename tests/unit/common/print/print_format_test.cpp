// The format language of PrintCore through its entries: one table of formats, arguments and
// results run through NarrowSPrint, WideSPrint and WideVSPrintLength, then the cut at the
// buffer's end, the character widths and the preconditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/debug/debug_settings.h"
#include "common/lib/globals.h"
#include "common/print/print.h"
#include "tests/support/recording_access.h"

namespace {

std::u16string Widen(const std::string &Text) {
  std::u16string Wide;
  for (unsigned char Character : Text) {
    Wide.push_back(static_cast<char16_t>(Character));
  }
  return Wide;
}

// Every output character of the table is ASCII; a wider one would not compare equal.
std::string Narrow(const std::u16string &Text) {
  std::string Result;
  for (char16_t Character : Text) {
    Result.push_back(Character < 0x80 ? static_cast<char>(Character) : '?');
  }
  return Result;
}

UINTN LengthOf(const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = WideVSPrintLength(Format, Marker);
  VA_END(Marker);
  return Count;
}

// What one format produced through each entry, for a buffer of Size bytes (narrow) or Size
// characters (wide).
struct Outcome {
  std::string NarrowText;
  UINTN NarrowCount;
  std::string WideText;
  UINTN WideCount;
  UINTN Length;
};

template <typename... Args>
Outcome PrintAll(const std::string &Format, size_t Size, Args... Arguments) {
  Outcome Result{};
  std::vector<CHAR8> NarrowBuffer(Size + 1, '#');
  Result.NarrowCount = NarrowSPrint(NarrowBuffer.data(), Size, Format.c_str(), Arguments...);
  Result.NarrowText.assign(NarrowBuffer.data());
  std::u16string WideFormat = Widen(Format);
  std::vector<CHAR16> WideBuffer(Size + 1, u'#');
  Result.WideCount =
      WideSPrint(WideBuffer.data(), Size * sizeof(CHAR16), WideFormat.c_str(), Arguments...);
  Result.WideText = Narrow(std::u16string(WideBuffer.data()));
  Result.Length = LengthOf(WideFormat.c_str(), Arguments...);
  return Result;
}

struct FormatCase {
  std::string Format;
  std::string Expected;
  std::function<Outcome(size_t Size)> Run;
};

template <typename... Args>
FormatCase Case(std::string Format, std::string Expected, Args... Arguments) {
  return {Format, Expected, [=](size_t Size) { return PrintAll(Format, Size, Arguments...); }};
}

const EFI_GUID kGuid = {
    0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};
const EFI_TIME kChristmasEve = {2016, 12, 24, 9, 5, 0, 0, 0, 0, 0, 0};
const EFI_TIME kEarly = {5, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0};

// A GUID stored at an odd address, as inside a packet.
struct UnalignedGuid {
  UINT8 Bytes[sizeof(EFI_GUID) + 1];
  UnalignedGuid() {
    Bytes[0] = 0;
    std::memcpy(&Bytes[1], &kGuid, sizeof(EFI_GUID));
  }
};
const UnalignedGuid kUnalignedGuid;

const INT32 kInt32Min = INT32_MIN;
const INT64 kInt64Min = INT64_MIN;

std::vector<FormatCase> Cases() {
  return {
      // Numbers: width, zero fill, alignment, sign, precision, separators.
      Case("%5d", "  -42", INT32{-42}),
      Case("%05d", "-0042", INT32{-42}),
      Case("%-5d", "-42  ", INT32{-42}),
      Case("%+d", "+5", INT32{5}),
      Case("% d", " 5", INT32{5}),
      Case("%+ d", "+5", INT32{5}),
      Case("% d", "-5", INT32{-5}),
      Case("%+05d", "+0042", INT32{42}),
      Case("%.4d", "0042", INT32{42}),
      Case("%08.3d", "     042", INT32{42}),
      Case("%6.4d", "  0042", INT32{42}),
      Case("%.0d", "", INT32{0}),
      Case("%.0x", "", INT32{0}),
      Case("%+.0d", "+", INT32{0}),
      Case("%d", "0", INT32{0}),
      Case("%,d", "1,234,567", INT32{1234567}),
      Case("%,d", "-1,234", INT32{-1234}),
      Case("%,d", "999", INT32{999}),
      Case("%,d", "1,000", INT32{1000}),
      Case("%,d", "0", INT32{0}),
      Case("%,08d", "   1,234", INT32{1234}),
      Case("%,.8d", "1,234", INT32{1234}),
      Case("%d", "-2147483648", kInt32Min),
      Case("%ld", "-9223372036854775808", kInt64Min),
      Case("%,ld", "-9,223,372,036,854,775,808", kInt64Min),
      Case("%Ld", "1099511627776", INT64{1} << 40),
      Case("%u", "4294967295", INT32{-1}),
      Case("%+u", "5", INT32{5}),
      Case("%lu", "18446744073709551615", INT64{-1}),
      Case("%x", "FF", INT32{255}),
      Case("%X", "FF", INT32{255}),
      Case("%04X", "00FF", INT32{255}),
      Case("%04x", "00FF", INT32{255}),
      Case("%-4X", "FF  ", INT32{255}),
      Case("%+x", "+FF", INT32{255}),
      Case("%,x", "12345", INT32{0x12345}),
      Case("%x", "FFFFFFFF", INT32{-1}),
      Case("%lx", "FFFFFFFFFFFFFFFF", INT64{-1}),
      Case("%lX", "123456789ABCDEF0", INT64{0x123456789ABCDEF0}),
      Case("%*d", "    42", UINTN{6}, INT32{42}),
      Case("%-*d|", "42    |", UINTN{6}, INT32{42}),
      Case("%.*d", "00042", UINTN{5}, INT32{42}),
      Case("%d %ld %d", "1 2 3", INT32{1}, INT64{2}, INT32{3}),
      // Pointers: hexadecimal on the whole word, the sign and fill flags of the format ignored.
      Case("%p", "1234ABCD", reinterpret_cast<const VOID *>(0x1234ABCD)),
      Case("%p", "FFFFFFFF00000001", reinterpret_cast<const VOID *>(0xFFFFFFFF00000001ull)),
      Case("%+ p", "1234", reinterpret_cast<const VOID *>(0x1234)),
      Case("%016p", "0000000000001234", reinterpret_cast<const VOID *>(0x1234)),
      // Strings and characters.
      Case("%5a", "   ab", "ab"),
      Case("%-5a|", "ab   |", "ab"),
      Case("%.1a", "a", "ab"),
      Case("%.5a", "   ab", "ab"),
      Case("%.*a", "abc", UINTN{3}, "abcdef"),
      Case("[%a]", "[]", ""),
      Case("%a", "<null string>", static_cast<const CHAR8 *>(nullptr)),
      Case("%s", "wide", u"wide"),
      Case("%S", "wide", u"wide"),
      Case("%.2s", "wi", u"wide"),
      Case("%6s", "  wide", u"wide"),
      Case("%s", "<null string>", static_cast<const CHAR16 *>(nullptr)),
      Case("%c", "Z", UINTN{'Z'}),
      Case("%3c", "  Z", UINTN{'Z'}),
      Case("[%c]", "[]", UINTN{0}),
      Case("%c", "A", UINTN{0x10041}),  // only the low 16 bits count
      // GUIDs, times, status codes.
      Case("%g", "9B942747-154E-4D29-A436-BF7100C8B53B", &kGuid),
      Case("%g", "9B942747-154E-4D29-A436-BF7100C8B53B",
           reinterpret_cast<const EFI_GUID *>(&kUnalignedGuid.Bytes[1])),
      Case("%.8g", "9B942747", &kGuid),
      Case("%g", "<null guid>", static_cast<const EFI_GUID *>(nullptr)),
      Case("%t", "12/24/2016  09:05", &kChristmasEve),
      Case("%t", "01/02/0005  03:04", &kEarly),
      Case("%t", "<null time>", static_cast<const EFI_TIME *>(nullptr)),
      Case("%r", "Success", EFI_SUCCESS),
      Case("%r", "Not Found", EFI_NOT_FOUND),
      Case("%r", "Load Error", EFI_LOAD_ERROR),
      Case("%r", "Reserved (29)", ENCODE_ERROR(29)),
      Case("%r", "Compromised Data", EFI_COMPROMISED_DATA),
      Case("%r", "Warning Stale Data", EFI_WARN_STALE_DATA),
      Case("%r", "00000022", ENCODE_ERROR(34)),
      Case("%r", "00000006", ENCODE_WARNING(6)),
      Case("%r", "00000000", ENCODE_ERROR(0)),
      Case("%r", "12345678", ENCODE_ERROR(0x12345678)),
      Case("%r", "00000001", EFI_STATUS{0x100000001ull}),  // not warning 1
      Case("%12r|", "   Not Found|", EFI_NOT_FOUND),
      // A format ending after the percent sign, and unknown conversion characters.
      Case("ab%", "ab"),
      // A format that ends inside a conversion prints nothing for it: no width of padding,
      // whatever flags, width or precision came before the end (a '*' still takes its word).
      Case("ab%5", "ab"),
      Case("ab%-5", "ab"),
      Case("ab%05", "ab"),
      Case("ab%.3", "ab"),
      Case("ab%5.3l", "ab"),
      Case("ab%*", "ab", UINTN{7}),
      Case("%12", ""),
      Case("%q", "q"),
      Case("%5q", "    q"),
      Case("%%", "%"),
      Case("100%%!", "100%!"),
      Case("%ld%", "7", INT64{7}),
      // Line ends, in plain text and after '%'.
      Case("a\nb", "a\r\nb"),
      Case("a\r\nb", "a\r\nb"),
      Case("a\n\rb", "a\r\nb"),
      Case("a\rb", "a\rb"),
      Case("a\n\nb", "a\r\n\r\nb"),
      Case("a\r\rb", "a\r\rb"),
      Case("a\n\r\n", "a\r\n\r\n"),
      Case("end\r", "end\r"),
      Case("%\n", "\r\n"),
      Case("%\r", "\r"),
      Case("%\r\n", "\r\n"),
  };
}

TEST(PrintFormat, EveryEntryPrintsTheTableResult) {
  for (const FormatCase &Row : Cases()) {
    SCOPED_TRACE("format \"" + Row.Format + "\"");
    Outcome Result = Row.Run(256);
    EXPECT_EQ(Result.NarrowText, Row.Expected);
    EXPECT_EQ(Result.NarrowCount, Row.Expected.size());
    EXPECT_EQ(Result.WideText, Row.Expected);
    EXPECT_EQ(Result.WideCount, Row.Expected.size());
    EXPECT_EQ(Result.Length, Row.Expected.size());
  }
}

// A buffer of n characters gets the first n - 1 characters of the full text and its terminator,
// whichever conversion the cut falls into.
TEST(PrintFormat, ShortBuffersHoldTheFrontOfTheText) {
  for (const FormatCase &Row : Cases()) {
    for (size_t Size = 1; Size <= Row.Expected.size(); Size++) {
      SCOPED_TRACE("format \"" + Row.Format + "\", size " + std::to_string(Size));
      Outcome Result = Row.Run(Size);
      std::string Front = Row.Expected.substr(0, Size - 1);
      EXPECT_EQ(Result.NarrowText, Front);
      EXPECT_EQ(Result.NarrowCount, Front.size());
      EXPECT_EQ(Result.WideText, Front);
      EXPECT_EQ(Result.WideCount, Front.size());
    }
  }
}

TEST(PrintFormat, BufferLimits) {
  // Ten bytes of UCS-2: four characters and the terminator; the rest stays untouched.
  CHAR16 Wide[8];
  std::fill(std::begin(Wide), std::end(Wide), u'#');
  EXPECT_EQ(WideSPrint(Wide, 10, u"abcdef"), 4u);
  EXPECT_EQ(std::u16string(Wide), u"abcd");
  EXPECT_EQ(Wide[5], u'#');

  // An odd byte size: the half character does not count.
  std::fill(std::begin(Wide), std::end(Wide), u'#');
  EXPECT_EQ(WideSPrint(Wide, 11, u"abcdef"), 4u);
  EXPECT_EQ(Wide[5], u'#');

  // Size 0 writes nothing at all, not even a terminator.
  std::fill(std::begin(Wide), std::end(Wide), u'#');
  EXPECT_EQ(WideSPrint(Wide, 0, u"abc"), 0u);
  EXPECT_EQ(Wide[0], u'#');
  CHAR8 Ascii[8];
  std::fill(std::begin(Ascii), std::end(Ascii), '#');
  EXPECT_EQ(NarrowSPrint(Ascii, 0, "abc"), 0u);
  EXPECT_EQ(Ascii[0], '#');
  // A wide buffer of one byte holds no character either.
  EXPECT_EQ(WideSPrint(Wide, 1, u"abc"), 0u);
  EXPECT_EQ(Wide[0], u'#');

  // Size 1: only the terminator.
  EXPECT_EQ(NarrowSPrint(Ascii, 1, "abc"), 0u);
  EXPECT_EQ(Ascii[0], '\0');
  EXPECT_EQ(Ascii[1], '#');

  // A null buffer of size 0 is no fault.
  EXPECT_EQ(NarrowSPrint(nullptr, 0, "abc"), 0u);
  EXPECT_EQ(WideSPrint(nullptr, 0, u"abc"), 0u);
}

TEST(PrintFormat, LengthCountsWhatPrintingWrites) {
  EXPECT_EQ(LengthOf(u"%2a", "abcde"), 5u);
  // Padding past any buffer size still counts, and nothing is written anywhere.
  EXPECT_EQ(LengthOf(u"%*d", UINTN{5000}, INT32{1}), 5000u);
  EXPECT_EQ(LengthOf(u""), 0u);
  // A huge width neither loops for ever nor overflows the count.
  EXPECT_GE(LengthOf(u"%*d%*d", ~UINTN{0}, INT32{1}, ~UINTN{0}, INT32{1}), UINTN{1} << 62);
  // Nor does the sign's place added to a precision as large as the word (from '*' or from a
  // digit run that saturates): zeros run to the buffer's end.
  EXPECT_GE(LengthOf(u"%+.*d", ~UINTN{0}, INT32{5}), UINTN{1} << 62);
  EXPECT_GE(LengthOf(u"%.*d", ~UINTN{0}, INT32{-5}), UINTN{1} << 62);
  CHAR8 Ascii[6];
  EXPECT_EQ(NarrowSPrint(Ascii, sizeof(Ascii), "%+.*d", ~UINTN{0}, INT32{5}), 5u);
  EXPECT_EQ(std::string(Ascii), "+0000");
  EXPECT_EQ(NarrowSPrint(Ascii, sizeof(Ascii), "% .99999999999999999999999d", INT32{5}), 5u);
  EXPECT_EQ(std::string(Ascii), " 0000");
}

// The widths of format, argument text and output meet: ASCII is zero-extended into UCS-2 and
// UCS-2 keeps its low byte in ASCII output.
TEST(PrintFormat, CharacterWidths) {
  CHAR8 Ascii[16];
  EXPECT_EQ(NarrowSPrint(Ascii, sizeof(Ascii), "%c%s", UINTN{0x0141}, u"\u0142b"), 3u);
  EXPECT_EQ(std::string(Ascii), "ABb");

  CHAR16 Wide[16];
  EXPECT_EQ(WideSPrint(Wide, sizeof(Wide), u"%a|\u0125%c", "\xE9", UINTN{0x0141}), 4u);
  EXPECT_EQ(std::u16string(Wide), u"\u00E9|\u0125\u0141");

  // A UCS-2 format character whose low byte is '%' is an ordinary character.
  EXPECT_EQ(WideSPrint(Wide, sizeof(Wide), u"\u0125d", INT32{1}), 2u);
  EXPECT_EQ(std::u16string(Wide), u"\u0125d");

  // The mixed modes of PrintCore: ASCII format into UCS-2 output and back.
  auto Core = [](VOID *Buffer, UINTN Size, UINT32 Mode, const VOID *Format, ...) {
    VA_LIST Marker;
    VA_START(Marker, Format);
    UINTN Count = PrintCore(Buffer, Size, Mode, Format, Marker);
    VA_END(Marker);
    return Count;
  };
  EXPECT_EQ(Core(Wide, 16, PRINT_MODE_OUTPUT_WIDE, "x=%d\n", INT32{7}), 5u);
  EXPECT_EQ(std::u16string(Wide), u"x=7\r\n");
  EXPECT_EQ(Core(Ascii, 16, PRINT_MODE_FORMAT_WIDE, u"y=%x", INT32{255}), 4u);
  EXPECT_EQ(std::string(Ascii), "y=FF");
}

// Preconditions are debug assertions: the line reaches the serial port, the loop is entered
// (the recording model returns from it) and the entry then writes nothing.
class PrintPreconditions : public ::testing::Test {
 protected:
  void SetUp() override {
    gModuleName = "Bootkite";
    DebugSettingsSet(nullptr);
  }
  void TearDown() override { DebugSettingsSet(nullptr); }
  test_support::RecordingAccess Access{DebugSettingsBoard()->UartBase};
};

TEST_F(PrintPreconditions, BadArgumentsAssertAndWriteNothing) {
  alignas(2) CHAR8 Storage[16];
  std::fill(std::begin(Storage), std::end(Storage), '#');
  CHAR16 *OddBuffer = reinterpret_cast<CHAR16 *>(&Storage[1]);
  alignas(2) static const CHAR8 OddFormatStorage[] = {'#', 'a', 0, 0, 0};
  const CHAR16 *OddFormat = reinterpret_cast<const CHAR16 *>(&OddFormatStorage[1]);
  CHAR8 Ascii[8] = "#######";
  CHAR16 Wide[8] = u"#######";

  struct Row {
    const char *Name;
    std::function<UINTN()> Call;
  };
  std::vector<Row> Rows = {
      {"odd wide buffer", [&] { return WideSPrint(OddBuffer, 8, u"abc"); }},
      {"odd wide format", [&] { return WideSPrint(Wide, sizeof(Wide), OddFormat); }},
      {"null wide format", [&] { return WideSPrint(Wide, sizeof(Wide), nullptr); }},
      {"null narrow format", [&] { return NarrowSPrint(Ascii, sizeof(Ascii), nullptr); }},
      {"null narrow buffer", [&] { return NarrowSPrint(nullptr, 8, "abc"); }},
      {"null wide buffer", [&] { return WideSPrint(nullptr, 8, u"abc"); }},
      {"null length format", [&] { return LengthOf(nullptr); }},
  };
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    Access.Clear();
    unsigned LoopsBefore = Access.DeadLoopCalls();
    EXPECT_EQ(Case.Call(), 0u);
    EXPECT_EQ(Access.SerialLog().rfind("ASSERT [Bootkite] print_entries.cpp(", 0), 0u)
        << Access.SerialLog();
    EXPECT_GT(Access.DeadLoopCalls(), LoopsBefore);
  }
  EXPECT_EQ(std::string(Storage, sizeof(Storage)), std::string(sizeof(Storage), '#'));
  EXPECT_EQ(std::string(Ascii), "#######");
  EXPECT_EQ(std::u16string(Wide), u"#######");
}

// Strings handed to the library stay below the firmware's maximum length: a longer argument or
// format is an assertion, and printing still stops at the buffer's end.
TEST_F(PrintPreconditions, OverlongStringsAssert) {
  std::string Huge(PRINT_MAX_STRING_LENGTH, 'a');
  CHAR8 Ascii[8];
  EXPECT_EQ(NarrowSPrint(Ascii, sizeof(Ascii), "%a", Huge.c_str()), 7u);
  EXPECT_EQ(std::string(Ascii), "aaaaaaa");
  EXPECT_EQ(Access.SerialLog().rfind("ASSERT [Bootkite] print_core.cpp(", 0), 0u)
      << Access.SerialLog();
  EXPECT_EQ(Access.DeadLoopCalls(), 1u);

  // A precision below the maximum bounds the scan: no assertion.
  Access.Clear();
  EXPECT_EQ(NarrowSPrint(Ascii, sizeof(Ascii), "%.3a", Huge.c_str()), 3u);
  EXPECT_EQ(Access.SerialLog(), "");

  // One character shorter is within the limit.
  Huge.pop_back();
  EXPECT_EQ(NarrowSPrint(Ascii, sizeof(Ascii), "%a", Huge.c_str()), 7u);
  EXPECT_EQ(NarrowSPrint(Ascii, sizeof(Ascii), Huge.c_str()), 7u);
  EXPECT_EQ(Access.DeadLoopCalls(), 1u);

  Huge.push_back('a');
  EXPECT_EQ(NarrowSPrint(Ascii, sizeof(Ascii), Huge.c_str()), 7u);
  EXPECT_EQ(Access.DeadLoopCalls(), 2u);
}

TEST_F(PrintPreconditions, GoodArgumentsAssertNothing) {
  CHAR16 Wide[8];
  EXPECT_EQ(WideSPrint(Wide, sizeof(Wide), u"%a", "ok"), 2u);
  EXPECT_EQ(Access.SerialLog(), "");
  EXPECT_EQ(Access.DeadLoopCalls(), 0u);
}

}  // namespace
