// The growing text of text_writer.h: doubling pool buffer, decimal and hexadecimal digits
// written by hand (the formatted-output routines cut at a fixed size). Relies on pool.h and
// memory.h.
#include "platform/drivers/device_path/text_writer.h"

#include "common/lib/memory.h"
#include "common/lib/pool.h"

namespace {

constexpr UINTN kFirstCapacity = 64;
const CHAR8 kHexDigits[] = "0123456789ABCDEF";

// Makes room for Extra more characters and the terminator.
BOOLEAN Reserve(TEXT_WRITER *Writer, UINTN Extra) {
  // Failure sticks: once an append has been refused, later ones are dropped too, so no text with a
  // gap in it can be handed out.
  if (Writer->Failed) {
    return FALSE;
  }
  // Written as a subtraction so that a huge Extra cannot wrap a sum; Length never exceeds the
  // limit, so the difference cannot wrap either.
  if (Extra > TEXT_WRITER_MAX_LENGTH - Writer->Length) {
    Writer->Failed = TRUE;
    return FALSE;
  }
  UINTN Needed = Writer->Length + Extra + 1;
  if (Needed <= Writer->Capacity) {
    return TRUE;
  }
  UINTN Capacity = Writer->Capacity == 0 ? kFirstCapacity : Writer->Capacity;
  // With 60 characters held and 10 more wanted, Needed is 71 and a capacity of 64 becomes 128.
  while (Capacity < Needed) {
    Capacity *= 2;
  }
  CHAR16 *Grown = (CHAR16 *)ReallocatePool(Writer->Capacity * sizeof(CHAR16),
                                           Capacity * sizeof(CHAR16), Writer->Text);
  // Text and Capacity change only after success, so the old buffer is still known to the writer
  // and TextWriterTake or TextWriterDiscard can free it.
  if (Grown == nullptr) {
    Writer->Failed = TRUE;
    return FALSE;
  }
  Writer->Text = Grown;
  Writer->Capacity = Capacity;
  return TRUE;
}

// Checks no room itself: the caller must have reserved for the character. The terminator is
// rewritten each time, in the extra place Reserve counts.
VOID Put(TEXT_WRITER *Writer, CHAR16 Char) {
  Writer->Text[Writer->Length++] = Char;
  Writer->Text[Writer->Length] = 0;
}

}  // namespace

// Has to run before any append, since Reserve relies on these fields. No memory is taken until
// something is reserved.
VOID TextWriterInit(TEXT_WRITER *Writer) {
  Writer->Text = nullptr;
  Writer->Length = 0;
  Writer->Capacity = 0;
  Writer->Failed = FALSE;
}

CHAR16 *TextWriterTake(TEXT_WRITER *Writer) {
  // An empty text is still a text: the caller gets a terminated buffer.
  if (!Writer->Failed && Writer->Text == nullptr) {
    // Even with no extra characters Reserve needs one place for the terminator, so this allocates
    // the first buffer.
    Reserve(Writer, 0);
    if (!Writer->Failed) {
      Writer->Text[0] = 0;
    }
  }
  CHAR16 *Text = Writer->Failed ? nullptr : Writer->Text;
  if (Writer->Failed) {
    FreePool(Writer->Text);
  }
  // Forgets the buffer now owned by the caller, so a later discard cannot free it, and clears
  // Failed so that the writer can be used again.
  TextWriterInit(Writer);
  return Text;
}

VOID TextWriterDiscard(TEXT_WRITER *Writer) {
  FreePool(Writer->Text);
  TextWriterInit(Writer);
}

VOID TextWriterTruncate(TEXT_WRITER *Writer, UINTN Length) {
  // Only shortens: a Length at or past the end changes nothing, and a failed writer stays failed.
  // The capacity is kept for later appends.
  if (!Writer->Failed && Length < Writer->Length) {
    Writer->Length = Length;
    Writer->Text[Length] = 0;
  }
}

VOID TextAppendChar(TEXT_WRITER *Writer, CHAR16 Char) {
  if (Reserve(Writer, 1)) {
    Put(Writer, Char);
  }
}

VOID TextAppendAscii(TEXT_WRITER *Writer, const CHAR8 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  // One reservation for the whole string, so it is appended completely or not at all.
  if (Reserve(Writer, Count)) {
    for (UINTN Index = 0; Index < Count; Index++) {
      // Going through UINT8 keeps a character of 0x80 or more from being sign-extended into a
      // different wide one.
      Put(Writer, (CHAR16)(UINT8)Text[Index]);
    }
  }
}

VOID TextAppendWide(TEXT_WRITER *Writer, const CHAR16 *Text, UINTN Count) {
  if (Reserve(Writer, Count)) {
    // Bytewise: the characters may come from an unaligned device-path node.
    CopyMem(&Writer->Text[Writer->Length], Text, Count * sizeof(CHAR16));
    Writer->Length += Count;
    Writer->Text[Writer->Length] = 0;
  }
}

VOID TextAppendHex(TEXT_WRITER *Writer, UINT64 Value) {
  // Room for "0x", the 16 digits of a full 64-bit value and the terminator. The digits are filled
  // in from the back, lowest first.
  CHAR8 Digits[2 + 16 + 1];
  UINTN Start = sizeof(Digits) - 1;
  Digits[Start] = 0;
  // The body runs before the test, so zero still gives one digit. 0x2A stores "A", then "2", then
  // the prefix in front.
  do {
    Digits[--Start] = kHexDigits[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  Digits[--Start] = 'x';
  Digits[--Start] = '0';
  TextAppendAscii(Writer, &Digits[Start]);
}

VOID TextAppendDecimal(TEXT_WRITER *Writer, UINT64 Value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits.
  CHAR8 Digits[20 + 1];
  UINTN Start = sizeof(Digits) - 1;
  Digits[Start] = 0;
  do {
    Digits[--Start] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  TextAppendAscii(Writer, &Digits[Start]);
}

VOID TextAppendGuid(TEXT_WRITER *Writer, const EFI_GUID *Guid) {
  EFI_GUID Copy;
  // Copied bytewise so that a GUID inside an unaligned node can be read field by field.
  CopyMem(&Copy, Guid, sizeof(Copy));
  // 32 digits, 4 hyphens and the terminator.
  CHAR8 Text[37];
  UINTN At = 0;
  for (INTN Shift = 28; Shift >= 0; Shift -= 4) {
    Text[At++] = kHexDigits[(Copy.Data1 >> Shift) & 0xF];
  }
  Text[At++] = '-';
  for (INTN Shift = 12; Shift >= 0; Shift -= 4) {
    Text[At++] = kHexDigits[(Copy.Data2 >> Shift) & 0xF];
  }
  Text[At++] = '-';
  for (INTN Shift = 12; Shift >= 0; Shift -= 4) {
    Text[At++] = kHexDigits[(Copy.Data3 >> Shift) & 0xF];
  }
  for (UINTN Index = 0; Index < 8; Index++) {
    // Data4 is written in memory order, with hyphens before its first and third bytes to form the
    // last two groups.
    if (Index == 0 || Index == 2) {
      Text[At++] = '-';
    }
    Text[At++] = kHexDigits[Copy.Data4[Index] >> 4];
    Text[At++] = kHexDigits[Copy.Data4[Index] & 0xF];
  }
  Text[At] = 0;
  TextAppendAscii(Writer, Text);
}

VOID TextAppendHexBytes(TEXT_WRITER *Writer, const UINT8 *Bytes, UINTN Count) {
  // Checked before doubling: a very large Count could wrap in Count * 2 and get past Reserve's own
  // limit.
  if (Count > TEXT_WRITER_MAX_LENGTH / 2) {
    Writer->Failed = TRUE;
    return;
  }
  if (Reserve(Writer, Count * 2)) {
    for (UINTN Index = 0; Index < Count; Index++) {
      Put(Writer, (CHAR16)kHexDigits[Bytes[Index] >> 4]);
      Put(Writer, (CHAR16)kHexDigits[Bytes[Index] & 0xF]);
    }
  }
}

VOID TextAppendIpv4(TEXT_WRITER *Writer, const UINT8 Address[4]) {
  for (UINTN Index = 0; Index < 4; Index++) {
    if (Index != 0) {
      TextAppendChar(Writer, u'.');
    }
    TextAppendDecimal(Writer, Address[Index]);
  }
}

VOID TextAppendIpv6(TEXT_WRITER *Writer, const UINT8 Address[16]) {
  for (UINTN Index = 0; Index < 16; Index += 2) {
    if (Index != 0) {
      TextAppendChar(Writer, u':');
    }
    // The bytes are in network order: 0x20, 0x01 become the group "2001", and two zero bytes
    // become a single "0". ParseIpv6 accepts these shortened groups.
    UINT64 Group = ((UINT64)Address[Index] << 8) | Address[Index + 1];
    // Groups are written without the "0x" of TextAppendHex.
    CHAR8 Digits[5];
    UINTN Start = sizeof(Digits) - 1;
    Digits[Start] = 0;
    do {
      Digits[--Start] = kHexDigits[Group & 0xF];
      Group >>= 4;
    } while (Group != 0);
    TextAppendAscii(Writer, &Digits[Start]);
  }
}
