// ARP packets as they lie on the wire: the fixed header (hardware and protocol types, address
// lengths, operation) followed by sender and target addresses of the lengths it gives; for
// Ethernet and IPv4 the whole packet is 28 bytes. Relies on byte_order.h.
#pragma once

#include "common/wire/byte_order.h"

#define ARP_HW_TYPE_ETHERNET 1u
#define ARP_OP_REQUEST 1u
#define ARP_OP_REPLY 2u
// Address lengths of Ethernet and IPv4 in the header's length fields.
#define ARP_ETHERNET_HW_LENGTH 6u
#define ARP_IPV4_PROTOCOL_LENGTH 4u

// Offsets of the fixed header's fields.
#define ARP_HW_TYPE_OFFSET 0u
#define ARP_PROTOCOL_TYPE_OFFSET 2u
#define ARP_HW_LENGTH_OFFSET 4u
#define ARP_PROTOCOL_LENGTH_OFFSET 5u
#define ARP_OPERATION_OFFSET 6u
#define ARP_HEADER_SIZE 8u

#pragma pack(push, 1)
struct ARP_WIRE_HEADER {
  UINT8 HardwareType[2];
  UINT8 ProtocolType[2];
  UINT8 HardwareLength;
  UINT8 ProtocolLength;
  UINT8 Operation[2];
};

// The packet of Ethernet and IPv4.
struct ARP_ETHERNET_IPV4_PACKET {
  ARP_WIRE_HEADER Header;
  UINT8 SenderHardware[6];
  UINT8 SenderProtocol[4];
  UINT8 TargetHardware[6];
  UINT8 TargetProtocol[4];
};
#pragma pack(pop)
static_assert(sizeof(ARP_WIRE_HEADER) == ARP_HEADER_SIZE, "ARP_WIRE_HEADER");
static_assert(OFFSET_OF(ARP_WIRE_HEADER, Operation) == ARP_OPERATION_OFFSET, "ARP operation");
static_assert(sizeof(ARP_ETHERNET_IPV4_PACKET) == 28, "ARP_ETHERNET_IPV4_PACKET");
static_assert(OFFSET_OF(ARP_ETHERNET_IPV4_PACKET, TargetProtocol) == 24, "ARP target address");

// The whole packet for the given address lengths.
inline UINTN ArpPacketSize(UINTN HardwareLength, UINTN ProtocolLength) {
  return ARP_HEADER_SIZE + 2 * (HardwareLength + ProtocolLength);
}

// Where the four addresses of a packet with these lengths begin (from the packet's start).
inline UINTN ArpSenderHardwareOffset(UINTN, UINTN) {
  return ARP_HEADER_SIZE;
}
inline UINTN ArpSenderProtocolOffset(UINTN HardwareLength, UINTN) {
  return ARP_HEADER_SIZE + HardwareLength;
}
inline UINTN ArpTargetHardwareOffset(UINTN HardwareLength, UINTN ProtocolLength) {
  return ARP_HEADER_SIZE + HardwareLength + ProtocolLength;
}
inline UINTN ArpTargetProtocolOffset(UINTN HardwareLength, UINTN ProtocolLength) {
  return ARP_HEADER_SIZE + 2 * HardwareLength + ProtocolLength;
}
