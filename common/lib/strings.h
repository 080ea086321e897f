// Null-terminated UCS-2 (CHAR16) and ASCII (CHAR8) string routines. The bounded forms (*S)
// check everything before they write and leave the destination untouched on failure.
// Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

// No string of ours is longer than this many characters (terminator not counted); routines
// that measure an unterminated string stop here instead of running through memory.
inline constexpr UINTN MAX_STRING_LENGTH = 1000000;

inline constexpr UINTN MAX_UINTN_VALUE = ~(UINTN)0;

// ---- UCS-2 ----

// Characters before the terminator; 0 for NULL; at most MAX_STRING_LENGTH.
UINTN StrLen(const CHAR16 *String);
// Bytes including the terminator ((StrLen + 1) * 2); 0 for NULL.
UINTN StrSize(const CHAR16 *String);
// Characters before the terminator, looking at no more than MaxSize characters (MaxSize when
// there is no terminator among them); 0 for NULL.
UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize);

// Difference of the first differing characters (First minus Second, as unsigned character
// values), 0 when equal. StrnCmp compares at most Length characters.
INTN StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString);
INTN StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length);

// Bounded copies and concatenation. DestMax is the capacity of Destination in characters,
// terminator included. Results:
//   EFI_INVALID_PARAMETER  Destination or Source NULL, DestMax 0 or above MAX_STRING_LENGTH,
//                          Source and the written range overlap, (StrCatS) Destination holds
//                          no terminator within DestMax;
//   EFI_BUFFER_TOO_SMALL   the result and its terminator do not fit in DestMax characters.
EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
// Copies at most Length characters of Source (fewer when Source ends first), then a
// terminator.
EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);

// First occurrence of SearchString in String, or NULL. An empty SearchString matches at the
// start of String.
CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString);

// Number conversion. Rules shared by all forms:
// - leading spaces and tabs are skipped;
// - the number is the longest run of digits that follows (hexadecimal forms: 0-9, a-f, A-F,
//   after an optional "0x"/"0X" that counts only when a hexadecimal digit follows it);
// - whatever follows the digits ends the number and is not an error (EndPointer shows it);
// - a value that does not fit in UINTN saturates at MAX_UINTN_VALUE.
// The plain forms return the value (0 for NULL or when no digit is present). The S forms say
// what happened:
//   EFI_SUCCESS            a number was read; *Data holds it;
//   EFI_NOT_FOUND          no digit; *Data = 0 and *EndPointer = String;
//   EFI_UNSUPPORTED        overflow; *Data = MAX_UINTN_VALUE, *EndPointer after the digits;
//   EFI_INVALID_PARAMETER  String or Data NULL (nothing written).
UINTN StrDecimalToUintn(const CHAR16 *String);
UINTN StrHexToUintn(const CHAR16 *String);
EFI_STATUS StrDecimalToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
EFI_STATUS StrHexToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);

// 'a'..'z' to 'A'..'Z'; every other character unchanged.
CHAR16 CharToUpper(CHAR16 Char);

// ---- ASCII ----

UINTN AsciiStrLen(const CHAR8 *String);
UINTN AsciiStrSize(const CHAR8 *String);
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize);
INTN AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);
INTN AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length);
EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
UINTN AsciiStrDecimalToUintn(const CHAR8 *String);
UINTN AsciiStrHexToUintn(const CHAR8 *String);
EFI_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
EFI_STATUS AsciiStrHexToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
CHAR8 AsciiCharToUpper(CHAR8 Char);

// ---- Between the two ----

// Widens ASCII to UCS-2. DestMax in CHAR16 characters; results as StrCpyS.
EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);
// Narrows UCS-2 to ASCII. DestMax in CHAR8 characters; results as StrCpyS, and
// EFI_INVALID_PARAMETER when Source holds a character above 0x7F (nothing written).
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);
