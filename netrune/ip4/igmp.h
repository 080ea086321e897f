// IGMP host side (versions 1 and 2) of an IPv4 service: group records shared by the service's
// instances with reference counts, the managed network's multicast filter, reports (sent on
// joining, repeated once, and on queries after their delay unless another host reports first),
// leave messages while no version-1 router is present, and the instances' arrays of joined
// groups. IGMP messages are consumed here, never delivered. Relies on the service and instance
// records and igmp_state.h.
#pragma once

#include "common/wire/ipv4.h"
#include "netrune/ip4/igmp_state.h"
#include "netrune/ip4/ip4_records.h"

// Seconds before the second, unsolicited report of a new group.
#define IP4_IGMP_UNSOLICITED_REPORT_DELAY 10
// Seconds a version-1 query makes the host speak version 1.
#define IP4_IGMP_V1_ROUTER_PRESENT_TIME 400
// The MaxRespTime (tenths of a second) a version-1 query, which carries none, stands for.
#define IP4_IGMP_V1_MAX_RESP_TIME 100

// Carried by every IGMP message the driver sends.
extern const UINT8 Ip4RouterAlertOption[IPV4_OPTION_ROUTER_ALERT_SIZE];

// Joins the all-systems group for the service (no report is ever sent for it): EFI_SUCCESS,
// EFI_OUT_OF_RESOURCES or the managed network's status (nothing is left on failure).
EFI_STATUS Ip4IgmpStart(IP4_SERVICE_BLOCK *IpSb);

// Frees every group record of the service, for its destruction; the managed network's filter
// goes with its MNP child.
VOID Ip4IgmpCleanUp(IP4_SERVICE_BLOCK *IpSb);

// One more join of Group (host order) by an instance of its service. A new group is reported at
// once and again 10 seconds later, and its MAC is added to the receive filter. EFI_SUCCESS,
// EFI_OUT_OF_RESOURCES, or the status of the MAC mapping, the report or the managed network;
// a failed first join leaves no record.
EFI_STATUS Ip4IgmpJoin(IP4_PROTOCOL_INSTANCE *Instance, UINT32 Group);

// One join fewer. The last one stops receiving the MAC unless another group maps to it, sends a
// leave message if this host reported last and no version-1 router is present, and frees the
// record. EFI_NOT_FOUND when the group is not joined; the managed network's error (other than
// EFI_NOT_FOUND) leaves the record with RefCnt 0.
EFI_STATUS Ip4IgmpLeave(IP4_PROTOCOL_INSTANCE *Instance, UINT32 Group);

// Entry from the receive path; takes the packet (the message, network order; Header is the
// host-order IPv4 header). EFI_SUCCESS, or EFI_INVALID_PARAMETER for a message dropped as too
// short or with a bad checksum.
EFI_STATUS Ip4IgmpReceive(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet);

// Once a second: the version-1 router timer and the reports that fall due.
VOID Ip4IgmpTick(IP4_SERVICE_BLOCK *IpSb);

// A version-1 report while a version-1 router is present, else a version-2 one, sent to Group.
EFI_STATUS Ip4IgmpSendReport(IP4_SERVICE_BLOCK *IpSb, UINT32 Group);

// Builds one message of Type about Group and sends it to Destination (host order) with TTL 1 and
// the router-alert option. EFI_OUT_OF_RESOURCES or the status of Ip4SendDatagram.
EFI_STATUS Ip4IgmpSendMessage(IP4_SERVICE_BLOCK *IpSb, UINT32 Destination, UINT8 Type,
                              UINT32 Group);

// A new array of Count + 1 addresses: those of Groups, then Group; nullptr when memory runs out.
// Groups stays the caller's to free.
EFI_IPv4_ADDRESS *Ip4GroupListAdd(const EFI_IPv4_ADDRESS *Groups, UINT32 Count,
                                  const EFI_IPv4_ADDRESS *Group);

// Removes the first Group from Groups in place, moving the later entries down; the new count
// (Count unchanged when Group is not there, 0 for an empty array).
UINT32 Ip4GroupListRemove(EFI_IPv4_ADDRESS *Groups, UINT32 Count, const EFI_IPv4_ADDRESS *Group);
