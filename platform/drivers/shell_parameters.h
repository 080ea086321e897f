// The platform's EFI_SHELL_PARAMETERS_PROTOCOL: what a shell installs on an application's image
// handle before starting it, the command line split into Argv/Argc the way the shell splits it.
// Relies on boot services (pool, protocol installation).
#pragma once

#include "uefi/protocol/shell_parameters.h"

// Splits CommandLine into arguments: spaces and tabs separate them; a double quote starts or
// ends a quoted stretch in which they do not (the quotes are dropped, "" is an empty argument);
// a caret before a double quote makes the quote literal. Every other character, a caret
// included, reaches the application as written, so that applications see their own escapes.
// *Argv is one pool block (the pointer array, NULL-terminated, then the texts) that the caller
// frees with FreePool; *Argc is the number of arguments.
EFI_STATUS ShellSplitCommandLine(const CHAR16 *CommandLine, CHAR16 ***Argv, UINTN *Argc);

// Installs the protocol on ImageHandle with the arguments of CommandLine (Argv[0] is the first
// word: the application's name). Nothing is left allocated on failure.
EFI_STATUS ShellParametersInstall(EFI_HANDLE ImageHandle, const CHAR16 *CommandLine);

// Removes the protocol installed by ShellParametersInstall and frees it.
EFI_STATUS ShellParametersUninstall(EFI_HANDLE ImageHandle);
