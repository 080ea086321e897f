// A growing UCS-2 text in pool memory, for the device-path-to-text service: strings, single
// characters, numbers, GUIDs, addresses and hexadecimal bytes are appended; the first allocation
// failure spoils the text for good. Relies on common/lib/pool.h.
#pragma once

#include "uefi/base.h"

struct TEXT_WRITER {
  CHAR16 *Text;    // pool buffer, always terminated while Failed is FALSE
  UINTN Length;    // characters before the terminator
  UINTN Capacity;  // characters the buffer holds, terminator included
  BOOLEAN Failed;  // memory ran out (or the text grew past its limit)
};

// Texts longer than this are refused: no path of ours needs more, and it keeps every size
// computation far from overflowing.
inline constexpr UINTN TEXT_WRITER_MAX_LENGTH = 0x100000;

VOID TextWriterInit(TEXT_WRITER *Writer);
// The text (the caller owns and frees it), or NULL when any append failed; the writer is empty
// afterwards either way.
CHAR16 *TextWriterTake(TEXT_WRITER *Writer);
// Frees what was written (for callers that give up).
VOID TextWriterDiscard(TEXT_WRITER *Writer);
// Cuts the text back to its first Length characters (what a writer that changed its mind had
// appended goes).
VOID TextWriterTruncate(TEXT_WRITER *Writer, UINTN Length);

VOID TextAppendChar(TEXT_WRITER *Writer, CHAR16 Char);
VOID TextAppendAscii(TEXT_WRITER *Writer, const CHAR8 *Text);
// Count characters of Text (which need not be terminated).
VOID TextAppendWide(TEXT_WRITER *Writer, const CHAR16 *Text, UINTN Count);
// "0x" and upper-case hexadecimal digits, no leading zeros ("0x0" for zero).
VOID TextAppendHex(TEXT_WRITER *Writer, UINT64 Value);
VOID TextAppendDecimal(TEXT_WRITER *Writer, UINT64 Value);
// 8-4-4-4-12 upper-case hexadecimal digits in the usual byte order of a GUID's text.
VOID TextAppendGuid(TEXT_WRITER *Writer, const EFI_GUID *Guid);
// Two upper-case hexadecimal digits per byte, in memory order, no separators.
VOID TextAppendHexBytes(TEXT_WRITER *Writer, const UINT8 *Bytes, UINTN Count);
// Dotted decimal.
VOID TextAppendIpv4(TEXT_WRITER *Writer, const UINT8 Address[4]);
// Eight groups of hexadecimal digits separated by colons, no compression.
VOID TextAppendIpv6(TEXT_WRITER *Writer, const UINT8 Address[16]);
