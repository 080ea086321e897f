// EFI_LOAD_FILE_PROTOCOL and EFI_LOAD_FILE2_PROTOCOL: load a file named by a device path from a
// device that is not a file system (network boot, for instance). Relies on system_table.h.
#pragma once

#include "uefi/system_table.h"

#define EFI_LOAD_FILE_PROTOCOL_GUID \
  EFI_GUID_INIT(0x56ec3091, 0x954c, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
inline constexpr EFI_GUID kEfiLoadFileProtocolGuid = EFI_LOAD_FILE_PROTOCOL_GUID;

#define EFI_LOAD_FILE2_PROTOCOL_GUID \
  EFI_GUID_INIT(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d)
inline constexpr EFI_GUID kEfiLoadFile2ProtocolGuid = EFI_LOAD_FILE2_PROTOCOL_GUID;

struct EFI_LOAD_FILE_PROTOCOL;

// Buffer none or *BufferSize too small: EFI_BUFFER_TOO_SMALL with the size needed.
// BootPolicy TRUE: the request comes from the boot manager (FilePath may be only the device).
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This,
                                          EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                          UINTN *BufferSize, VOID *Buffer OPTIONAL);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};

// The second form: same member, never for boot selection (BootPolicy must be FALSE).
typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;
