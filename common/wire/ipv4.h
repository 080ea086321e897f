// The IPv4 header as it lies on the wire (RFC 791): offsets of its fields, the flag and
// fragment-offset bits, option codes with their copy flag, and the protocol numbers this system
// carries. The header record itself is EFI_IP4_HEADER of uefi/protocol/ip4.h. Relies on
// byte_order.h.
#pragma once

#include "common/wire/byte_order.h"

#define IPV4_VERSION 4u
#define IPV4_MIN_HEADER_SIZE 20u
#define IPV4_MAX_HEADER_SIZE 60u
#define IPV4_MAX_OPTIONS_SIZE (IPV4_MAX_HEADER_SIZE - IPV4_MIN_HEADER_SIZE)
#define IPV4_MAX_PACKET_SIZE 65535u

// Field offsets.
#define IPV4_VERSION_IHL_OFFSET 0u
#define IPV4_TOS_OFFSET 1u
#define IPV4_TOTAL_LENGTH_OFFSET 2u
#define IPV4_IDENTIFICATION_OFFSET 4u
#define IPV4_FRAGMENT_OFFSET 6u
#define IPV4_TTL_OFFSET 8u
#define IPV4_PROTOCOL_OFFSET 9u
#define IPV4_CHECKSUM_OFFSET 10u
#define IPV4_SOURCE_OFFSET 12u
#define IPV4_DESTINATION_OFFSET 16u

// The 16-bit fragment field (host order): reserved bit, don't-fragment, more-fragments and the
// offset of the piece in 8-byte units.
#define IPV4_FLAG_RESERVED 0x8000u
#define IPV4_FLAG_DONT_FRAGMENT 0x4000u
#define IPV4_FLAG_MORE_FRAGMENTS 0x2000u
#define IPV4_FRAGMENT_OFFSET_MASK 0x1FFFu
#define IPV4_FRAGMENT_UNIT 8u

// Options: the first byte is the type (copy flag, class, number); all but the two one-byte
// options carry a length byte that counts the type and length bytes too.
#define IPV4_OPTION_COPY_FLAG 0x80u
#define IPV4_OPTION_END 0u
#define IPV4_OPTION_NOP 1u
#define IPV4_OPTION_RECORD_ROUTE 7u
#define IPV4_OPTION_TIMESTAMP 68u
#define IPV4_OPTION_SECURITY 130u
#define IPV4_OPTION_LOOSE_SOURCE_ROUTE 131u
#define IPV4_OPTION_STREAM_ID 136u
#define IPV4_OPTION_STRICT_SOURCE_ROUTE 137u
#define IPV4_OPTION_ROUTER_ALERT 148u
#define IPV4_OPTION_ROUTER_ALERT_SIZE 4u

// Protocol numbers.
#define IPV4_PROTOCOL_ICMP 1u
#define IPV4_PROTOCOL_IGMP 2u
#define IPV4_PROTOCOL_TCP 6u
#define IPV4_PROTOCOL_UDP 17u

#define IPV4_DEFAULT_TTL 64u

// The version and header length of a header that begins at Bytes (at least one byte there).
inline UINT8 Ipv4Version(const UINT8 *Bytes) {
  return (UINT8)(Bytes[IPV4_VERSION_IHL_OFFSET] >> 4);
}

inline UINTN Ipv4HeaderLength(const UINT8 *Bytes) {
  return (UINTN)(Bytes[IPV4_VERSION_IHL_OFFSET] & 0x0Fu) * 4u;
}
