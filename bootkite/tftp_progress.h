// The progress display of a TFTP download: a 40-position bar with a kilobyte counter when the
// server announced the size, a counter alone every 50 KiB when it did not. It runs as the
// check-packet callback of the read token and never stops the transfer. Relies on the MTFTP4
// declarations and ConsolePrint.
#pragma once

#include "uefi/protocol/mtftp4.h"

// The read token's Context: the state of one download attempt, owned by the download.
struct TFTP_PROGRESS {
  UINT64 AnnouncedSize;  // size the server announced; 0 when unknown
  UINT64 Received;       // data bytes received so far
  UINT64 LastShown;      // Received at the last display update
};
static_assert(sizeof(TFTP_PROGRESS) == 24, "TFTP_PROGRESS");

inline constexpr UINT64 TFTP_PROGRESS_BAR_POSITIONS = 40;
// Bytes between two updates of the counter when the size is unknown.
inline constexpr UINT64 TFTP_PROGRESS_UNKNOWN_STEP = 51200;

// CheckPacket of the read token (Token->Context is a TFTP_PROGRESS). Counts the data of every
// DATA packet and redraws the display when the bar advances (or, beyond an announced size that
// turned out too small, every 50 KiB with the bar full); other packets, and DATA packets too
// short for their header, change nothing. The display keeps its width: 53 characters with a
// bar, 10 without. Always EFI_SUCCESS.
EFI_STATUS EFIAPI ShowTftpProgress(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token,
                                   UINT16 PacketLength, EFI_MTFTP4_PACKET *Packet);
