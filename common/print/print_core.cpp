// PrintCore: the one formatter behind every print entry. It reads a UCS-2 or ASCII format, takes
// one native word per conversion from the argument list and writes UCS-2 or ASCII output (or only
// counts it), cutting what does not fit. Relies on status_text for %r and common/debug for ASSERT.
#include "common/debug/debug.h"
#include "common/print/print.h"
#include "common/print/status_text.h"

namespace {

// Conversion flags: the state of one conversion, cleared for every format character.
constexpr UINT32 kLeftAlign = 0x0001;
constexpr UINT32 kPlusSign = 0x0002;
constexpr UINT32 kSpaceSign = 0x0004;
constexpr UINT32 kThousands = 0x0008;
constexpr UINT32 kLongArgument = 0x0010;
constexpr UINT32 kZeroFill = 0x0020;
constexpr UINT32 kHexadecimal = 0x0040;
constexpr UINT32 kWidthGiven = 0x0080;
constexpr UINT32 kPrecisionGiven = 0x0100;
constexpr UINT32 kUnsigned = 0x0200;

constexpr UINTN kMaxUintn = ~(UINTN)0;

struct CONVERSION {
  UINTN Width = 0;
  UINTN Precision = 1;
  UINT32 Flags = 0;
};

// A text to lay out: ASCII or UCS-2 characters. UCS-2 text is read a byte at a time so that a
// string argument at an odd address is read correctly rather than by a misaligned load.
struct TEXT {
  const UINT8 *Bytes;
  BOOLEAN Wide;

  UINT16 At(UINTN Index) const {
    if (Wide) {
      return (UINT16)(Bytes[Index * 2] | (Bytes[Index * 2 + 1] << 8));
    }
    return Bytes[Index];
  }
};

struct FORMAT_READER {
  TEXT Text;
  UINTN Position;

  UINT16 Peek() const { return Text.At(Position); }
  VOID Advance() { Position++; }
};

// Where characters go. In counting mode nothing is stored, but the same limit applies, so the
// count is what printing would write.
struct OUTPUT {
  UINT8 *Buffer;
  BOOLEAN Wide;
  BOOLEAN CountOnly;
  UINTN Limit;  // characters that fit before the terminator
  UINTN Written;

  BOOLEAN Full() const { return Written >= Limit; }

  VOID Store(UINTN Index, UINT16 Character) {
    if (Wide) {
      reinterpret_cast<CHAR16 *>(Buffer)[Index] = (CHAR16)Character;
    } else {
      reinterpret_cast<CHAR8 *>(Buffer)[Index] = (CHAR8)(Character & 0xFF);
    }
  }

  VOID Emit(UINT16 Character) {
    if (Full()) {
      return;
    }
    if (!CountOnly) {
      Store(Written, Character);
    }
    Written++;
  }

  VOID Fill(UINTN Count, UINT16 Character) {
    UINTN Room = Limit - Written;
    if (Count > Room) {
      Count = Room;
    }
    if (!CountOnly) {
      for (UINTN Index = 0; Index < Count; Index++) {
        Store(Written + Index, Character);
      }
    }
    Written += Count;
  }
};

// Scans for the terminator of a string handed to the library; strings must stay below the
// firmware's maximum length, and a longer one is treated as that long.
UINTN BoundedLength(TEXT Text, UINTN Limit) {
  UINTN Length = 0;
  while (Length < Limit && Text.At(Length) != 0) {
    Length++;
  }
  return Length;
}

// The digits of Value in Base, least significant first. Returns the digit count (at least 1).
UINTN ValueToReversedDigits(CHAR8 *Digits, UINT64 Value, UINT32 Base) {
  UINTN Count = 0;
  do {
    UINT32 Digit = (UINT32)(Value % Base);
    Digits[Count++] = (CHAR8)(Digit < 10 ? '0' + Digit : 'A' + Digit - 10);
    Value /= Base;
  } while (Value != 0);
  return Count;
}

VOID PadBefore(OUTPUT &Out, const CONVERSION &Conversion) {
  if ((Conversion.Flags & (kWidthGiven | kLeftAlign)) == kWidthGiven &&
      Conversion.Width > Conversion.Precision) {
    Out.Fill(Conversion.Width - Conversion.Precision, ' ');
  }
}

VOID PadAfter(OUTPUT &Out, const CONVERSION &Conversion) {
  if ((Conversion.Flags & (kWidthGiven | kLeftAlign)) == (kWidthGiven | kLeftAlign) &&
      Conversion.Width > Conversion.Precision) {
    Out.Fill(Conversion.Width - Conversion.Precision, ' ');
  }
}

// Field layout of a text of Count characters.
VOID EmitTextField(OUTPUT &Out, CONVERSION &Conversion, TEXT Text, UINTN Count) {
  if (Conversion.Precision < Count) {
    Conversion.Precision = Count;
  }
  PadBefore(Out, Conversion);
  Out.Fill(Conversion.Precision - Count, ' ');
  for (UINTN Index = 0; Index < Count && !Out.Full(); Index++) {
    Out.Emit(Text.At(Index));
  }
  PadAfter(Out, Conversion);
}

// A string argument: printed up to its terminator, or at most Precision characters when a
// precision is given. Without one the precision is 0 so that an empty text pads nothing.
VOID EmitStringField(OUTPUT &Out, CONVERSION &Conversion, TEXT Text) {
  UINTN Limit = PRINT_MAX_STRING_LENGTH;
  if ((Conversion.Flags & kPrecisionGiven) != 0) {
    if (Conversion.Precision < Limit) {
      Limit = Conversion.Precision;
    }
  } else {
    Conversion.Precision = 0;
  }
  UINTN Count = BoundedLength(Text, Limit);
  ASSERT(Count < PRINT_MAX_STRING_LENGTH);
  EmitTextField(Out, Conversion, Text, Count);
}

VOID EmitAsciiString(OUTPUT &Out, CONVERSION &Conversion, const CHAR8 *String) {
  EmitStringField(Out, Conversion, TEXT{reinterpret_cast<const UINT8 *>(String), FALSE});
}

// A line end in the format: CR LF for a line feed, a CR LF pair or a LF CR pair; a lone CR
// stays a CR.
VOID EmitLineEnd(OUTPUT &Out, CONVERSION &Conversion, FORMAT_READER &Format, UINT16 Character) {
  static constexpr CHAR8 kCrLf[] = "\r\n";
  UINTN Count = 2;
  if (Character == '\r') {
    if (Format.Peek() == '\n') {
      Format.Advance();
    } else {
      Count = 1;
    }
  } else if (Format.Peek() == '\r') {
    Format.Advance();
  }
  EmitTextField(Out, Conversion, TEXT{reinterpret_cast<const UINT8 *>(kCrLf), FALSE}, Count);
}

VOID EmitCharacter(OUTPUT &Out, CONVERSION &Conversion, UINT16 Character) {
  CHAR16 Single[1] = {(CHAR16)Character};
  EmitTextField(Out, Conversion, TEXT{reinterpret_cast<const UINT8 *>(Single), TRUE}, 1);
}

// Numbers: sign or blank prefix, zeros up to the precision, digits with optional thousands
// separators, all inside the field width.
VOID EmitNumber(OUTPUT &Out, CONVERSION &Conversion, INT64 Value) {
  UINT32 Flags = Conversion.Flags;
  CHAR8 Prefix = 0;
  if ((Flags & kSpaceSign) != 0) {
    Prefix = ' ';
  }
  if ((Flags & kPlusSign) != 0) {
    Prefix = '+';
  }

  UINT64 Magnitude;
  UINT32 Base;
  BOOLEAN Thousands = (Flags & kThousands) != 0;
  if ((Flags & kHexadecimal) != 0) {
    Base = 16;
    Thousands = FALSE;
    Magnitude = (Flags & kLongArgument) != 0 ? (UINT64)Value : (UINT64)(UINT32)Value;
  } else {
    Base = 10;
    if (Thousands) {
      Flags &= ~kZeroFill;
      Conversion.Precision = 1;
    }
    if (Value < 0 && (Flags & kUnsigned) == 0) {
      Prefix = '-';
      Magnitude = 0 - (UINT64)Value;
    } else if ((Flags & (kUnsigned | kLongArgument)) == kUnsigned) {
      Magnitude = (UINT64)(UINT32)Value;
    } else {
      Magnitude = (UINT64)Value;
    }
  }

  CHAR8 Digits[PRINT_SCRATCH_CHARACTERS];
  UINTN DigitCount = ValueToReversedDigits(Digits, Magnitude, Base);
  if (Magnitude == 0 && Conversion.Precision == 0) {
    DigitCount = 0;
  }
  UINTN Count = DigitCount;
  if (Thousands && Count != 0) {
    Count += (Count - 1) / 3;
  }
  if (Prefix != 0) {
    Count++;
    // A precision of the whole word (from '*' or a saturated digit run) has no room left to
    // grow; wrapping to 0 would drop the zeros it asks for.
    if (Conversion.Precision != kMaxUintn) {
      Conversion.Precision++;
    }
  }
  if ((Flags & (kZeroFill | kWidthGiven | kLeftAlign | kPrecisionGiven)) ==
      (kZeroFill | kWidthGiven)) {
    Conversion.Precision = Conversion.Width;
  }
  if (Conversion.Precision < Count) {
    Conversion.Precision = Count;
  }

  PadBefore(Out, Conversion);
  if (Prefix != 0) {
    Out.Emit((UINT16)Prefix);
  }
  Out.Fill(Conversion.Precision - Count, '0');
  for (UINTN Index = DigitCount; Index > 0 && !Out.Full(); Index--) {
    Out.Emit((UINT16)Digits[Index - 1]);
    // Index - 1 digits remain; a group of three ends before each multiple of three.
    if (Thousands && Index - 1 != 0 && (Index - 1) % 3 == 0) {
      Out.Emit(',');
    }
  }
  PadAfter(Out, Conversion);
}

// The nested formatting of the GUID, time and unknown-status texts, ASCII into the scratch buffer.
UINTN ScratchPrint(CHAR8 *Scratch, const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = PrintCore(Scratch, PRINT_SCRATCH_CHARACTERS, 0, Format, Marker);
  VA_END(Marker);
  return Count;
}

// Records may sit at any address inside a packet or a buffer: copy them out byte by byte.
template <typename RECORD>
RECORD ReadRecord(const VOID *Source) {
  RECORD Copy;
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  UINT8 *To = reinterpret_cast<UINT8 *>(&Copy);
  for (UINTN Index = 0; Index < sizeof(RECORD); Index++) {
    To[Index] = From[Index];
  }
  return Copy;
}

VOID FormatGuid(CHAR8 *Scratch, const VOID *GuidAddress) {
  EFI_GUID Guid = ReadRecord<EFI_GUID>(GuidAddress);
  ScratchPrint(Scratch, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid.Data1,
               (UINT32)Guid.Data2, (UINT32)Guid.Data3, (UINT32)Guid.Data4[0], (UINT32)Guid.Data4[1],
               (UINT32)Guid.Data4[2], (UINT32)Guid.Data4[3], (UINT32)Guid.Data4[4],
               (UINT32)Guid.Data4[5], (UINT32)Guid.Data4[6], (UINT32)Guid.Data4[7]);
}

VOID FormatTime(CHAR8 *Scratch, const VOID *TimeAddress) {
  EFI_TIME Time = ReadRecord<EFI_TIME>(TimeAddress);
  ScratchPrint(Scratch, "%02d/%02d/%04d  %02d:%02d", (INT32)Time.Month, (INT32)Time.Day,
               (INT32)Time.Year, (INT32)Time.Hour, (INT32)Time.Minute);
}

// Reads the flags, width and precision after '%'. Returns the conversion character, or 0 when
// the format ends inside the conversion (the terminator is left for the main loop).
UINT16 ParseConversion(FORMAT_READER &Format, CONVERSION &Conversion, VA_LIST *Arguments) {
  for (;;) {
    UINT16 Character = Format.Peek();
    switch (Character) {
      case ' ':
        Conversion.Flags |= kSpaceSign;
        break;
      case '+':
        Conversion.Flags |= kPlusSign;
        break;
      case ',':
        Conversion.Flags |= kThousands;
        break;
      case '-':
        Conversion.Flags |= kLeftAlign;
        break;
      case '.':
        Conversion.Flags |= kPrecisionGiven;
        break;
      case 'l':
      case 'L':
        Conversion.Flags |= kLongArgument;
        break;
      case '*': {
        UINTN Value = VA_ARG(*Arguments, UINTN);
        if ((Conversion.Flags & kPrecisionGiven) != 0) {
          Conversion.Precision = Value;
        } else {
          Conversion.Width = Value;
          Conversion.Flags |= kWidthGiven;
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        if (Character == '0' && (Conversion.Flags & kPrecisionGiven) == 0) {
          Conversion.Flags |= kZeroFill;
        }
        UINTN Value = 0;
        while (Format.Peek() >= '0' && Format.Peek() <= '9') {
          UINTN Digit = Format.Peek() - '0';
          Value = Value > (kMaxUintn - Digit) / 10 ? kMaxUintn : Value * 10 + Digit;
          Format.Advance();
        }
        if ((Conversion.Flags & kPrecisionGiven) != 0) {
          Conversion.Precision = Value;
        } else {
          Conversion.Width = Value;
          Conversion.Flags |= kWidthGiven;
        }
        continue;  // the digit run is consumed already
      }
      case 0:
        return 0;
      default:
        Format.Advance();
        return Character;
    }
    Format.Advance();
  }
}

VOID EmitConversion(OUTPUT &Out, FORMAT_READER &Format, VA_LIST *Arguments) {
  CONVERSION Conversion;
  UINT16 Character = ParseConversion(Format, Conversion, Arguments);
  CHAR8 Scratch[PRINT_SCRATCH_CHARACTERS];

  switch (Character) {
    case 0:
      // The format ended inside the conversion: the width or precision read so far belongs to
      // no text, so nothing is laid out for it (no padding either, and nothing counted).
      return;
    case 'a': {
      const CHAR8 *String = VA_ARG(*Arguments, const CHAR8 *);
      EmitAsciiString(Out, Conversion, String != nullptr ? String : "<null string>");
      return;
    }
    case 's':
    case 'S': {
      const CHAR16 *String = VA_ARG(*Arguments, const CHAR16 *);
      if (String == nullptr) {
        EmitAsciiString(Out, Conversion, "<null string>");
      } else {
        EmitStringField(Out, Conversion, TEXT{reinterpret_cast<const UINT8 *>(String), TRUE});
      }
      return;
    }
    case 'c': {
      CHAR16 Single[2] = {(CHAR16)(VA_ARG(*Arguments, UINTN) & 0xFFFF), 0};
      EmitStringField(Out, Conversion, TEXT{reinterpret_cast<const UINT8 *>(Single), TRUE});
      return;
    }
    case 'p':
      Conversion.Flags &= ~(kSpaceSign | kPlusSign | kZeroFill | kLongArgument);
      Conversion.Flags |= kLongArgument | kZeroFill | kHexadecimal;
      EmitNumber(Out, Conversion, (INT64)(UINTN)VA_ARG(*Arguments, const VOID *));
      return;
    case 'X':
    case 'x':
    case 'u':
    case 'd': {
      if (Character == 'X') {
        Conversion.Flags |= kZeroFill;
      }
      if (Character == 'X' || Character == 'x') {
        Conversion.Flags |= kHexadecimal;
      }
      if (Character == 'u') {
        Conversion.Flags = (Conversion.Flags & ~kPlusSign) | kUnsigned;
      }
      INT64 Value = (Conversion.Flags & kLongArgument) != 0 ? VA_ARG(*Arguments, INT64)
                                                            : (INT64)VA_ARG(*Arguments, INT32);
      EmitNumber(Out, Conversion, Value);
      return;
    }
    case 'g': {
      const EFI_GUID *Guid = VA_ARG(*Arguments, const EFI_GUID *);
      if (Guid == nullptr) {
        EmitAsciiString(Out, Conversion, "<null guid>");
      } else {
        FormatGuid(Scratch, Guid);
        EmitAsciiString(Out, Conversion, Scratch);
      }
      return;
    }
    case 't': {
      const EFI_TIME *Time = VA_ARG(*Arguments, const EFI_TIME *);
      if (Time == nullptr) {
        EmitAsciiString(Out, Conversion, "<null time>");
      } else {
        FormatTime(Scratch, Time);
        EmitAsciiString(Out, Conversion, Scratch);
      }
      return;
    }
    case 'r': {
      EFI_STATUS Status = VA_ARG(*Arguments, UINTN);
      const CHAR8 *Text = StatusText(Status);
      if (Text == nullptr) {
        ScratchPrint(Scratch, "%08X", (UINT32)Status);
        Text = Scratch;
      }
      EmitAsciiString(Out, Conversion, Text);
      return;
    }
    case '\r':
    case '\n':
      EmitLineEnd(Out, Conversion, Format, Character);
      return;
    default:
      EmitCharacter(Out, Conversion, Character);
      return;
  }
}

}  // namespace

UINTN PrintCore(VOID *Buffer, UINTN BufferSize, UINT32 Mode, const VOID *Format, VA_LIST Marker) {
  if (BufferSize == 0) {
    return 0;
  }
  BOOLEAN CountOnly = (Mode & PRINT_MODE_COUNT_ONLY) != 0;
  ASSERT(Format != nullptr);
  ASSERT(CountOnly || Buffer != nullptr);
  if (Format == nullptr || (!CountOnly && Buffer == nullptr)) {
    return 0;
  }
  TEXT FormatText{static_cast<const UINT8 *>(Format), (Mode & PRINT_MODE_FORMAT_WIDE) != 0};
  ASSERT(BoundedLength(FormatText, PRINT_MAX_STRING_LENGTH) < PRINT_MAX_STRING_LENGTH);

  OUTPUT Out{static_cast<UINT8 *>(Buffer), (Mode & PRINT_MODE_OUTPUT_WIDE) != 0, CountOnly,
             BufferSize - 1, 0};
  FORMAT_READER Reader{FormatText, 0};
  VA_LIST Arguments;
  VA_COPY(Arguments, Marker);

  while (!Out.Full() && Reader.Peek() != 0) {
    UINT16 Character = Reader.Peek();
    Reader.Advance();
    if (Character == '%') {
      EmitConversion(Out, Reader, &Arguments);
    } else if (Character == '\r' || Character == '\n') {
      CONVERSION Conversion;
      EmitLineEnd(Out, Conversion, Reader, Character);
    } else {
      Out.Emit(Character);
    }
  }
  VA_END(Arguments);

  if (!CountOnly) {
    Out.Store(Out.Written, 0);
  }
  return Out.Written;
}
