// The size of a file on a TFTP server, asked for with the transfer-size option before the
// download. Relies on the MTFTP4 declarations.
#pragma once

#include "uefi/protocol/mtftp4.h"

// Asks the server for FileName (null-terminated) with the option "tsize" = "0" and reads the
// first "tsize" option of its answer as a decimal number into *FileSize. A number too large for
// 64 bits reads as the largest value (the caller refuses sizes above its limit). The answer
// packet and the option table are freed here, on every path. EFI_UNSUPPORTED when the answer
// holds no such option, EFI_PROTOCOL_ERROR when its value is not a decimal number, otherwise
// the status of the failing GetInfo or ParseOptions.
EFI_STATUS QueryTftpFileSize(EFI_MTFTP4_PROTOCOL *Mtftp4, UINT8 *FileName, UINT64 *FileSize);
