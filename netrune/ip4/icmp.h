// ICMP in the IPv4 core: the class of each message type, the (type, code) pairs the driver
// declares as supported, and the handling of received messages (echo requests answered,
// redirects applied to the instances' route caches, errors and other queries delivered to the
// instances). The driver never sends an ICMP error of its own. Relies on the service record.
#pragma once

#include "netrune/ip4/ip4_records.h"

#define IP4_ICMP_CLASS_INVALID 0u  // dropped
#define IP4_ICMP_CLASS_ERROR 1u
#define IP4_ICMP_CLASS_QUERY 2u

// Rows for types 0 to 16; higher types are invalid.
#define IP4_ICMP_TYPE_CLASS_COUNT 17u
extern const UINT8 Ip4IcmpTypeClass[IP4_ICMP_TYPE_CLASS_COUNT];

// What GetModeData reports as IcmpTypeList; callers only read it.
#define IP4_ICMP_SUPPORTED_TYPE_COUNT 23u
extern const EFI_IP4_ICMP_TYPE Ip4IcmpSupportedTypes[IP4_ICMP_SUPPORTED_TYPE_COUNT];

// Every handler below takes the packet (the message, network order) whatever it returns; Header
// is the received datagram's IPv4 header in host order. EFI_INVALID_PARAMETER means the message
// was dropped (and counted).

// Entry from the receive path: length, type and checksum (a checksum field of 0 is taken
// unverified), then the handler of the type's class. Otherwise the chosen handler's status.
EFI_STATUS Ip4IcmpReceive(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet);

// Error messages of at least 28 bytes: redirects are applied, the others delivered to the
// instances with Status EFI_ICMP_ERROR (matched by the quoted datagram's protocol).
EFI_STATUS Ip4IcmpHandleError(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet);

// Message holds the first 28 bytes of the redirect. Changes the next hop of each instance's
// cached route to the quoted destination, when the redirect came from the gateway that route
// uses; the service's own table and no route are changed. EFI_SUCCESS, or EFI_INVALID_PARAMETER
// when the quoted source is no address of ours or the new gateway is off its subnet.
EFI_STATUS Ip4IcmpHandleRedirect(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header,
                                 NET_PACKET *Packet, const UINT8 *Message);

// Query messages of at least 8 bytes: echo requests are answered, the others delivered.
EFI_STATUS Ip4IcmpHandleQuery(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet);

// Answers an echo request from a contiguous copy of it, to the requester, TTL 64, from the
// address of the interface the reply leaves by. The request is freed; the status is the send's
// (EFI_OUT_OF_RESOURCES when no copy can be made).
EFI_STATUS Ip4IcmpSendEchoReply(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header,
                                NET_PACKET *Packet);
