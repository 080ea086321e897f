// Formatted text output: the SPrint family over UCS-2 and ASCII buffers, the length query, the
// value-to-text operation and the console print. All of them are entries to PrintCore
// (print_core.cpp); nothing here allocates except ConsolePrint.
#pragma once

#include "uefi/base.h"

// The firmware's maximum string length: formats, string arguments and results stay below it.
#define PRINT_MAX_STRING_LENGTH 1000000u

// Characters of the scratch buffer for the digits of a number and for the GUID, time and
// unknown-status texts.
#define PRINT_SCRATCH_CHARACTERS 38u

// Characters ConsolePrint formats into, terminator excluded.
#define CONSOLE_PRINT_MAX_CHARACTERS 320u

// Modes of PrintCore: the width of the format and of the output, and counting without output.
#define PRINT_MODE_FORMAT_WIDE 0x01u
#define PRINT_MODE_OUTPUT_WIDE 0x02u
#define PRINT_MODE_COUNT_ONLY 0x04u

// Public flags of WideValueToText.
#define VALUE_TO_TEXT_LEFT_ALIGN 0x01u
#define VALUE_TO_TEXT_COMMA 0x08u
#define VALUE_TO_TEXT_ZERO_FILL 0x20u
#define VALUE_TO_TEXT_HEX 0x80u

// The formatter. Buffer holds BufferSize characters of the output width (ignored when counting);
// the output is cut at BufferSize - 1 characters and always terminated. Returns the characters
// written (or counted), terminator excluded.
UINTN PrintCore(VOID *Buffer, UINTN BufferSize, UINT32 Mode, const VOID *Format, VA_LIST Marker);

// BufferSize is in bytes; the result is in characters, terminator excluded.
UINTN WideSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...);
UINTN WideVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString,
                  VA_LIST Marker);
UINTN NarrowSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN NarrowVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                    VA_LIST Marker);

// The characters WideVSPrint would write into a large enough buffer; writes nothing.
UINTN WideVSPrintLength(const CHAR16 *FormatString, VA_LIST Marker);

// Writes Value as text into Buffer, which holds Width + 1 characters (38 when Width is 0).
// Flags: VALUE_TO_TEXT_*. Returns the characters written, terminator excluded.
UINTN WideValueToText(CHAR16 *Buffer, UINTN Flags, INT64 Value, UINTN Width);

// Formats into a pool buffer of 320 characters and writes the text to the system table's
// console output. Returns the characters printed, or 0 when nothing could be printed.
UINTN ConsolePrint(const CHAR16 *Format, ...);
