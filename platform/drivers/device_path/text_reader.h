// Reading the arguments of one device-node text ("Keyword(arg,arg,...)"): the argument cursor
// and the value parsers (numbers, GUIDs, hexadecimal bytes, IPv4 and IPv6 addresses, keywords).
// Every parser says whether the text was well formed; none reads outside its span. Relies on
// uefi/base.h only.
#pragma once

#include "uefi/base.h"

// Characters [Start, Start + Length), not terminated.
struct TEXT_SPAN {
  const CHAR16 *Start;
  UINTN Length;
};

struct ARG_READER {
  const CHAR16 *Cursor;
  const CHAR16 *End;
  BOOLEAN Exhausted;  // the last argument has been taken
};

// Over the text between the parentheses.
VOID ArgReaderInit(ARG_READER *Reader, TEXT_SPAN Arguments);
// The next argument with surrounding spaces removed; commas inside double quotes do not split.
// After the last one, every further argument is the empty span (missing trailing arguments
// read as empty).
TEXT_SPAN ArgNext(ARG_READER *Reader);
// TRUE when every argument has been taken (surplus arguments make a node text invalid).
BOOLEAN ArgReaderDone(const ARG_READER *Reader);

BOOLEAN SpanIsEmpty(TEXT_SPAN Span);
// Case-sensitive comparison with an ASCII word.
BOOLEAN SpanEquals(TEXT_SPAN Span, const CHAR8 *Word);

// Decimal, or hexadecimal after "0x"/"0X". The empty span reads as 0 (an argument left out).
// FALSE for anything else, or a value above Max.
BOOLEAN ParseNumber(TEXT_SPAN Span, UINT64 Max, UINT64 *Value);
// 8-4-4-4-12 hexadecimal digits, either case.
BOOLEAN ParseGuid(TEXT_SPAN Span, EFI_GUID *Guid);
// Pairs of hexadecimal digits, in memory order. With Bytes NULL only *Count is computed; else
// at most MaxCount bytes are written. FALSE for an odd count or a non-digit.
BOOLEAN ParseHexBytes(TEXT_SPAN Span, UINT8 *Bytes, UINTN MaxCount, UINTN *Count);
// Dotted decimal; the empty span is 0.0.0.0.
BOOLEAN ParseIpv4(TEXT_SPAN Span, UINT8 Address[4]);
// Eight hexadecimal groups separated by colons, "::" standing for a run of zero groups; the
// empty span is all zeros.
BOOLEAN ParseIpv6(TEXT_SPAN Span, UINT8 Address[16]);
// The characters between a pair of double quotes around the whole span (FALSE when the span is
// not quoted).
BOOLEAN SpanUnquote(TEXT_SPAN Span, TEXT_SPAN *Inner);
