// The argument cursor and value parsers of text_reader.h. All loops are bounded by the span;
// values are accumulated with an overflow check before each digit. Relies on uefi/base.h.
#include "platform/drivers/device_path/text_reader.h"

namespace {

// Returns -1 for a character that is no hexadecimal digit, so callers test the sign before they
// cast the result or shift it in.
INTN HexValue(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') {
    return Char - u'0';
  }
  if (Char >= u'a' && Char <= u'f') {
    return Char - u'a' + 10;
  }
  if (Char >= u'A' && Char <= u'F') {
    return Char - u'A' + 10;
  }
  return -1;
}

// Only the space character is trimmed; a tab stays part of the argument. A span of nothing but
// spaces comes out with length 0, and the result points into the caller's text rather than to a
// copy.
TEXT_SPAN Trim(const CHAR16 *Start, const CHAR16 *End) {
  while (Start < End && *Start == u' ') {
    Start++;
  }
  while (End > Start && End[-1] == u' ') {
    End--;
  }
  return TEXT_SPAN{Start, (UINTN)(End - Start)};
}

// Hexadecimal digits of Span into Value (at most Digits of them, at least one).
BOOLEAN ParseHexDigits(TEXT_SPAN Span, UINTN MaxDigits, UINT64 *Value) {
  // The empty span is refused here, unlike in ParseNumber: a group of a GUID or an IPv6 address
  // must have digits. With MaxDigits at 16 or less the shift below cannot push bits out of the 64.
  if (Span.Length == 0 || Span.Length > MaxDigits) {
    return FALSE;
  }
  UINT64 Result = 0;
  for (UINTN Index = 0; Index < Span.Length; Index++) {
    INTN Digit = HexValue(Span.Start[Index]);
    if (Digit < 0) {
      return FALSE;
    }
    Result = (Result << 4) | (UINT64)Digit;
  }
  *Value = Result;
  return TRUE;
}

}  // namespace

VOID ArgReaderInit(ARG_READER *Reader, TEXT_SPAN Arguments) {
  Reader->Cursor = Arguments.Start;
  Reader->End = Arguments.Start + Arguments.Length;
  // Stays FALSE even for empty parentheses, which count as one empty argument: ArgReaderDone turns
  // TRUE only after a first ArgNext.
  Reader->Exhausted = FALSE;
}

TEXT_SPAN ArgNext(ARG_READER *Reader) {
  if (Reader->Exhausted) {
    return TEXT_SPAN{Reader->End, 0};
  }
  const CHAR16 *Start = Reader->Cursor;
  const CHAR16 *Scan = Start;
  BOOLEAN Quoted = FALSE;
  // A quote without a partner keeps Quoted set up to the end, so the rest of the text becomes one
  // argument. The quotes stay in the returned span; SpanUnquote takes them off.
  while (Scan < Reader->End && (Quoted || *Scan != u',')) {
    if (*Scan == u'"') {
      Quoted = !Quoted;
    }
    Scan++;
  }
  // Only reaching the end marks the last argument. For "1," the first call stops at the comma and
  // leaves the cursor at End with Exhausted still FALSE, so a second, empty argument is still to
  // be taken.
  if (Scan == Reader->End) {
    Reader->Exhausted = TRUE;
    Reader->Cursor = Scan;
  } else {
    Reader->Cursor = Scan + 1;
  }
  return Trim(Start, Scan);
}

BOOLEAN ArgReaderDone(const ARG_READER *Reader) {
  return Reader->Exhausted;
}

BOOLEAN SpanIsEmpty(TEXT_SPAN Span) {
  return Span.Length == 0 ? TRUE : FALSE;
}

BOOLEAN SpanEquals(TEXT_SPAN Span, const CHAR8 *Word) {
  UINTN Index = 0;
  for (; Word[Index] != 0; Index++) {
    // The length is tested before the character is read, so a span shorter than Word fails without
    // a read past its end.
    if (Index >= Span.Length || Span.Start[Index] != (CHAR16)(UINT8)Word[Index]) {
      return FALSE;
    }
  }
  // Word is used up here; a span with characters left over ("Acpi" against "AcpiEx") is no match.
  return Index == Span.Length ? TRUE : FALSE;
}

BOOLEAN ParseNumber(TEXT_SPAN Span, UINT64 Max, UINT64 *Value) {
  if (Span.Length == 0) {
    *Value = 0;
    return TRUE;
  }
  UINT64 Result = 0;
  // More than two characters are required, so a bare "0x" goes to the decimal branch and fails
  // there at the "x".
  if (Span.Length > 2 && Span.Start[0] == u'0' &&
      (Span.Start[1] == u'x' || Span.Start[1] == u'X')) {
    for (UINTN Index = 2; Index < Span.Length; Index++) {
      INTN Digit = HexValue(Span.Start[Index]);
      // The bound on Result comes first, so the shift after it cannot wrap. With Max 255, "0xFF"
      // passes (0xF0 is not above 255 - 15), while "0x100" stops at its last digit because 0x10 is
      // above 15.
      if (Digit < 0 || Result > (Max >> 4) || (Result << 4) > Max - (UINT64)Digit) {
        return FALSE;
      }
      Result = (Result << 4) | (UINT64)Digit;
    }
  } else {
    for (UINTN Index = 0; Index < Span.Length; Index++) {
      CHAR16 Char = Span.Start[Index];
      if (Char < u'0' || Char > u'9') {
        return FALSE;
      }
      UINT64 Digit = (UINT64)(Char - u'0');
      // The same order as above, for base ten. With Max 255 and Result 25, a further 5 passes (250
      // against 250) and a further 6 is refused (250 against 249).
      if (Result > Max / 10 || Result * 10 > Max - Digit) {
        return FALSE;
      }
      Result = Result * 10 + Digit;
    }
  }
  *Value = Result;
  return TRUE;
}

BOOLEAN ParseGuid(TEXT_SPAN Span, EFI_GUID *Guid) {
  // Groups of 8, 4, 4, 4 and 12 digits at fixed places.
  if (Span.Length != 36 || Span.Start[8] != u'-' || Span.Start[13] != u'-' ||
      Span.Start[18] != u'-' || Span.Start[23] != u'-') {
    return FALSE;
  }
  UINT64 Data1 = 0;
  UINT64 Data2 = 0;
  UINT64 Data3 = 0;
  UINT64 Data4High = 0;
  UINT64 Data4Low = 0;
  // The groups go to locals first, so *Guid is untouched when any of them is bad. ParseHexDigits
  // also refuses a hyphen in a wrong place, since that is no digit.
  if (!ParseHexDigits(TEXT_SPAN{Span.Start, 8}, 8, &Data1) ||
      !ParseHexDigits(TEXT_SPAN{Span.Start + 9, 4}, 4, &Data2) ||
      !ParseHexDigits(TEXT_SPAN{Span.Start + 14, 4}, 4, &Data3) ||
      !ParseHexDigits(TEXT_SPAN{Span.Start + 19, 4}, 4, &Data4High) ||
      !ParseHexDigits(TEXT_SPAN{Span.Start + 24, 12}, 12, &Data4Low)) {
    return FALSE;
  }
  Guid->Data1 = (UINT32)Data1;
  Guid->Data2 = (UINT16)Data2;
  Guid->Data3 = (UINT16)Data3;
  // Data4 is a byte array in text order, so the high half of the fourth group comes first.
  Guid->Data4[0] = (UINT8)(Data4High >> 8);
  Guid->Data4[1] = (UINT8)Data4High;
  for (UINTN Index = 0; Index < 6; Index++) {
    // The shift runs from 40 down to 0: "0123456789AB" puts 0x01 into Data4[2] and 0xAB into
    // Data4[7].
    Guid->Data4[2 + Index] = (UINT8)(Data4Low >> (40 - 8 * Index));
  }
  return TRUE;
}

BOOLEAN ParseHexBytes(TEXT_SPAN Span, UINT8 *Bytes, UINTN MaxCount, UINTN *Count) {
  if (Span.Length % 2 != 0) {
    return FALSE;
  }
  UINTN Total = Span.Length / 2;
  // MaxCount matters only when there is a buffer. A caller can measure with a null Bytes,
  // allocate, and call again to fill.
  if (Bytes != nullptr && Total > MaxCount) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Total; Index++) {
    INTN High = HexValue(Span.Start[2 * Index]);
    INTN Low = HexValue(Span.Start[2 * Index + 1]);
    if (High < 0 || Low < 0) {
      // Bytes before the bad pair may already be written, and *Count is not set; the output means
      // nothing after FALSE.
      return FALSE;
    }
    if (Bytes != nullptr) {
      Bytes[Index] = (UINT8)((High << 4) | Low);
    }
  }
  *Count = Total;
  return TRUE;
}

BOOLEAN ParseIpv4(TEXT_SPAN Span, UINT8 Address[4]) {
  for (UINTN Index = 0; Index < 4; Index++) {
    Address[Index] = 0;
  }
  if (Span.Length == 0) {
    return TRUE;
  }
  UINTN Part = 0;
  UINTN PartStart = 0;
  // The loop runs one step past the last character so that the end of the span closes the fourth
  // part as a dot closes the others. The length test before the read keeps that step inside the
  // span.
  for (UINTN Index = 0; Index <= Span.Length; Index++) {
    if (Index < Span.Length && Span.Start[Index] != u'.') {
      continue;
    }
    UINT64 Value = 0;
    TEXT_SPAN Digits{Span.Start + PartStart, Index - PartStart};
    // The part count is checked before Address is written, which stops a fifth part. The
    // empty-part test refuses "1..2.3".
    if (Part >= 4 || Digits.Length == 0 || Digits.Length > 3) {
      return FALSE;
    }
    // Each part is plain decimal: "0x" has no place in an address.
    for (UINTN Char = 0; Char < Digits.Length; Char++) {
      if (Digits.Start[Char] < u'0' || Digits.Start[Char] > u'9') {
        return FALSE;
      }
    }
    if (!ParseNumber(Digits, 255, &Value)) {
      return FALSE;
    }
    Address[Part++] = (UINT8)Value;
    PartStart = Index + 1;
  }
  // Too few parts end up here: "10.0.1" leaves Part at 3.
  return Part == 4 ? TRUE : FALSE;
}

BOOLEAN ParseIpv6(TEXT_SPAN Span, UINT8 Address[16]) {
  for (UINTN Index = 0; Index < 16; Index++) {
    Address[Index] = 0;
  }
  if (Span.Length == 0) {
    return TRUE;
  }
  // The groups before "::" and after it, read separately and joined with zeros between.
  UINT16 Head[8];
  UINT16 Tail[8];
  UINTN HeadCount = 0;
  UINTN TailCount = 0;
  BOOLEAN Compressed = FALSE;
  UINTN Index = 0;
  // A leading "::" is taken before the loop, because the loop expects a group first. For "::"
  // alone the loop never runs and the address stays all zeros.
  if (Span.Length >= 2 && Span.Start[0] == u':' && Span.Start[1] == u':') {
    Compressed = TRUE;
    Index = 2;
  } else if (Span.Start[0] == u':') {
    return FALSE;
  }
  while (Index < Span.Length) {
    UINTN GroupStart = Index;
    while (Index < Span.Length && Span.Start[Index] != u':') {
      Index++;
    }
    UINT64 Group = 0;
    // Refusing an empty group also catches ":::", where the third colon stands in place of digits.
    if (!ParseHexDigits(TEXT_SPAN{Span.Start + GroupStart, Index - GroupStart}, 4, &Group)) {
      return FALSE;
    }
    // Head and Tail share one limit of eight groups, which keeps both array writes in bounds.
    if (HeadCount + TailCount >= 8) {
      return FALSE;
    }
    if (Compressed) {
      Tail[TailCount++] = (UINT16)Group;
    } else {
      Head[HeadCount++] = (UINT16)Group;
    }
    if (Index == Span.Length) {
      break;
    }
    // At a colon: a second one right after it is the compression (once only).
    Index++;
    if (Index < Span.Length && Span.Start[Index] == u':') {
      if (Compressed) {
        return FALSE;
      }
      Compressed = TRUE;
      Index++;
    } else if (Index == Span.Length) {
      return FALSE;  // a trailing single colon
    }
  }
  // "::" has to stand for at least one group, so at most seven may be written beside it; without
  // it there must be exactly eight.
  if (Compressed ? HeadCount + TailCount > 7 : HeadCount != 8) {
    return FALSE;
  }
  for (UINTN Group = 0; Group < HeadCount; Group++) {
    Address[2 * Group] = (UINT8)(Head[Group] >> 8);
    Address[2 * Group + 1] = (UINT8)Head[Group];
  }
  for (UINTN Group = 0; Group < TailCount; Group++) {
    // The tail is set against the end of the address: in "fe80::1:2" TailCount is 2, so its groups
    // land at 6 and 7, bytes 12 to 15.
    UINTN At = 8 - TailCount + Group;
    Address[2 * At] = (UINT8)(Tail[Group] >> 8);
    Address[2 * At + 1] = (UINT8)Tail[Group];
  }
  return TRUE;
}

BOOLEAN SpanUnquote(TEXT_SPAN Span, TEXT_SPAN *Inner) {
  // The minimum of two characters keeps a lone quote from serving as both the opening and the
  // closing one. A pair with nothing between gives an empty Inner and TRUE.
  if (Span.Length < 2 || Span.Start[0] != u'"' || Span.Start[Span.Length - 1] != u'"') {
    return FALSE;
  }
  Inner->Start = Span.Start + 1;
  Inner->Length = Span.Length - 2;
  return TRUE;
}
