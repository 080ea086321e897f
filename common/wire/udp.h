// The UDP header as it lies on the wire (RFC 768): its size, the offsets of its four fields and
// the well-known ports this system speaks on (DHCP and TFTP). Relies on byte_order.h.
#pragma once

#include "common/wire/byte_order.h"

#define UDP_HEADER_SIZE 8u

// Field offsets; every field is 16 bits in network order.
#define UDP_SOURCE_PORT_OFFSET 0u
#define UDP_DESTINATION_PORT_OFFSET 2u
#define UDP_LENGTH_OFFSET 4u  // header and data
#define UDP_CHECKSUM_OFFSET 6u

#define UDP_PORT_DHCP_SERVER 67u
#define UDP_PORT_DHCP_CLIENT 68u
#define UDP_PORT_TFTP 69u
