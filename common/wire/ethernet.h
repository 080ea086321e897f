// The Ethernet II frame header as it lies on the wire: destination, source and the type field
// (an EtherType from 0x0600 up, the length of an 802.3 frame below), with the EtherTypes this
// system speaks. Relies on byte_order.h.
#pragma once

#include "common/wire/byte_order.h"

#define ETHERNET_ADDRESS_SIZE 6u
#define ETHERNET_HEADER_SIZE 14u
#define ETHERNET_DESTINATION_OFFSET 0u
#define ETHERNET_SOURCE_OFFSET 6u
#define ETHERNET_TYPE_OFFSET 12u
#define ETHERNET_TYPE_SIZE 2u
// The interface type of an Ethernet card (the ARP hardware type, as cards report it).
#define ETHERNET_IF_TYPE 1u
// Largest payload of a frame without a VLAN tag, and the shortest frame (without its CRC) that
// a card puts on the wire: shorter ones are padded, so receivers see link padding.
#define ETHERNET_MAX_PAYLOAD 1500u
#define ETHERNET_MIN_FRAME_SIZE 60u
#define ETHERNET_MAX_FRAME_SIZE (ETHERNET_HEADER_SIZE + ETHERNET_MAX_PAYLOAD)
// What a whole tagged frame adds to the payload besides the header: the VLAN tag and the
// frame check sequence.
#define ETHERNET_VLAN_TAG_SIZE 4u
#define ETHERNET_FCS_SIZE 4u
#define ETHERNET_MAX_TAGGED_FRAME_WITH_FCS \
  (ETHERNET_MAX_FRAME_SIZE + ETHERNET_VLAN_TAG_SIZE + ETHERNET_FCS_SIZE)

// Type field values below this one are 802.3 lengths, not EtherTypes.
#define ETHERNET_MIN_ETHER_TYPE 0x0600u
#define ETHERNET_TYPE_IPV4 0x0800u
#define ETHERNET_TYPE_ARP 0x0806u
#define ETHERNET_TYPE_VLAN 0x8100u
#define ETHERNET_TYPE_IPV6 0x86DDu

// IPv4 multicast groups map to 01:00:5e followed by the low 23 bits of the group address.
#define ETHERNET_IPV4_MULTICAST_PREFIX0 0x01u
#define ETHERNET_IPV4_MULTICAST_PREFIX1 0x00u
#define ETHERNET_IPV4_MULTICAST_PREFIX2 0x5Eu
#define ETHERNET_IPV4_MULTICAST_LOW_MASK 0x7Fu
// IPv6 multicast groups map to 33:33 followed by the last four bytes of the group address.
#define ETHERNET_IPV6_MULTICAST_PREFIX 0x33u
// The group bit: the lowest bit of an address's first byte.
#define ETHERNET_GROUP_BIT 0x01u

#pragma pack(push, 1)
struct ETHERNET_HEADER {
  UINT8 Destination[ETHERNET_ADDRESS_SIZE];
  UINT8 Source[ETHERNET_ADDRESS_SIZE];
  UINT8 Type[2];  // network order; read it with EthernetTypeField
};
#pragma pack(pop)
static_assert(sizeof(ETHERNET_HEADER) == ETHERNET_HEADER_SIZE, "ETHERNET_HEADER");
static_assert(OFFSET_OF(ETHERNET_HEADER, Type) == ETHERNET_TYPE_OFFSET, "Ethernet type field");

// The type field of a media header whose type field sits at TypeOffset (12 on Ethernet, where
// the two addresses come first). The caller has checked that TypeOffset + 2 bytes are there.
inline UINT16 EthernetTypeField(const UINT8 *Header, UINTN TypeOffset = ETHERNET_TYPE_OFFSET) {
  return WireRead16(Header + TypeOffset);
}

inline VOID EthernetSetTypeField(UINT8 *Header, UINT16 Type,
                                 UINTN TypeOffset = ETHERNET_TYPE_OFFSET) {
  WireWrite16(Header + TypeOffset, Type);
}

// Media headers laid out as Ethernet's (destination, source, type field) for addresses of any
// size: where the type field sits and how long the header is.
inline UINTN EthernetTypeOffsetFor(UINTN AddressSize) {
  return 2 * AddressSize;
}
inline UINTN EthernetHeaderSizeFor(UINTN AddressSize) {
  return 2 * AddressSize + ETHERNET_TYPE_SIZE;
}

// Reads the type field of a frame of Length bytes with AddressSize-byte addresses. FALSE (and
// *Type untouched) when the frame ends before the field does: the one place a received frame's
// type is read, so that no reader goes past a short frame.
inline BOOLEAN EthernetReadTypeField(const UINT8 *Frame, UINTN Length, UINT16 *Type,
                                     UINTN AddressSize = ETHERNET_ADDRESS_SIZE) {
  UINTN Offset = EthernetTypeOffsetFor(AddressSize);
  if (Frame == nullptr || Length < Offset + ETHERNET_TYPE_SIZE) {
    return FALSE;
  }
  *Type = EthernetTypeField(Frame, Offset);
  return TRUE;
}

// Whether the first byte of an address has the group (multicast or broadcast) bit.
inline BOOLEAN EthernetIsGroupAddress(const UINT8 *Address) {
  return (Address[0] & ETHERNET_GROUP_BIT) != 0;
}
