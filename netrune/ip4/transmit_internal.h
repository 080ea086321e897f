// What the transmit path's files share: sending a datagram that does not fit the link as
// pieces cut from it. Relies on transmit.h.
#pragma once

#include "netrune/ip4/transmit.h"

// Hands every piece but the first (offset 0) to the link, last piece first, then trims Packet to
// the first piece and writes its header in front of it (Header's flags set for it). MaxDatagram
// is the largest datagram the link takes, HeaderLength that of the unfragmented header.
// EFI_SUCCESS or the failing step's status; the pieces already handed over are the caller's to
// cancel.
EFI_STATUS Ip4SendPieces(IP4_LINK_INTERFACE *Interface, IP4_PROTOCOL_INSTANCE *Instance,
                         NET_PACKET *Packet, EFI_IP4_HEADER *Header, const UINT8 *Options,
                         UINT32 OptionsLength, UINT32 NextHop, UINT32 MaxDatagram,
                         UINT32 HeaderLength);
