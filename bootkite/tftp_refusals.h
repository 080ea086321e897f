// What the TFTP download refused of its outside input (the path it was asked to load, what the
// server announced and sent, what the MTFTP4 service reported), counted by reason; each refusal
// is also said at DEBUG_LEVEL_INFO through CountLoadRefusal. Relies on load_refusals.h.
#pragma once

#include "bootkite/load_refusals.h"

struct TFTP_REFUSALS {
  UINT64 Ipv6Path;           // an IPv6 node: the download speaks IPv4 only
  UINT64 WideFileName;       // a file name with a character that does not fit in a byte
  UINT64 BadAnnouncedSize;   // a "tsize" value that is not a decimal number inside its packet
  UINT64 AnnouncedTooLarge;  // an announced size above the loader's TFTP buffer limit
  UINT64 ShortDataPacket;    // a DATA packet shorter than its header
  UINT64 ImpossibleSize;     // a read that said it delivered more than its buffer held
  UINT64 EmptyFile;          // a read that succeeded with no byte of the file
};

TFTP_REFUSALS *TftpRefusals();
