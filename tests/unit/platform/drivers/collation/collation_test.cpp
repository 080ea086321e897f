// The platform's unicode collation: case-blind ordering, pattern matching, case conversion of
// Latin-1 text and FAT name conversion, each as a table of inputs and results. The protocol
// record is used directly; its functions need no boot services.
#include <gtest/gtest.h>

#include <string>

#include "platform/drivers/unicode_collation.h"

namespace {

// Runs tables of inputs through the collation record, which the tests reach through this accessor.
// Inputs are copied into mutable strings first, because the protocol takes non-const pointers and
// its case functions rewrite the text in place.
EFI_UNICODE_COLLATION2_PROTOCOL *Collation() {
  return UnicodeCollationProtocol();
}

// Reduces a comparison result to -1, 0 or 1, because only the sign of what StriColl returns has a
// meaning, not its size.
int Sign(INTN Value) {
  return Value < 0 ? -1 : (Value > 0 ? 1 : 0);
}

TEST(UnicodeCollation, StriCollOrdersWithoutCase) {
  struct Row {
    const char16_t *Left;
    const char16_t *Right;
    int Sign;
  };
  // Folding must come before comparing: by raw code units "ABD" would sort before "abc", since
  // 0x41 is below 0x61. Nor can it be a plain offset of 0x20, as ÷ (0xF7) and × (0xD7) are that
  // far apart without being a pair, while ÿ (0xFF) and Ÿ (0x178) are a pair and are not.
  const Row Rows[] = {
      {u"abc", u"ABC", 0},
      {u"Image", u"iMAGE", 0},
      {u"", u"", 0},
      {u"abc", u"abd", -1},
      {u"ABD", u"abc", 1},
      {u"ab", u"abc", -1},
      {u"abc", u"ab", 1},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0},  // é and É
      {u"\u00fe", u"\u00de", 0},                // þ and Þ
      {u"\u00f7", u"\u00d7", 1},                // ÷ and × are not a case pair
      {u"\u00ff", u"\u0178", 0},                // ÿ and Ÿ
      {u"[", u"{", -1},                         // punctuation is compared as it stands
      {u"-f", u"-F", 0},
  };
  for (const Row &R : Rows) {
    std::u16string Left = R.Left;
    std::u16string Right = R.Right;
    EXPECT_EQ(Sign(Collation()->StriColl(Collation(), Left.data(), Right.data())), R.Sign)
        << testing::PrintToString(Left) << " vs " << testing::PrintToString(Right);
  }
}

TEST(UnicodeCollation, MetaiMatchPatterns) {
  struct Row {
    const char16_t *String;
    const char16_t *Pattern;
    bool Match;
  };
  // A star has to be able to give up a first try: for "abcabd" against "*abd" the "ab" at 0 fails
  // on the "c", and the match is found at 3. A question mark takes exactly one character, so it
  // matches neither the empty string nor the missing sixth letter of "Image".
  const Row Rows[] = {
      {u"Image", u"image", true},
      {u"Image", u"imag", false},
      {u"Image", u"image?", false},
      {u"Image", u"*", true},
      {u"", u"*", true},
      {u"", u"", true},
      {u"", u"?", false},
      {u"fdt.dtb", u"*.DTB", true},
      {u"fdt.dtb.bak", u"*.dtb", false},
      {u"fdt.dtb.dtb", u"*.dtb", true},
      {u"ramdisk.img", u"r?m*.i*g", true},
      {u"abcabd", u"*abd", true},
      {u"abcab", u"*abd", false},
      {u"a", u"**a**", true},
      {u"fs3:", u"fs[0-9]:", true},
      {u"FS3:", u"fs[0-9]:", true},
      {u"fsx:", u"fs[0-9]:", false},
      {u"b", u"[abc]", true},
      {u"B", u"[abc]", true},
      {u"d", u"[abc]", false},
      {u"d", u"[abc", false},  // an unclosed set matches nothing
      {u"\u00c9cole", u"\u00e9*", true},
  };
  for (const Row &R : Rows) {
    std::u16string String = R.String;
    std::u16string Pattern = R.Pattern;
    EXPECT_EQ(Collation()->MetaiMatch(Collation(), String.data(), Pattern.data()) != FALSE, R.Match)
        << testing::PrintToString(String) << " against " << testing::PrintToString(Pattern);
  }
}

TEST(UnicodeCollation, CaseConversionCoversLatinOne) {
  struct Row {
    const char16_t *Mixed;
    const char16_t *Lower;
    const char16_t *Upper;
  };
  const Row Rows[] = {
      {u"Hello, World 09!", u"hello, world 09!", u"HELLO, WORLD 09!"},
      {u"\u00c0\u00e0\u00d6\u00f6\u00de\u00fe", u"\u00e0\u00e0\u00f6\u00f6\u00fe\u00fe",
       u"\u00c0\u00c0\u00d6\u00d6\u00de\u00de"},
      // × and ÷ stay, ß has no capital in Latin-1, ÿ pairs with Ÿ beyond it, µ stays.
      {u"\u00d7\u00f7\u00df\u00ff\u0178\u00b5", u"\u00d7\u00f7\u00df\u00ff\u00ff\u00b5",
       u"\u00d7\u00f7\u00df\u0178\u0178\u00b5"},
      {u"\u0100\u4e2d", u"\u0100\u4e2d", u"\u0100\u4e2d"},  // beyond Latin-1: unchanged
      {u"", u"", u""},
  };
  // Each direction starts from its own copy of Mixed, so the upper-case result does not depend on
  // what the lower-case call did.
  for (const Row &R : Rows) {
    std::u16string Lower = R.Mixed;
    Collation()->StrLwr(Collation(), Lower.data());
    EXPECT_EQ(Lower, R.Lower);
    std::u16string Upper = R.Mixed;
    Collation()->StrUpr(Collation(), Upper.data());
    EXPECT_EQ(Upper, R.Upper);
  }
}

TEST(UnicodeCollation, StrToFatUpperCasesAndSubstitutes) {
  struct Row {
    const char16_t *Name;
    UINTN FatSize;
    // Rows with padding give the length explicitly, as a plain literal would end at its first NUL.
    std::string Fat;  // FatSize bytes
    bool Substituted;
  };
  // A dropped period and a name cut to FatSize do not count as substitutions; only a character
  // replaced by an underscore does. A name that fills the field, such as "LONGFILE" in 8 bytes,
  // has no terminator.
  const Row Rows[] = {
      {u"image", 8, std::string("IMAGE\0\0\0", 8), false},
      {u"my.file", 8, std::string("MYFILE\0\0", 8), false},
      {u"a+b", 4, std::string("A_B\0", 4), true},
      {u"longfilename", 8, "LONGFILE", false},
      {u"\u00e9t\u00e9", 3, "\xc9T\xc9", false},
      {u"\u4e2d", 2, std::string("_\0", 2), true},
  };
  for (const Row &R : Rows) {
    std::u16string Name = R.Name;
    // The filler is neither zero nor expected in a result, so a byte the conversion fails to pad
    // shows up in the comparison.
    std::string Fat(R.FatSize, '\x55');
    EXPECT_EQ(Collation()->StrToFat(Collation(), Name.data(), R.FatSize, Fat.data()) != FALSE,
              R.Substituted)
        << testing::PrintToString(Name);
    EXPECT_EQ(Fat, R.Fat) << testing::PrintToString(Name);
  }
}

TEST(UnicodeCollation, FatToStrStopsAtSizeOrTerminator) {
  char Fat[] = {'K', 'E', 'R', 'N', 'E', 'L', ' ', ' '};
  char16_t Out[16];
  // Six of the eight bytes are converted, which leaves out the trailing spaces. Out is not
  // initialised, so the terminator read back must come from the call.
  Collation()->FatToStr(Collation(), 6, Fat, Out);
  EXPECT_EQ(std::u16string(Out), u"KERNEL");
  char Short[] = {'A', '\xc9', '\0', 'Z'};
  // The size allows four bytes but the NUL at index 2 ends the text, so the Z is not converted.
  Collation()->FatToStr(Collation(), 4, Short, Out);
  EXPECT_EQ(std::u16string(Out), u"A\u00c9");
}

TEST(UnicodeCollation, LanguageIsEnglish) {
  ASSERT_NE(Collation()->SupportedLanguages, nullptr);
  EXPECT_STREQ(Collation()->SupportedLanguages, "en");
}

}  // namespace
