// ICMP messages as they lie on the wire (RFC 792): the 4-byte type, code and checksum, the
// 8-byte header of every message, the quoted IPv4 header of an error message, and the message
// types with their classes. Relies on byte_order.h and ipv4.h.
#pragma once

#include "common/wire/byte_order.h"
#include "common/wire/ipv4.h"

#define ICMP_TYPE_OFFSET 0u
#define ICMP_CODE_OFFSET 1u
#define ICMP_CHECKSUM_OFFSET 2u
// Type, code and checksum: what every message carries.
#define ICMP_FIXED_SIZE 4u
// The fixed part plus the type-dependent word (identifier and sequence, gateway, unused).
#define ICMP_HEADER_SIZE 8u
// An error message quotes the offending datagram's IPv4 header after its 8-byte header.
#define ICMP_ERROR_QUOTE_OFFSET ICMP_HEADER_SIZE
#define ICMP_ERROR_MIN_SIZE (ICMP_HEADER_SIZE + IPV4_MIN_HEADER_SIZE)
// The Protocol field of the quoted header, counted from the start of the message.
#define ICMP_ERROR_QUOTED_PROTOCOL_OFFSET (ICMP_ERROR_QUOTE_OFFSET + IPV4_PROTOCOL_OFFSET)
// The quoted header's addresses: the datagram this host sent that the error concerns.
#define ICMP_ERROR_QUOTED_SOURCE_OFFSET (ICMP_ERROR_QUOTE_OFFSET + IPV4_SOURCE_OFFSET)
#define ICMP_ERROR_QUOTED_DESTINATION_OFFSET (ICMP_ERROR_QUOTE_OFFSET + IPV4_DESTINATION_OFFSET)
// A redirect's type-dependent word: the gateway to use from now on.
#define ICMP_REDIRECT_GATEWAY_OFFSET 4u
// An echo message's type-dependent word: identifier, then sequence number.
#define ICMP_ECHO_IDENTIFIER_OFFSET 4u
#define ICMP_ECHO_SEQUENCE_OFFSET 6u

#define ICMP_TYPE_ECHO_REPLY 0u
#define ICMP_TYPE_DESTINATION_UNREACHABLE 3u
#define ICMP_TYPE_SOURCE_QUENCH 4u
#define ICMP_TYPE_REDIRECT 5u
#define ICMP_TYPE_ECHO_REQUEST 8u
#define ICMP_TYPE_TIME_EXCEEDED 11u
#define ICMP_TYPE_PARAMETER_PROBLEM 12u
#define ICMP_TYPE_TIMESTAMP 13u
#define ICMP_TYPE_TIMESTAMP_REPLY 14u
#define ICMP_TYPE_INFORMATION_REQUEST 15u
#define ICMP_TYPE_INFORMATION_REPLY 16u
// Codes of destination unreachable and redirect.
#define ICMP_CODE_UNREACHABLE_HIGHEST 12u
#define ICMP_CODE_REDIRECT_HIGHEST 3u
#define ICMP_CODE_TIME_EXCEEDED_REASSEMBLY 1u
// Types above this one are neither errors nor queries.
#define ICMP_TYPE_HIGHEST_KNOWN 16u

// Error messages: they report a problem with a datagram whose header they quote.
inline BOOLEAN IcmpIsErrorType(UINT8 Type) {
  return Type == ICMP_TYPE_DESTINATION_UNREACHABLE || Type == ICMP_TYPE_SOURCE_QUENCH ||
         Type == ICMP_TYPE_REDIRECT || Type == ICMP_TYPE_TIME_EXCEEDED ||
         Type == ICMP_TYPE_PARAMETER_PROBLEM;
}

// Query messages (requests and the replies this host may be waiting for).
inline BOOLEAN IcmpIsQueryType(UINT8 Type) {
  return Type == ICMP_TYPE_ECHO_REPLY || Type == ICMP_TYPE_ECHO_REQUEST ||
         Type == ICMP_TYPE_TIMESTAMP || Type == ICMP_TYPE_INFORMATION_REQUEST ||
         Type == ICMP_TYPE_INFORMATION_REPLY;
}
