// String routines: lengths and comparison, the bounded copy/concatenate limits (status, and that
// a refused call writes nothing), search, case, number conversion rules, and widening/narrowing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/lib/strings.h"

namespace {

// Exercises the wide and ASCII string routines through tables of inputs with the expected status,
// value and remaining text. Buffers are filled with this canary first, so a write past the stated
// capacity shows up as a changed cell. The copy tests also preload a short text, which has to
// survive a refused call. The number tables go through CheckNumbers, which runs each row through
// the wide and ASCII forms, with and without a status, and so holds them to the same rules.
constexpr CHAR16 kCanary = 0x7E7E;

// Makes EXPECT_EQ compare contents instead of addresses. Text must be terminated, which is why the
// tests place a terminated string in a buffer before reading it back.
std::u16string Wide(const CHAR16 *Text) {
  return std::u16string(Text);
}

TEST(LibStringsTest, LengthsSizesAndNull) {
  EXPECT_EQ(StrLen(u""), 0u);
  EXPECT_EQ(StrLen(u"abc"), 3u);
  // Sizes are in bytes and include the terminator: (3 + 1) * 2 = 8 here, and 2 for the empty
  // string. A null pointer gives 0, so it can be told from an empty string by size but not by
  // length.
  EXPECT_EQ(StrSize(u"abc"), 8u);
  EXPECT_EQ(StrSize(u""), 2u);
  EXPECT_EQ(StrLen(nullptr), 0u);
  EXPECT_EQ(StrSize(nullptr), 0u);
  EXPECT_EQ(AsciiStrLen("abcd"), 4u);
  EXPECT_EQ(AsciiStrSize("abcd"), 5u);
  EXPECT_EQ(AsciiStrSize(nullptr), 0u);
  EXPECT_EQ(StrnLenS(u"abcdef", 4), 4u);
  EXPECT_EQ(StrnLenS(u"ab", 4), 2u);
  EXPECT_EQ(AsciiStrnLenS("abcdef", 0), 0u);
}

TEST(LibStringsTest, LengthStopsAtTheMaximumOnAnUnterminatedString) {
  // No terminator is stored, and the vector runs ten characters past the maximum, so a scan that
  // stops at the limit stays inside the allocation.
  std::vector<CHAR16> Long(MAX_STRING_LENGTH + 10, u'x');
  EXPECT_EQ(StrLen(Long.data()), MAX_STRING_LENGTH);
  std::vector<CHAR8> LongAscii(MAX_STRING_LENGTH + 10, 'x');
  EXPECT_EQ(AsciiStrLen(LongAscii.data()), MAX_STRING_LENGTH);
}

TEST(LibStringsTest, ComparisonSignAndPrefixLimit) {
  struct CASE {
    const char *A;
    const char *B;
    UINTN N;  // 0: unbounded comparison
    int Sign;
  };
  // The limited rows show where N takes effect: "abcX" and "abcY" are equal over 3 characters and
  // differ at the 4th, while "ab" and "abc" are equal for N = 2 because the comparison ends before
  // the shorter string does.
  const CASE Cases[] =
      {
          {"abc", "abc", 0, 0},   {"abc", "abd", 0, -1},   {"abd", "abc", 0, 1},
          {"ab", "abc", 0, -1},   {"abc", "ab", 0, 1},     {"", "", 0, 0},
          {"abcX", "abcY", 3, 0}, {"abcX", "abcY", 4, -1}, {"ab", "abc", 2, 0},
          {"a", "b", 0, -1},      {"\xC0", "a", 0, 1},  // bytes above 0x7F sort after ASCII
      };
  // Reduces a result to -1, 0 or 1, since the tests rely on the sign of a comparison and not on
  // its magnitude.
  auto Sign = [](INTN Value) { return Value < 0 ? -1 : (Value > 0 ? 1 : 0); };
  for (const CASE &Case : Cases) {
    std::u16string A, B;
    // The cast to UINT8 matters where char is signed: "\xC0" must widen to 0x00C0, whereas a
    // direct conversion would sign-extend it to 0xFFC0 and the wide comparison would no longer
    // test the same character.
    for (const char *P = Case.A; *P; P++)
      A.push_back((UINT8)*P);
    for (const char *P = Case.B; *P; P++)
      B.push_back((UINT8)*P);
    if (Case.N == 0) {
      EXPECT_EQ(Sign(AsciiStrCmp(Case.A, Case.B)), Case.Sign) << Case.A << " vs " << Case.B;
      EXPECT_EQ(Sign(StrCmp(A.c_str(), B.c_str())), Case.Sign) << Case.A << " vs " << Case.B;
    } else {
      EXPECT_EQ(Sign(AsciiStrnCmp(Case.A, Case.B, Case.N)), Case.Sign) << Case.A << " n=" << Case.N;
      EXPECT_EQ(Sign(StrnCmp(A.c_str(), B.c_str(), Case.N)), Case.Sign)
          << Case.A << " n=" << Case.N;
    }
  }
  // With a limit of 0 no characters are compared, so even different strings count as equal.
  EXPECT_EQ(StrnCmp(u"abc", u"xyz", 0), 0);
}

// One bounded operation on a 6-character destination (with canaries behind it), its result and
// what the destination holds afterwards.
struct BOUNDED_CASE {
  const char *Name;
  const CHAR16 *Initial;  // destination contents before (StrCatS)
  const CHAR16 *Source;
  // Capacity in characters, terminator included: 6 has room for 5 characters of text.
  UINTN DestMax;
  UINTN Length;  // StrnCpyS only
  EFI_STATUS Expect;
  const CHAR16 *Result;  // what the destination reads afterwards
};

TEST(LibStringsTest, CopyLimits) {
  // With a capacity of 6, "abcde" needs 5 + 1 cells and fits, while "abcdef" needs 7 and is
  // refused. Rows that expect "keep" are refusals, where the text placed in the buffer beforehand
  // must still be there.
  const BOUNDED_CASE Cases[] = {
      {"fits", u"", u"abcde", 6, 0, EFI_SUCCESS, u"abcde"},
      {"empty source", u"", u"", 6, 0, EFI_SUCCESS, u""},
      {"one too long", u"", u"abcdef", 6, 0, EFI_BUFFER_TOO_SMALL, u"keep"},
      {"much too long", u"", u"abcdefghijkl", 6, 0, EFI_BUFFER_TOO_SMALL, u"keep"},
      {"capacity one", u"", u"", 1, 0, EFI_SUCCESS, u""},
      {"capacity one, one char", u"", u"a", 1, 0, EFI_BUFFER_TOO_SMALL, u"keep"},
      {"capacity zero", u"", u"", 0, 0, EFI_INVALID_PARAMETER, u"keep"},
      {"capacity above maximum", u"", u"a", MAX_STRING_LENGTH + 1, 0, EFI_INVALID_PARAMETER,
       u"keep"},
      {"null source", u"", nullptr, 6, 0, EFI_INVALID_PARAMETER, u"keep"},
  };
  for (const BOUNDED_CASE &Case : Cases) {
    CHAR16 Buffer[10];
    std::fill(std::begin(Buffer), std::end(Buffer), kCanary);
    // Five cells, so that the terminator after "keep" is copied too; without it, reading the
    // buffer back after a refused call would run on into the canaries.
    std::copy_n(u"keep", 5, Buffer);
    EFI_STATUS Status = StrCpyS(Buffer, Case.DestMax, Case.Source);
    EXPECT_EQ(Status, Case.Expect) << Case.Name;
    EXPECT_EQ(Wide(Buffer), Wide(Case.Result)) << Case.Name;
    // Cells 6 to 9 lie beyond the capacity of 6 used in the table, although they still belong to
    // the array.
    for (UINTN Index = 6; Index < 10; Index++) {
      EXPECT_EQ(Buffer[Index], kCanary) << Case.Name << ": wrote past the capacity";
    }
  }
  EXPECT_EQ(StrCpyS(nullptr, 6, u"a"), EFI_INVALID_PARAMETER);
}

TEST(LibStringsTest, CountedCopyLimits) {
  // What counts is the smaller of Length and the source length, plus the terminator. A count of 6
  // on an 8-character source needs 7 cells and is refused, but the largest UINTN with "abc" needs
  // only 4. That last row would also expose a check that computes Length + 1, which wraps to 0.
  const BOUNDED_CASE Cases[] = {
      {"prefix", u"", u"abcdefgh", 6, 3, EFI_SUCCESS, u"abc"},
      {"source shorter than count", u"", u"ab", 6, 5, EFI_SUCCESS, u"ab"},
      {"count fills exactly", u"", u"abcdefgh", 6, 5, EFI_SUCCESS, u"abcde"},
      {"count one too many", u"", u"abcdefgh", 6, 6, EFI_BUFFER_TOO_SMALL, u"keep"},
      {"count zero", u"", u"abc", 6, 0, EFI_SUCCESS, u""},
      {"huge count, short source", u"", u"abc", 6, ~(UINTN)0, EFI_SUCCESS, u"abc"},
  };
  for (const BOUNDED_CASE &Case : Cases) {
    CHAR16 Buffer[10];
    std::fill(std::begin(Buffer), std::end(Buffer), kCanary);
    std::copy_n(u"keep", 5, Buffer);
    EXPECT_EQ(StrnCpyS(Buffer, Case.DestMax, Case.Source, Case.Length), Case.Expect) << Case.Name;
    EXPECT_EQ(Wide(Buffer), Wide(Case.Result)) << Case.Name;
    EXPECT_EQ(Buffer[6], kCanary) << Case.Name;
  }
  // The ASCII form follows the same rules.
  CHAR8 Narrow[4] = {'k', 0, 'z', 'z'};
  // Two characters and the terminator fill the capacity of 3 exactly; asking for three characters
  // in the next call needs a fourth cell and leaves "ab" in place.
  EXPECT_EQ(AsciiStrnCpyS(Narrow, 3, "abcdef", 2), EFI_SUCCESS);
  EXPECT_STREQ(Narrow, "ab");
  EXPECT_EQ(AsciiStrnCpyS(Narrow, 3, "abcdef", 3), EFI_BUFFER_TOO_SMALL);
  EXPECT_STREQ(Narrow, "ab");
  EXPECT_EQ(AsciiStrCpyS(Narrow, 3, "xyz"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(AsciiStrCpyS(Narrow, 4, "xyz"), EFI_SUCCESS);
  EXPECT_STREQ(Narrow, "xyz");
}

TEST(LibStringsTest, ConcatenateLimits) {
  // The text already present counts against the capacity: 2 + 3 + 1 = 6 cells fit, 2 + 4 + 1 = 7
  // do not. After a refusal the destination must still read as its initial text, with no part of
  // the source appended.
  const BOUNDED_CASE Cases[] = {
      {"fits", u"ab", u"cde", 6, 0, EFI_SUCCESS, u"abcde"},
      {"onto empty", u"", u"abc", 6, 0, EFI_SUCCESS, u"abc"},
      {"nothing to add", u"abcde", u"", 6, 0, EFI_SUCCESS, u"abcde"},
      {"one too long", u"ab", u"cdef", 6, 0, EFI_BUFFER_TOO_SMALL, u"ab"},
      {"full destination", u"abcde", u"f", 6, 0, EFI_BUFFER_TOO_SMALL, u"abcde"},
      {"null source", u"ab", nullptr, 6, 0, EFI_INVALID_PARAMETER, u"ab"},
  };
  for (const BOUNDED_CASE &Case : Cases) {
    CHAR16 Buffer[10];
    std::fill(std::begin(Buffer), std::end(Buffer), kCanary);
    // Sets up the initial text with StrCpyS, so this test depends on the copy working; each
    // Initial string fits in 6 cells.
    StrCpyS(Buffer, 6, Case.Initial);
    EXPECT_EQ(StrCatS(Buffer, Case.DestMax, Case.Source), Case.Expect) << Case.Name;
    EXPECT_EQ(Wide(Buffer), Wide(Case.Result)) << Case.Name;
    EXPECT_EQ(Buffer[6], kCanary) << Case.Name;
  }
  // A destination without a terminator inside its capacity is refused, not extended.
  CHAR16 Unterminated[4] = {u'a', u'b', u'c', u'd'};
  // All four cells hold letters, so there is no end to append at within the capacity, and the
  // status is an invalid parameter instead of a buffer that is too small.
  EXPECT_EQ(StrCatS(Unterminated, 4, u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Unterminated[3], u'd');
  CHAR8 Narrow[6] = "ab";
  EXPECT_EQ(AsciiStrCatS(Narrow, 6, "cd"), EFI_SUCCESS);
  EXPECT_STREQ(Narrow, "abcd");
  // "abcd" and "ef" with a terminator need 7 cells, one more than the capacity.
  EXPECT_EQ(AsciiStrCatS(Narrow, 6, "ef"), EFI_BUFFER_TOO_SMALL);
  EXPECT_STREQ(Narrow, "abcd");
}

TEST(LibStringsTest, OverlappingCopiesAreRefused) {
  CHAR16 Buffer[12];
  StrCpyS(Buffer, 12, u"abcdef");
  // The source occupies cells 0 to 6, and the destination starts at cell 2, inside it. The next
  // two calls overlap the other way round, with the source lying within the destination's
  // capacity.
  EXPECT_EQ(StrCpyS(Buffer + 2, 8, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Buffer, 12, Buffer + 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCatS(Buffer, 12, Buffer + 3), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Wide(Buffer), u"abcdef");
  // Neighbouring but separate ranges are fine.
  EXPECT_EQ(StrCpyS(Buffer + 7, 5, Buffer + 4), EFI_SUCCESS);
  // The source "ef" and its terminator took up cells 4 to 6 and the destination begins at cell 7,
  // so the two ranges touch without sharing a cell.
  EXPECT_EQ(Wide(Buffer + 7), u"ef");
}

TEST(LibStringsTest, Search) {
  const CHAR16 *Text = u"one two two";
  // "two" occurs at offsets 4 and 8; the first occurrence is the one returned.
  EXPECT_EQ(StrStr(Text, u"two"), Text + 4);
  EXPECT_EQ(StrStr(Text, u"one"), Text);
  EXPECT_EQ(StrStr(Text, u"two two"), Text + 4);
  EXPECT_EQ(StrStr(Text, u"twox"), nullptr);
  // The match that starts at offset 6 agrees up to the end of Text and then needs more characters,
  // so the search has to stop at the terminator and not read past it.
  EXPECT_EQ(StrStr(Text, u"o two two!"), nullptr);
  // An empty search string matches at the very start, so Text itself comes back and not null.
  EXPECT_EQ(StrStr(Text, u""), Text);
  EXPECT_EQ(StrStr(u"", u"a"), nullptr);
  EXPECT_EQ(StrStr(nullptr, u"a"), nullptr);
}

TEST(LibStringsTest, UpperCaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(CharToUpper(u'a'), u'A');
  EXPECT_EQ(CharToUpper(u'z'), u'Z');
  EXPECT_EQ(CharToUpper(u'A'), u'A');
  // '{' directly follows 'z' and '`' directly precedes 'a', so these two catch a range check that
  // is off by one at either end.
  EXPECT_EQ(CharToUpper(u'{'), u'{');
  EXPECT_EQ(CharToUpper(u'`'), u'`');
  EXPECT_EQ(CharToUpper(u'\u00e9'), u'\u00e9');
  EXPECT_EQ(AsciiCharToUpper('q'), 'Q');
  EXPECT_EQ(AsciiCharToUpper('5'), '5');
}

// One input with the result expected from the wide and ASCII conversions alike.
struct NUMBER_CASE {
  const char *Text;
  UINTN Value;
  EFI_STATUS Status;
  UINTN Consumed;  // characters before EndPointer
};

// Runs each row through four conversions: wide and ASCII, each with and without a status. The
// forms without a status must return the same Value, so their callers see 0 when there are no
// digits and the largest UINTN on overflow. Hex selects the hexadecimal family.
void CheckNumbers(const NUMBER_CASE *Cases, UINTN Count, bool Hex) {
  for (UINTN Index = 0; Index < Count; Index++) {
    const NUMBER_CASE &Case = Cases[Index];
    std::u16string Text;
    for (const char *P = Case.Text; *P; P++)
      Text.push_back((UINT8)*P);

    // A value that appears in neither table, so a conversion that reports failure without storing
    // a result is caught by the check on Data.
    UINTN Data = 12345;
    CHAR16 *End = nullptr;
    EFI_STATUS Status = Hex ? StrHexToUintnS(Text.c_str(), &End, &Data)
                            : StrDecimalToUintnS(Text.c_str(), &End, &Data);
    EXPECT_EQ(Status, Case.Status) << '"' << Case.Text << '"';
    EXPECT_EQ(Data, Case.Value) << '"' << Case.Text << '"';
    // Compares an offset instead of a pointer. A row with no digits expects 0, which means End
    // must point back at the start of the text, before any blanks that were skipped.
    EXPECT_EQ(static_cast<UINTN>(End - Text.c_str()), Case.Consumed) << '"' << Case.Text << '"';
    EXPECT_EQ(Hex ? StrHexToUintn(Text.c_str()) : StrDecimalToUintn(Text.c_str()), Case.Value)
        << '"' << Case.Text << '"';

    CHAR8 *AsciiEnd = nullptr;
    UINTN AsciiData = 12345;
    EXPECT_EQ(Hex ? AsciiStrHexToUintnS(Case.Text, &AsciiEnd, &AsciiData)
                  : AsciiStrDecimalToUintnS(Case.Text, &AsciiEnd, &AsciiData),
              Case.Status)
        << '"' << Case.Text << '"';
    EXPECT_EQ(AsciiData, Case.Value) << '"' << Case.Text << '"';
    EXPECT_EQ(static_cast<UINTN>(AsciiEnd - Case.Text), Case.Consumed);
    EXPECT_EQ(Hex ? AsciiStrHexToUintn(Case.Text) : AsciiStrDecimalToUintn(Case.Text), Case.Value);
  }
}

TEST(LibStringsTest, DecimalConversion) {
  // Leading blanks count as consumed, so "  \\t17" gives 3 + 2 = 5. The largest 64-bit value is
  // accepted, and one more gives ~0 with EFI_UNSUPPORTED. Digits are still consumed after an
  // overflow: the row of 23 nines ends at the 'x'. Signs are not accepted, and "0x10" stops after
  // its 0.
  const NUMBER_CASE Cases[] = {
      {"0", 0, EFI_SUCCESS, 1},
      {"42", 42, EFI_SUCCESS, 2},
      {"  \t17", 17, EFI_SUCCESS, 5},
      {"0012", 12, EFI_SUCCESS, 4},
      {"12ab", 12, EFI_SUCCESS, 2},
      {"7 8", 7, EFI_SUCCESS, 1},
      {"18446744073709551615", 18446744073709551615ull, EFI_SUCCESS, 20},
      {"18446744073709551616", ~0ull, EFI_UNSUPPORTED, 20},
      {"99999999999999999999999x", ~0ull, EFI_UNSUPPORTED, 23},
      {"", 0, EFI_NOT_FOUND, 0},
      {"   ", 0, EFI_NOT_FOUND, 0},
      {"abc", 0, EFI_NOT_FOUND, 0},
      {"-5", 0, EFI_NOT_FOUND, 0},
      {"+5", 0, EFI_NOT_FOUND, 0},
      {"0x10", 0, EFI_SUCCESS, 1},
  };
  CheckNumbers(Cases, ARRAY_SIZE(Cases), false);
}

TEST(LibStringsTest, HexadecimalConversion) {
  // The prefix counts as consumed, so "0x1F" gives 4 and the overflowing row gives 2 + 17 = 19. It
  // is taken as a prefix only when a hexadecimal digit follows; otherwise the conversion ends
  // after the 0.
  const NUMBER_CASE Cases[] = {
      {"0", 0, EFI_SUCCESS, 1},
      {"1f", 0x1f, EFI_SUCCESS, 2},
      {"0x1F", 0x1f, EFI_SUCCESS, 4},
      {"0XaBcD", 0xabcd, EFI_SUCCESS, 6},
      {" 0x10z", 0x10, EFI_SUCCESS, 5},
      {"0x", 0, EFI_SUCCESS, 1},  // the 0 is the number, "x" follows it
      {"0xg", 0, EFI_SUCCESS, 1},
      {"x10", 0, EFI_NOT_FOUND, 0},
      {"FFFFFFFFFFFFFFFF", ~0ull, EFI_SUCCESS, 16},
      {"0x10000000000000000", ~0ull, EFI_UNSUPPORTED, 19},
      {"g", 0, EFI_NOT_FOUND, 0},
  };
  CheckNumbers(Cases, ARRAY_SIZE(Cases), true);
}

TEST(LibStringsTest, ConversionRefusesMissingArguments) {
  UINTN Data = 5;
  EXPECT_EQ(StrDecimalToUintnS(nullptr, nullptr, &Data), EFI_INVALID_PARAMETER);
  // Unlike text without digits, which stores 0, a null string leaves the caller's value alone.
  EXPECT_EQ(Data, 5u);
  EXPECT_EQ(StrHexToUintnS(u"1", nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The end pointer is optional, while the calls above show that the text and the result pointer
  // are required.
  EXPECT_EQ(StrDecimalToUintnS(u"31", nullptr, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, 31u);
  EXPECT_EQ(StrDecimalToUintn(nullptr), 0u);
  EXPECT_EQ(AsciiStrHexToUintn(nullptr), 0u);
}

TEST(LibStringsTest, WideningAndNarrowing) {
  CHAR16 Wide16[6];
  std::fill(std::begin(Wide16), std::end(Wide16), kCanary);
  EXPECT_EQ(AsciiStrToUnicodeStrS("abc", Wide16, 4), EFI_SUCCESS);
  EXPECT_EQ(Wide(Wide16), u"abc");
  // Index 4 is the first cell past the capacity of 4 that was passed, although the array itself
  // has 6.
  EXPECT_EQ(Wide16[4], kCanary);
  EXPECT_EQ(AsciiStrToUnicodeStrS("abcd", Wide16, 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Wide(Wide16), u"abc");
  EXPECT_EQ(AsciiStrToUnicodeStrS("\xE9", Wide16, 4), EFI_SUCCESS);
  // A sign-extended byte would arrive here as 0xFFE9.
  EXPECT_EQ(Wide16[0], 0xE9) << "bytes widen as unsigned values";
  EXPECT_EQ(AsciiStrToUnicodeStrS(nullptr, Wide16, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrToUnicodeStrS("a", Wide16, 0), EFI_INVALID_PARAMETER);

  CHAR8 Narrow[6];
  std::fill(std::begin(Narrow), std::end(Narrow), 'Z');
  // Five letters and the terminator fill the six bytes exactly, so the same text with one more
  // character is refused next.
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"hello", Narrow, 6), EFI_SUCCESS);
  EXPECT_STREQ(Narrow, "hello");
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"hello!", Narrow, 6), EFI_BUFFER_TOO_SMALL);
  EXPECT_STREQ(Narrow, "hello");
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"h\u00e9", Narrow, 6), EFI_INVALID_PARAMETER)
      << "a character that ASCII cannot hold";
  EXPECT_STREQ(Narrow, "hello") << "nothing written on refusal";
}

}  // namespace
