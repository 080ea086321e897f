// Reading the loader's arguments in its two invocation modes: from the shell's argument vector
// (through the shell command-line parser) or from the load options of a boot option (tokenised
// here). Both fill the same five outputs. Relies on the shell parser, the loaded image and the
// loader's messages.
#pragma once

#include "uefi/base.h"

// MachineNumber when no -a was given.
inline constexpr UINTN LOADER_NO_MACHINE_NUMBER = 0xFFFFFFFF;

// Shell mode. On EFI_SUCCESS *KernelPath is set and the others when given (pool strings, the
// caller's); on an error every output is NULL and the message has been shown: string 2 and
// EFI_VOLUME_CORRUPTED for an option the loader does not know, the usage text and
// EFI_INVALID_PARAMETER for other than one kernel path, string 7 and EFI_OUT_OF_RESOURCES for -a
// with -d, EFI_ABORTED without the shell library.
EFI_STATUS ReadShellArguments(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath,
                              CHAR16 **CommandLine, UINTN *MachineNumber);

// Boot-option mode, over the load options of the running image. Outputs as above; errors: the
// usage text and EFI_INVALID_PARAMETER without options, string 5 and EFI_NOT_FOUND for a flag in
// the kernel's place, strings 4, 6 or 7 and EFI_INVALID_PARAMETER for a bad flag, a missing value
// or -a with -d.
EFI_STATUS ReadOptionArguments(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath,
                               CHAR16 **CommandLine, UINTN *MachineNumber);

// The next token of *Cursor (a NUL-terminated string): spaces skipped, then everything up to an
// unquoted space; a caret makes the next character literal, a double quote toggles quoting and
// both are dropped. *Token is a pool string for the caller and *Cursor is left on the character
// that ended it. EFI_NOT_FOUND when the token is empty (nothing is allocated then),
// EFI_OUT_OF_RESOURCES without pool.
EFI_STATUS TakeNextToken(const CHAR16 **Cursor, CHAR16 **Token);

// Exactly two characters, the first a hyphen.
BOOLEAN LooksLikeFlag(const CHAR16 *Token);
