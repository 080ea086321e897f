// The loader's link to the UEFI Shell: the shell protocol, the shell parameters of this image
// (or the older shell interface) and the page-break switch. Relies on boot services only; a
// missing shell is not an error (boot-option mode does not use it).
#pragma once

#include "uefi/system_table.h"

struct EFI_SHELL_PROTOCOL;
struct EFI_SHELL_PARAMETERS_PROTOCOL;

// Finds EFI_SHELL_PROTOCOL (on ImageHandle, else anywhere) and EFI_SHELL_PARAMETERS_PROTOCOL (on
// ImageHandle), or else the older shell interface on ImageHandle. Returns EFI_SUCCESS even when
// none is there; a second call for the same image and firmware changes nothing, a call for
// another one forgets the earlier state (a run that never reached its teardown).
EFI_STATUS ShellLibraryInitialize(EFI_HANDLE ImageHandle);

// Closes what ShellLibraryInitialize opened on the image handle and forgets the pointers.
VOID ShellLibraryTeardown();

// TRUE when the image has an argument vector from a shell (either interface).
BOOLEAN ShellLibraryHasArguments();

// The argument vector of this image; FALSE (and nothing written) without a shell.
BOOLEAN ShellLibraryGetArguments(CHAR16 *const **Argv, UINTN *Argc);

// The shell protocol found at initialisation, or NULL.
EFI_SHELL_PROTOCOL *ShellLibraryShell();

// Turns on the shell's page-break mode; without a shell protocol nothing happens.
VOID ShellLibraryEnablePageBreak();
