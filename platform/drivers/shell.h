// The platform's EFI_SHELL_PROTOCOL, the part applications started from a shell rely on: file
// systems mapped as fs0:, ..., current directories, shell file paths to device paths and back,
// page break; other members answer EFI_UNSUPPORTED. Relies on boot services and common/lib.
#pragma once

#include "uefi/protocol/shell.h"

// Installs the shell protocol on *Handle (a new handle when NULL) and maps every handle that
// carries EFI_SIMPLE_FILE_SYSTEM_PROTOCOL (and a device path) as fs0:, fs1:, ... in the order
// LocateHandleBuffer returns them; the first mapping becomes the current one, directory "\".
// One shell exists per image: a second install gives EFI_ALREADY_STARTED (unless the first one
// was installed in a firmware that is gone, as a torn-down host model: that one is forgotten).
EFI_STATUS ShellProtocolInstall(EFI_HANDLE *Handle);

// Uninstalls it and frees the mappings.
EFI_STATUS ShellProtocolUninstall(EFI_HANDLE Handle);

// Drops the fsN mappings and maps the file systems present now (after a test adds volumes).
// Other mappings set through SetMap stay. The current mapping becomes the first file system.
EFI_STATUS ShellMapFileSystems();

// The protocol record while installed in the current firmware, else NULL.
EFI_SHELL_PROTOCOL *ShellProtocolInstance();
