// The download of one file through a configured MTFTP4 instance into image pages: the size
// asked for first, then reads into a buffer that grows in 16 MiB steps while the file does not
// fit, with the progress display on the console. Relies on the MTFTP4 declarations.
#pragma once

#include "uefi/protocol/mtftp4.h"
#include "uefi/system_table.h"

// Without an announced size the buffer is 16 MiB, which is also the largest tried; a larger
// announced size is taken rounded up to this step.
inline constexpr UINT64 TFTP_DEFAULT_BUFFER_SIZE = 0x1000000;

// Downloads FileName (null-terminated, 8-bit) into pages of EfiBootServicesCode placed as
// AllocationType and *Address ask (no fallback). On success *Address is the image's start and
// *ImageSize its size; the caller owns exactly EFI_SIZE_TO_PAGES(*ImageSize) pages. On failure
// nothing is kept. An announced size above LOADER_TFTP_BUFFER_LIMIT is EFI_BAD_BUFFER_SIZE; a
// file still too large for the last buffer EFI_BUFFER_TOO_SMALL; a read that succeeds with
// nothing EFI_LOAD_ERROR, with more than its buffer EFI_BAD_BUFFER_SIZE.
EFI_STATUS TftpDownload(EFI_MTFTP4_PROTOCOL *Mtftp4, UINT8 *FileName,
                        EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Address,
                        UINTN *ImageSize);
