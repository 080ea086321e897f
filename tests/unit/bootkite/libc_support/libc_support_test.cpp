// The C library routines Bootkite supplies to libfdt on AArch64, compared with the host's C
// library over tables of inputs, including the awkward ones (no digits, overflow, signs,
// prefixes, the terminator as a searched character).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "uefi/base.h"

extern "C" {
VOID *LibcMemchr(const VOID *Buffer, INT32 Value, UINTN Length);
UINTN LibcStrlen(const CHAR8 *String);
UINTN LibcStrnlen(const CHAR8 *String, UINTN Limit);
CHAR8 *LibcStrchr(const CHAR8 *String, INT32 Character);
CHAR8 *LibcStrrchr(const CHAR8 *String, INT32 Character);
UINT64 LibcStrtoul(const CHAR8 *String, CHAR8 **End, INT32 Base);
extern UINTN LibcStackGuard;
}

namespace {

TEST(LibcSupportStrtoul, MatchesTheCLibrary) {
  const struct {
    const char *Text;
    int Base;
  } Cases[] = {
      {"0", 10},
      {"123", 10},
      {"  \t\n42abc", 10},
      {"+7", 10},
      {"-1", 10},
      {"-0", 10},
      {"0x1F", 16},
      {"0X1f", 0},
      {"0x1F", 0},
      {"0x", 16},
      {"0x", 0},
      {"0xg", 0},
      {"017", 0},
      {"08", 0},
      {"0", 0},
      {"z", 10},
      {"zZ", 36},
      {"", 10},
      {"   ", 10},
      {"-", 10},
      {"+-1", 10},
      {"1010", 2},
      {"102", 2},
      {"777", 8},
      {"ff", 16},
      {"0x10", 10},
      {"18446744073709551615", 10},
      {"18446744073709551616", 10},
      {"99999999999999999999999zz", 10},
      {"-18446744073709551615", 10},
      {"0xFFFFFFFFFFFFFFFF", 0},
      {"0x10000000000000000", 0},
      {"ffffffffffffffff0", 16},
      {"123456789", 36},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(std::string("\"") + Case.Text + "\" base " + std::to_string(Case.Base));
    char *ReferenceEnd = nullptr;
    const unsigned long long Reference = std::strtoull(Case.Text, &ReferenceEnd, Case.Base);
    char *End = nullptr;
    const UINT64 Value = LibcStrtoul(Case.Text, &End, Case.Base);
    EXPECT_EQ(Value, Reference);
    EXPECT_EQ(End - Case.Text, ReferenceEnd - Case.Text);
    EXPECT_EQ(LibcStrtoul(Case.Text, nullptr, Case.Base), Reference) << "without an end pointer";
  }
}

TEST(LibcSupportStrtoul, InvalidBaseConvertsNothing) {
  for (int Base : {-1, 1, 37, 100}) {
    SCOPED_TRACE(Base);
    const char Text[] = "123";
    char *End = nullptr;
    EXPECT_EQ(LibcStrtoul(Text, &End, Base), 0u);
    EXPECT_EQ(End, Text);
  }
}

TEST(LibcSupportStrings, SearchesMatchTheCLibrary) {
  // Embedded NULs make the length-bounded and the terminator-bounded searches differ.
  const char Buffer[] = "fdt/node@1:prop\0after/nul";
  const UINTN Size = sizeof(Buffer);
  for (int Character :
       {int{'f'}, int{'/'}, int{'@'}, int{':'}, int{'p'}, int{'x'}, int{'a'}, 0, 0x100 + '/', -1}) {
    SCOPED_TRACE(Character);
    EXPECT_EQ(LibcStrchr(Buffer, Character), std::strchr(Buffer, Character));
    EXPECT_EQ(LibcStrrchr(Buffer, Character), std::strrchr(Buffer, Character));
    for (UINTN Length : {UINTN{0}, UINTN{1}, UINTN{11}, Size}) {
      EXPECT_EQ(LibcMemchr(Buffer, Character, Length), std::memchr(Buffer, Character, Length))
          << "length " << Length;
    }
  }
  for (const char *Text : {"", "a", "device-tree", Buffer}) {
    SCOPED_TRACE(Text);
    EXPECT_EQ(LibcStrlen(Text), std::strlen(Text));
    for (UINTN Limit : {UINTN{0}, UINTN{1}, UINTN{5}, UINTN{100}}) {
      EXPECT_EQ(LibcStrnlen(Text, Limit), strnlen(Text, Limit)) << "limit " << Limit;
    }
  }
}

// strnlen stops at its limit: a buffer without a terminator is never read past the limit.
TEST(LibcSupportStrings, StrnlenReadsNoFurtherThanItsLimit) {
  const char Unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(LibcStrnlen(Unterminated, sizeof(Unterminated)), 4u);
  EXPECT_EQ(LibcStrnlen(Unterminated, 2), 2u);
}

TEST(LibcSupportStackProtector, GuardIsNotZero) {
  // A zero canary would be matched by a stack overwritten with zeros.
  EXPECT_NE(LibcStackGuard, 0u);
}

}  // namespace
