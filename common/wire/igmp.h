// IGMP messages of versions 1 and 2 as they lie on the wire (RFC 1112, RFC 2236): the 8-byte
// message with its field offsets, the message types, the groups every host and every router
// belong to, and the router-alert option the messages travel with. Relies on byte_order.h and
// ipv4.h.
#pragma once

#include "common/wire/byte_order.h"
#include "common/wire/ipv4.h"

#define IGMP_MESSAGE_SIZE 8u
#define IGMP_TYPE_OFFSET 0u
// Tenths of a second a query gives hosts to answer; 0 in a version-1 query.
#define IGMP_MAX_RESP_TIME_OFFSET 1u
// Over the whole message, never optional.
#define IGMP_CHECKSUM_OFFSET 2u
#define IGMP_GROUP_OFFSET 4u

#define IGMP_TYPE_MEMBERSHIP_QUERY 0x11u
#define IGMP_TYPE_V1_MEMBERSHIP_REPORT 0x12u
#define IGMP_TYPE_V2_MEMBERSHIP_REPORT 0x16u
#define IGMP_TYPE_LEAVE_GROUP 0x17u

// 224.0.0.1 and 224.0.0.2, host order.
#define IGMP_ALL_SYSTEMS_GROUP 0xE0000001u
#define IGMP_ALL_ROUTERS_GROUP 0xE0000002u

// Messages never leave the link.
#define IGMP_TIME_TO_LIVE 1u

// The router-alert option (RFC 2113): type, length, and a value of 0 (examine the datagram).
#define IGMP_ROUTER_ALERT_VALUE_OFFSET 2u
