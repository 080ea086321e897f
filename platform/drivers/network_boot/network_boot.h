// A network-boot handle that serves one boot file from memory: EFI_LOAD_FILE_PROTOCOL (the boot
// file, asked for by size first as a boot manager does) beside an EFI_PXE_BASE_CODE_PROTOCOL
// whose only working members are Start and Stop. A base code started through the protocol
// counts as started by another program: LoadFile then answers EFI_ALREADY_STARTED until it is
// stopped, as a busy PXE client does. Relies on boot services.
#pragma once

#include "uefi/protocol/device_path.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/pxe_base_code.h"

// Copies the Size bytes of BootFile and DevicePath and installs the device path, the load file
// and the base code protocols on a new handle.
EFI_STATUS NetworkBootInstall(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const VOID *BootFile,
                              UINTN Size, EFI_HANDLE *Handle);

// Uninstalls a handle made by NetworkBootInstall and frees its copies.
EFI_STATUS NetworkBootUninstall(EFI_HANDLE Handle);

struct NETWORK_BOOT_COUNTS {
  UINT64 LoadFileCalls;
  UINT64 BusyAnswers;  // LoadFile calls that found the base code started by someone else
  UINT64 Stops;
};

// The counts of the handle's protocols, or NULL when Handle is none of ours.
const NETWORK_BOOT_COUNTS *NetworkBootCounts(EFI_HANDLE Handle);
