// UCS-2 and ASCII string routines (see strings.h). Both character widths share one template
// per routine; nothing here allocates or calls the firmware.
#include "common/lib/strings.h"

namespace {

// Measures, compares, copies, joins, searches and converts null-terminated strings of both widths.
// The public functions are mostly thin calls into templates that take the limits as arguments.
// Copying routines go through the same order: validate the arguments, measure the source within
// the room available, refuse overlap, and only then write. Measuring treats a null string as empty
// and stops at the given limit, so a result equal to that limit means no terminator was seen.
template <typename CHAR>
UINTN LengthOf(const CHAR *String, UINTN MaxSize) {
  if (String == nullptr) {
    return 0;
  }
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != 0) {
    Length++;
  }
  return Length;
}

// Characters as unsigned values, so that ASCII above 0x7F sorts after the rest.
inline UINTN Unit(CHAR8 Char) {
  return (UINT8)Char;
}
inline UINTN Unit(CHAR16 Char) {
  return Char;
}

// Both pointers must be valid. Equal terminators end the comparison with 0, and a string that ends
// first differs at its terminator, so neither is read past its end.
template <typename CHAR>
INTN Compare(const CHAR *First, const CHAR *Second, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    UINTN A = Unit(First[Index]);
    UINTN B = Unit(Second[Index]);
    if (A != B || A == 0) {
      return (INTN)A - (INTN)B;
    }
  }
  return 0;
}

// TRUE when [A, A + ACount) and [B, B + BCount) share a character.
template <typename CHAR>
bool Overlap(const CHAR *A, UINTN ACount, const CHAR *B, UINTN BCount) {
  UINTN AStart = (UINTN)A;
  UINTN BStart = (UINTN)B;
  // The ranges are half open, so buffers that merely touch do not overlap: four CHAR16 at 0x100
  // end at 0x108, where another may begin. Counts are in units of CHAR, so callers mixing widths
  // pass byte counts.
  return AStart < BStart + BCount * sizeof(CHAR) && BStart < AStart + ACount * sizeof(CHAR);
}

bool BadDestination(const VOID *Destination, UINTN DestMax) {
  return Destination == nullptr || DestMax == 0 || DestMax > MAX_STRING_LENGTH;
}

// Copies Count characters of Source to Destination + Offset and terminates; every check has
// been made by the caller.
template <typename TO, typename FROM>
void CopyChecked(TO *Destination, UINTN Offset, const FROM *Source, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    Destination[Offset + Index] = (TO)Source[Index];
  }
  Destination[Offset + Count] = 0;
}

template <typename CHAR>
EFI_STATUS CopyBounded(CHAR *Destination, UINTN DestMax, const CHAR *Source, UINTN Length) {
  if (BadDestination(Destination, DestMax) || Source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Looking at DestMax characters is enough to know that a longer source does not fit.
  UINTN Count = LengthOf(Source, Length < DestMax ? Length : DestMax);
  // A Count equal to DestMax leaves no place for the terminator: with DestMax 4, "abc" fits and
  // "abcd" does not.
  if (Count >= DestMax) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Overlap(Destination, Count + 1, Source, Count + 1)) {
    return EFI_INVALID_PARAMETER;
  }
  CopyChecked(Destination, 0, Source, Count);
  return EFI_SUCCESS;
}

template <typename CHAR>
EFI_STATUS Concatenate(CHAR *Destination, UINTN DestMax, const CHAR *Source) {
  if (BadDestination(Destination, DestMax) || Source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Used = LengthOf(Destination, DestMax);
  // Without a terminator inside DestMax there is no known place to append.
  if (Used == DestMax) {
    return EFI_INVALID_PARAMETER;
  }
  // Room includes the terminator's place. With DestMax 8 and "abc" already there, Room is 5 and at
  // most 4 more characters fit.
  UINTN Room = DestMax - Used;
  UINTN Count = LengthOf(Source, Room);
  if (Count >= Room) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // The whole capacity of Destination is tested, not just the part to be written, so a source
  // lying in its existing text is refused as well.
  if (Overlap(Destination, DestMax, Source, Count + 1)) {
    return EFI_INVALID_PARAMETER;
  }
  CopyChecked(Destination, Used, Source, Count);
  return EFI_SUCCESS;
}

// Returns Base for anything that is not a digit in that base, so callers need just one test,
// result < Base. In base 10, 'a' gives 10 and is rejected that way.
template <typename CHAR>
UINTN DigitValue(CHAR Char, UINTN Base) {
  UINTN Value;
  if (Char >= '0' && Char <= '9') {
    Value = (UINTN)(Char - '0');
  } else if (Char >= 'a' && Char <= 'f') {
    Value = (UINTN)(Char - 'a') + 10;
  } else if (Char >= 'A' && Char <= 'F') {
    Value = (UINTN)(Char - 'A') + 10;
  } else {
    return Base;
  }
  return Value < Base ? Value : Base;
}

template <typename CHAR>
EFI_STATUS ToUintn(const CHAR *String, CHAR **EndPointer, UINTN *Data, UINTN Base) {
  if (String == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const CHAR *Cursor = String;
  while ((UINTN)(Cursor - String) < MAX_STRING_LENGTH && (*Cursor == ' ' || *Cursor == '\t')) {
    Cursor++;
  }
  // The prefix is skipped only if a digit follows, so "0xg" reads as 0 and stops at the 'x'. The
  // tests run left to right, so a terminator stops them before a later character is read.
  if (Base == 16 && Cursor[0] == '0' && (Cursor[1] == 'x' || Cursor[1] == 'X') &&
      DigitValue(Cursor[2], Base) < Base) {
    Cursor += 2;
  }
  const CHAR *Digits = Cursor;
  UINTN Value = 0;
  bool Overflow = false;
  UINTN Digit;
  while ((UINTN)(Cursor - Digits) < MAX_STRING_LENGTH &&
         (Digit = DigitValue(*Cursor, Base)) < Base) {
    if (!Overflow) {
      // Tests for overflow without causing it. If the maximum were 255, then in base 10 a Value of
      // 25 could take the digit 5 (250 / 10 = 25) but not 6 (249 / 10 = 24).
      if (Value > (MAX_UINTN_VALUE - Digit) / Base) {
        Overflow = true;
      } else {
        Value = Value * Base + Digit;
      }
    }
    // Digits are still consumed after an overflow, so that EndPointer lands behind the whole
    // number.
    Cursor++;
  }
  if (Cursor == Digits) {
    *Data = 0;
    // Points back to String itself, not to the place after the skipped blanks.
    if (EndPointer != nullptr) {
      *EndPointer = (CHAR *)String;
    }
    return EFI_NOT_FOUND;
  }
  if (EndPointer != nullptr) {
    *EndPointer = (CHAR *)Cursor;
  }
  if (Overflow) {
    *Data = MAX_UINTN_VALUE;
    return EFI_UNSUPPORTED;
  }
  *Data = Value;
  return EFI_SUCCESS;
}

template <typename CHAR>
UINTN ToUintnPlain(const CHAR *String, UINTN Base) {
  // The initial 0 is the result for a null String, because ToUintn then returns without writing
  // Value.
  UINTN Value = 0;
  // Every outcome leaves the value the plain form promises in Value (0, the number, or the
  // saturated maximum), so the status adds nothing here.
  (void)ToUintn<CHAR>(String, nullptr, &Value, Base);
  return Value;
}

template <typename CHAR>
CHAR ToUpper(CHAR Char) {
  return (Char >= 'a' && Char <= 'z') ? (CHAR)(Char - ('a' - 'A')) : Char;
}

}  // namespace

// ---- UCS-2 ----

UINTN StrLen(const CHAR16 *String) {
  return LengthOf(String, MAX_STRING_LENGTH);
}

UINTN StrSize(const CHAR16 *String) {
  return String == nullptr ? 0 : (StrLen(String) + 1) * sizeof(CHAR16);
}

UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize) {
  return LengthOf(String, MaxSize);
}

INTN StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString) {
  // One more than the longest string, so that the terminator of a string of maximum length is
  // compared too.
  return Compare(FirstString, SecondString, MAX_STRING_LENGTH + 1);
}

INTN StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length) {
  return Compare(FirstString, SecondString, Length);
}

EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  // The length passed here never shortens the copy: DestMax may not exceed MAX_STRING_LENGTH, so
  // CopyBounded measures up to DestMax.
  return CopyBounded(Destination, DestMax, Source, MAX_STRING_LENGTH + 1);
}

EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  return CopyBounded(Destination, DestMax, Source, Length);
}

EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return Concatenate(Destination, DestMax, Source);
}

CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString) {
  if (String == nullptr || SearchString == nullptr) {
    return nullptr;
  }
  UINTN Needle = StrLen(SearchString);
  for (const CHAR16 *Start = String; (UINTN)(Start - String) < MAX_STRING_LENGTH; Start++) {
    // An empty SearchString makes Needle 0 and matches at once. Comparing before the terminator
    // test lets this work on an empty String too.
    if (Compare(Start, SearchString, Needle) == 0) {
      return (CHAR16 *)Start;
    }
    if (*Start == 0) {
      break;
    }
  }
  return nullptr;
}

UINTN StrDecimalToUintn(const CHAR16 *String) {
  return ToUintnPlain(String, 10);
}

UINTN StrHexToUintn(const CHAR16 *String) {
  return ToUintnPlain(String, 16);
}

EFI_STATUS StrDecimalToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) {
  return ToUintn(String, EndPointer, Data, 10);
}

EFI_STATUS StrHexToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) {
  return ToUintn(String, EndPointer, Data, 16);
}

CHAR16 CharToUpper(CHAR16 Char) {
  return ToUpper(Char);
}

// ---- ASCII ----

UINTN AsciiStrLen(const CHAR8 *String) {
  return LengthOf(String, MAX_STRING_LENGTH);
}

UINTN AsciiStrSize(const CHAR8 *String) {
  // One byte per character, so no multiplication as in StrSize: "eng" takes 4 bytes.
  return String == nullptr ? 0 : AsciiStrLen(String) + 1;
}

UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize) {
  return LengthOf(String, MaxSize);
}

INTN AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString) {
  return Compare(FirstString, SecondString, MAX_STRING_LENGTH + 1);
}

INTN AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length) {
  return Compare(FirstString, SecondString, Length);
}

EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return CopyBounded(Destination, DestMax, Source, MAX_STRING_LENGTH + 1);
}

EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length) {
  return CopyBounded(Destination, DestMax, Source, Length);
}

EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return Concatenate(Destination, DestMax, Source);
}

UINTN AsciiStrDecimalToUintn(const CHAR8 *String) {
  return ToUintnPlain(String, 10);
}

UINTN AsciiStrHexToUintn(const CHAR8 *String) {
  // For "0x1F" the prefix is skipped, then 1 and 1 * 16 + 15 give 31.
  return ToUintnPlain(String, 16);
}

EFI_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data) {
  return ToUintn(String, EndPointer, Data, 10);
}

EFI_STATUS AsciiStrHexToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data) {
  return ToUintn(String, EndPointer, Data, 16);
}

CHAR8 AsciiCharToUpper(CHAR8 Char) {
  return ToUpper(Char);
}

// ---- Between the two ----

EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  if (BadDestination(Destination, DestMax) || Source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = LengthOf(Source, DestMax);
  if (Count >= DestMax) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // Compared in bytes, since each character written takes two bytes and each one read takes one.
  if (Overlap((const CHAR8 *)Destination, (Count + 1) * sizeof(CHAR16), Source, Count + 1)) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    // Going through UINT8 prevents sign extension where CHAR8 is signed: 0xE9 becomes 0x00E9, not
    // 0xFFE9. CopyChecked casts directly, so it is not used here.
    Destination[Index] = (CHAR16)(UINT8)Source[Index];
  }
  Destination[Count] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  if (BadDestination(Destination, DestMax) || Source == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Count = LengthOf(Source, DestMax);
  if (Count >= DestMax) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Overlap(Destination, Count + 1, (const CHAR8 *)Source, (Count + 1) * sizeof(CHAR16))) {
    return EFI_INVALID_PARAMETER;
  }
  // A separate pass before the copy, so that a character that cannot be narrowed is found while
  // Destination is still untouched.
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Source[Index] > 0x7F) {
      return EFI_INVALID_PARAMETER;
    }
  }
  CopyChecked(Destination, 0, Source, Count);
  return EFI_SUCCESS;
}
