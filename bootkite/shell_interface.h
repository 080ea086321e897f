// The older (EFI 1.10) shell interface that shells before the UEFI Shell installed on an
// application's image handle; the loader falls back to its argument vector. Relies on
// uefi/base.h only (the file handles are kept opaque: the loader never uses them).
#pragma once

#include "uefi/base.h"

#define EFI_SHELL_INTERFACE_GUID \
  EFI_GUID_INIT(0x47c7b223, 0xc42a, 0x11d2, 0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
inline constexpr EFI_GUID kEfiShellInterfaceGuid = EFI_SHELL_INTERFACE_GUID;

struct EFI_SHELL_ARG_INFO {
  UINT32 Attributes;
};

struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  VOID *Info;  // EFI_LOADED_IMAGE_PROTOCOL of the image
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  VOID *StdIn;
  VOID *StdOut;
  VOID *StdErr;
  EFI_SHELL_ARG_INFO *ArgInfo;
  BOOLEAN EchoOn;
};
static_assert(OFFSET_OF(EFI_SHELL_INTERFACE, Argv) == 16, "Argv");
static_assert(OFFSET_OF(EFI_SHELL_INTERFACE, Argc) == 24, "Argc");
