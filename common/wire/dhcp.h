// The DHCP message as it lies on the wire (RFC 2131, options of RFC 2132): the fixed BOOTP
// header with its field offsets, the options cookie, the option codes and message types this
// system reads or writes, and the overload values that move options into the file and sname
// fields. Relies on byte_order.h; the ports are in udp.h.
#pragma once

#include "common/wire/byte_order.h"
#include "common/wire/udp.h"

// Fixed header: offsets, sizes and values.
#define DHCP_OP_OFFSET 0u
#define DHCP_HTYPE_OFFSET 1u
#define DHCP_HLEN_OFFSET 2u
#define DHCP_HOPS_OFFSET 3u
#define DHCP_XID_OFFSET 4u
#define DHCP_SECS_OFFSET 8u
#define DHCP_FLAGS_OFFSET 10u
#define DHCP_CIADDR_OFFSET 12u  // client's current address
#define DHCP_YIADDR_OFFSET 16u  // "your" address: the one offered or leased
#define DHCP_SIADDR_OFFSET 20u  // next server (TFTP)
#define DHCP_GIADDR_OFFSET 24u  // relay agent
#define DHCP_CHADDR_OFFSET 28u
#define DHCP_CHADDR_SIZE 16u
#define DHCP_SNAME_OFFSET 44u
#define DHCP_SNAME_SIZE 64u
#define DHCP_FILE_OFFSET 108u
#define DHCP_FILE_SIZE 128u
#define DHCP_HEADER_SIZE 236u
#define DHCP_MAGIC_OFFSET 236u
#define DHCP_OPTIONS_OFFSET 240u  // first option byte, right after the cookie

#define DHCP_MAGIC_COOKIE 0x63825363u  // 99.130.83.99
#define DHCP_OP_BOOTREQUEST 1u
#define DHCP_OP_BOOTREPLY 2u
#define DHCP_HTYPE_ETHERNET 1u
#define DHCP_FLAG_BROADCAST 0x8000u

// Options: a code byte, then (except for pad and end) a length byte and that many data bytes.
#define DHCP_OPTION_HEADER_SIZE 2u
#define DHCP_OPTION_PAD 0u
#define DHCP_OPTION_SUBNET_MASK 1u
#define DHCP_OPTION_ROUTER 3u
#define DHCP_OPTION_DNS_SERVERS 6u
#define DHCP_OPTION_HOST_NAME 12u
#define DHCP_OPTION_REQUESTED_ADDRESS 50u
#define DHCP_OPTION_LEASE_TIME 51u
#define DHCP_OPTION_OVERLOAD 52u
#define DHCP_OPTION_MESSAGE_TYPE 53u
#define DHCP_OPTION_SERVER_ID 54u
#define DHCP_OPTION_PARAMETER_REQUEST_LIST 55u
#define DHCP_OPTION_TFTP_SERVER_NAME 66u
#define DHCP_OPTION_BOOTFILE_NAME 67u
#define DHCP_OPTION_END 255u

// Values of the overload option: where more options continue after the options field.
#define DHCP_OVERLOAD_FILE 1u
#define DHCP_OVERLOAD_SNAME 2u
#define DHCP_OVERLOAD_BOTH 3u

// Values of the message-type option.
#define DHCP_MESSAGE_DISCOVER 1u
#define DHCP_MESSAGE_OFFER 2u
#define DHCP_MESSAGE_REQUEST 3u
#define DHCP_MESSAGE_DECLINE 4u
#define DHCP_MESSAGE_ACK 5u
#define DHCP_MESSAGE_NAK 6u
#define DHCP_MESSAGE_RELEASE 7u
#define DHCP_MESSAGE_INFORM 8u

static_assert(DHCP_CHADDR_OFFSET + DHCP_CHADDR_SIZE == DHCP_SNAME_OFFSET, "chaddr, then sname");
static_assert(DHCP_SNAME_OFFSET + DHCP_SNAME_SIZE == DHCP_FILE_OFFSET, "sname, then file");
static_assert(DHCP_FILE_OFFSET + DHCP_FILE_SIZE == DHCP_HEADER_SIZE, "file ends the header");
static_assert(DHCP_MAGIC_OFFSET + 4 == DHCP_OPTIONS_OFFSET, "the cookie precedes the options");
