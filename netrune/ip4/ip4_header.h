// The IPv4 header between its two orders: swapping a header in place between network and host
// order, reading the addresses of a host-order header, and writing a datagram's header (with
// its options, for the first or a later fragment) into a packet's head room. Relies on
// netlib's packet, common/wire's byte swaps and the EFI_IP4_HEADER record.
#pragma once

#include "common/wire/byte_order.h"
#include "common/wire/ipv4.h"
#include "netrune/netlib/packet.h"
#include "uefi/protocol/ip4.h"

// The header may lie at any alignment: an address's four bytes are moved, never read through
// a cast. A fixed-size move compiles to one load or store even without the library's builtins.
// These are inline: every datagram goes through them several times.
inline UINT32 Ip4HeaderReadAddress(const EFI_IPv4_ADDRESS *Address) {
  UINT32 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}
inline VOID Ip4HeaderWriteAddress(EFI_IPv4_ADDRESS *Address, UINT32 Value) {
  __builtin_memcpy(Address, &Value, sizeof(Value));
}

// Swaps TotalLength, Identification, Fragmentation and both addresses in place (Checksum is
// left alone) and returns Header; applying it twice restores the header.
inline EFI_IP4_HEADER *Ip4HeaderToHost(EFI_IP4_HEADER *Header) {
  Header->TotalLength = WireSwap16(Header->TotalLength);
  Header->Identification = WireSwap16(Header->Identification);
  Header->Fragmentation = WireSwap16(Header->Fragmentation);
  Ip4HeaderWriteAddress(&Header->SourceAddress,
                        WireSwap32(Ip4HeaderReadAddress(&Header->SourceAddress)));
  Ip4HeaderWriteAddress(&Header->DestinationAddress,
                        WireSwap32(Ip4HeaderReadAddress(&Header->DestinationAddress)));
  return Header;
}

// The addresses of a host-order header, as host-order values.
inline UINT32 Ip4HeaderSource(const EFI_IP4_HEADER *Header) {
  return Ip4HeaderReadAddress(&Header->SourceAddress);
}
inline UINT32 Ip4HeaderDestination(const EFI_IP4_HEADER *Header) {
  return Ip4HeaderReadAddress(&Header->DestinationAddress);
}
inline VOID Ip4HeaderSetSource(EFI_IP4_HEADER *Header, UINT32 Address) {
  Ip4HeaderWriteAddress(&Header->SourceAddress, Address);
}
inline VOID Ip4HeaderSetDestination(EFI_IP4_HEADER *Header, UINT32 Address) {
  Ip4HeaderWriteAddress(&Header->DestinationAddress, Address);
}

// Whether all 20 bytes of the fixed header are zero (how IPsec marks a tunnelled datagram).
// Every received datagram is asked, and its first byte already says no.
inline BOOLEAN Ip4HeaderIsZero(const EFI_IP4_HEADER *Header) {
  const UINT8 *Bytes = (const UINT8 *)Header;
  for (UINTN I = 0; I < sizeof(EFI_IP4_HEADER); I++) {
    if (Bytes[I] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// Writes Header (host order) in network order, with the options a fragment at its offset must
// carry, into the packet's head room; the packet's Ip.Ip4 then points at it. TotalLength is the
// packet's size with the header, and the checksum is computed. EFI_BAD_BUFFER_SIZE when the head
// room is too small (nothing is changed then).
EFI_STATUS Ip4BuildHeader(NET_PACKET *Packet, const EFI_IP4_HEADER *Header, const UINT8 *Options,
                          UINT32 OptionsLength);

// The two halves of Ip4BuildHeader, for a caller that takes the header's room itself before the
// packet's bytes are shared: the length of the header a datagram or fragment at Header's offset
// carries, and the writing of it into Bytes, the first HeaderLength bytes of the packet's data.
// Without options that is the fixed part, known inline; the options' share is worked out by
// Ip4BuiltOptionsLength.
UINT32 Ip4BuiltOptionsLength(const EFI_IP4_HEADER *Header, const UINT8 *Options,
                             UINT32 OptionsLength);
inline UINT32 Ip4BuiltHeaderLength(const EFI_IP4_HEADER *Header, const UINT8 *Options,
                                   UINT32 OptionsLength) {
  return OptionsLength == 0
             ? IPV4_MIN_HEADER_SIZE
             : IPV4_MIN_HEADER_SIZE + Ip4BuiltOptionsLength(Header, Options, OptionsLength);
}
VOID Ip4WriteHeader(NET_PACKET *Packet, UINT8 *Bytes, UINT32 HeaderLength,
                    const EFI_IP4_HEADER *Header, const UINT8 *Options, UINT32 OptionsLength);
