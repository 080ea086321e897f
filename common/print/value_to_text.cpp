// WideValueToText: one signed 64-bit value as decimal or hexadecimal UCS-2 text, with optional
// zero fill to a width and thousands separators. Relies on common/debug for its preconditions.
#include "common/debug/debug.h"
#include "common/print/print.h"

namespace {

// The value is split into digits, least significant first, in a local array, then emitted in
// reverse through a lambda that enforces the width limit. This does not go through PrintCore.
// Rejected arguments return 0 with Buffer untouched.
constexpr UINTN kKnownFlags =
    VALUE_TO_TEXT_LEFT_ALIGN | VALUE_TO_TEXT_COMMA | VALUE_TO_TEXT_ZERO_FILL | VALUE_TO_TEXT_HEX;

}  // namespace

UINTN WideValueToText(CHAR16 *Buffer, UINTN Flags, INT64 Value, UINTN Width) {
  ASSERT(Buffer != nullptr);
  ASSERT(((UINTN)Buffer & 1) == 0);
  ASSERT((Flags & ~kKnownFlags) == 0);
  ASSERT((Flags & (VALUE_TO_TEXT_COMMA | VALUE_TO_TEXT_HEX)) !=
         (VALUE_TO_TEXT_COMMA | VALUE_TO_TEXT_HEX));
  ASSERT(Width < PRINT_SCRATCH_CHARACTERS);
  if (Buffer == nullptr || ((UINTN)Buffer & 1) != 0 || (Flags & ~kKnownFlags) != 0 ||
      (Flags & (VALUE_TO_TEXT_COMMA | VALUE_TO_TEXT_HEX)) ==
          (VALUE_TO_TEXT_COMMA | VALUE_TO_TEXT_HEX) ||
      Width >= PRINT_SCRATCH_CHARACTERS) {
    return 0;
  }

  // Without this, a zero width, replaced by 37 below, would fill the whole field with zeros.
  if (Width == 0 || (Flags & VALUE_TO_TEXT_COMMA) != 0) {
    Flags &= ~(UINTN)VALUE_TO_TEXT_ZERO_FILL;
  }
  if (Width == 0) {
    Width = PRINT_SCRATCH_CHARACTERS - 1;
  }
  // Everything written counts against the original width.
  UINTN Limit = Width;
  UINTN Written = 0;
  // Characters past the limit are dropped, so the leading ones survive: 12345 at width 3 gives
  // "123". Written never exceeds Limit, which leaves room for the terminator.
  auto Emit = [&](CHAR16 Character) {
    if (Written < Limit) {
      Buffer[Written++] = Character;
    }
  };

  BOOLEAN Hexadecimal = (Flags & VALUE_TO_TEXT_HEX) != 0;
  UINT64 Magnitude = (UINT64)Value;
  if (!Hexadecimal && Value < 0) {
    Emit(u'-');
    // The sign uses up one place of the zero fill: -5 at width 4 becomes "-005".
    Width--;
    // Negating as unsigned keeps the smallest INT64 from overflowing.
    Magnitude = 0 - (UINT64)Value;
  }

  CHAR8 Digits[PRINT_SCRATCH_CHARACTERS];
  UINT32 Base = Hexadecimal ? 16 : 10;
  UINTN DigitCount = 0;
  // Testing after the first pass gives zero its one digit.
  do {
    UINT32 Digit = (UINT32)(Magnitude % Base);
    Digits[DigitCount++] = (CHAR8)(Digit < 10 ? '0' + Digit : 'A' + Digit - 10);
    Magnitude /= Base;
  } while (Magnitude != 0);

  if ((Flags & VALUE_TO_TEXT_ZERO_FILL) != 0) {
    for (UINTN Index = DigitCount; Index < Width; Index++) {
      Emit(u'0');
    }
  }
  BOOLEAN Thousands = (Flags & VALUE_TO_TEXT_COMMA) != 0;
  for (UINTN Index = DigitCount; Index > 0; Index--) {
    Emit((CHAR16)Digits[Index - 1]);
    // Index - 1 digits remain, so 1234567 gets commas at 6 and 3 remaining: "1,234,567".
    if (Thousands && Index - 1 != 0 && (Index - 1) % 3 == 0) {
      Emit(u',');
    }
  }
  Buffer[Written] = 0;
  return Written;
}
