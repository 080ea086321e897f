// The Internet checksum (RFC 1071 one's-complement arithmetic) over byte buffers and packets.
// Relies on the packet records of packet.h.
#pragma once

#include "netrune/netlib/packet.h"

// 16-bit one's-complement sum of Len bytes, summed as words in the processor's byte order, so
// that the value stored back as a 16-bit word is already in network order. An odd last byte
// counts as a word whose other byte is 0.
UINT16 NetChecksumBuffer(const VOID *Bytes, UINT32 Len);

// One's-complement sum of two 16-bit sums.
UINT16 NetChecksumAdd(UINT16 A, UINT16 B);

// 16-bit one's-complement sum of a packet's data; a datagram whose stored checksum is right
// sums to 0xFFFF.
UINT16 NetPacketChecksum(NET_PACKET *Packet);
