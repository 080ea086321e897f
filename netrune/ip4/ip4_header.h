// The IPv4 header between its two orders: swapping a header in place between network and host
// order, reading the addresses of a host-order header, and writing a datagram's header (with
// its options, for the first or a later fragment) into a packet's head room. Relies on
// netlib's packet and the EFI_IP4_HEADER record.
#pragma once

#include "netrune/netlib/packet.h"
#include "uefi/protocol/ip4.h"

// Swaps TotalLength, Identification, Fragmentation and both addresses in place (Checksum is
// left alone) and returns Header; applying it twice restores the header.
EFI_IP4_HEADER *Ip4HeaderToHost(EFI_IP4_HEADER *Header);

// The addresses of a host-order header, as host-order values.
UINT32 Ip4HeaderSource(const EFI_IP4_HEADER *Header);
UINT32 Ip4HeaderDestination(const EFI_IP4_HEADER *Header);
VOID Ip4HeaderSetSource(EFI_IP4_HEADER *Header, UINT32 Address);
VOID Ip4HeaderSetDestination(EFI_IP4_HEADER *Header, UINT32 Address);

// Whether all 20 bytes of the fixed header are zero (how IPsec marks a tunnelled datagram).
BOOLEAN Ip4HeaderIsZero(const EFI_IP4_HEADER *Header);

// Writes Header (host order) in network order, with the options a fragment at its offset must
// carry, into the packet's head room; the packet's Ip.Ip4 then points at it. TotalLength is the
// packet's size with the header, and the checksum is computed. EFI_BAD_BUFFER_SIZE when the head
// room is too small (nothing is changed then).
EFI_STATUS Ip4BuildHeader(NET_PACKET *Packet, const EFI_IP4_HEADER *Header, const UINT8 *Options,
                          UINT32 OptionsLength);

// The two halves of Ip4BuildHeader, for a caller that takes the header's room itself before the
// packet's bytes are shared: the length of the header a datagram or fragment at Header's offset
// carries, and the writing of it into Bytes, the first HeaderLength bytes of the packet's data.
UINT32 Ip4BuiltHeaderLength(const EFI_IP4_HEADER *Header, const UINT8 *Options,
                            UINT32 OptionsLength);
VOID Ip4WriteHeader(NET_PACKET *Packet, UINT8 *Bytes, UINT32 HeaderLength,
                    const EFI_IP4_HEADER *Header, const UINT8 *Options, UINT32 OptionsLength);
