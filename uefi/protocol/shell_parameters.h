// EFI_SHELL_PARAMETERS_PROTOCOL: the argument vector and standard handles that the UEFI Shell
// installs on the image handle of every program it runs. Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

#define EFI_SHELL_PARAMETERS_PROTOCOL_GUID \
  EFI_GUID_INIT(0x752f3136, 0x4e16, 0x4fdc, 0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca)
inline constexpr EFI_GUID kEfiShellParametersProtocolGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;

// An open shell file; the shell protocol's file members take it.
typedef VOID *SHELL_FILE_HANDLE;

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;  // Argv[0] is the program as invoked; quotes already removed
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40, "EFI_SHELL_PARAMETERS_PROTOCOL");
static_assert(OFFSET_OF(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8, "Argc");
static_assert(OFFSET_OF(EFI_SHELL_PARAMETERS_PROTOCOL, StdIn) == 16, "StdIn");
