// The loader's user-facing texts: a string package registered in the HII database for the run,
// the messages and the usage text shown from it. Relies on the HII database and string
// protocols and the formatted output.
#pragma once

#include "uefi/protocol/hii.h"

// The package list the strings are registered under.
#define BOOTKITE_STRING_PACKAGE_GUID \
  EFI_GUID_INIT(0xd5d16edc, 0x35c5, 0x4866, 0xbd, 0xe5, 0x2b, 0x64, 0xa2, 0x26, 0x55, 0x6e)
inline constexpr EFI_GUID kBootkiteStringPackageGuid = BOOTKITE_STRING_PACKAGE_GUID;

// The package's one language.
inline constexpr CHAR8 kBootkiteStringLanguage[] = "en-US";

enum LOADER_STRING_ID : EFI_STRING_ID {
  STR_LANGUAGE_NAME = 1,
  STR_INVALID_PARAMETER = 2,  // %s: the argument
  STR_LOADER_ERROR = 3,       // %r: the status
  STR_INVALID_FLAG = 4,       // %c%c: the two characters of the flag
  STR_NO_KERNEL_PATH = 5,
  STR_MISSING_VALUE = 6,  // %c: the flag's letter
  STR_ATAG_AND_FDT = 7,
  STR_USAGE = 8,
};

// ShowMessage's output is cut to this many characters, the terminator included.
inline constexpr UINTN LOADER_MESSAGE_CHARACTERS = 80;

// Builds the package and registers it with the HII database, owned by ImageHandle. The HII
// protocols are looked up here. EFI_NOT_FOUND without them; otherwise the database's status.
EFI_STATUS RegisterLoaderStrings(EFI_HANDLE ImageHandle);

// Removes the package registered by RegisterLoaderStrings (nothing when none is).
VOID RemoveLoaderStrings();

// A pool copy of string Id in Language (NULL: the package's own), the caller's to free; NULL
// when it cannot be had.
CHAR16 *GetLoaderString(const CHAR8 *Language, EFI_STRING_ID Id);

// Formats string Id with the arguments into 80 characters (longer results are cut) and prints
// it. EFI_OUT_OF_RESOURCES when the string cannot be had.
EFI_STATUS ShowMessage(const CHAR8 *Language, UINTN Id, ...);

// Prints the usage text line by line; nothing when it cannot be had.
VOID ShowUsage(const CHAR8 *Language);
