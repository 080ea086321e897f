// The IGMP state that each IPv4 service embeds: the joined-group records and the version-1
// router timer, with the two lookups the rest of the core needs (group by address, records per
// multicast MAC). Joining, leaving, reports and queries are in igmp.h. Relies on
// common/lib/list.h.
#pragma once

#include "common/lib/list.h"
#include "uefi/base.h"

// One group joined by instances of a service.
struct IP4_IGMP_GROUP {
  LIST_ENTRY Link;               // place in IP4_IGMP_STATE.Groups
  INTN RefCnt;                   // joins by instances of the service
  UINT32 Address;                // host order
  INTN DelayTime;                // seconds until a report is due; 0: none pending
  BOOLEAN WeReported;            // this host sent the last report (it owes a leave)
  EFI_MAC_ADDRESS MulticastMac;  // the group's multicast MAC, from the managed network
};

struct IP4_IGMP_STATE {
  INTN V1RouterPresent;  // seconds left during which a version-1 router is assumed; 0: none
  LIST_ENTRY Groups;     // IP4_IGMP_GROUP records, newest first
};

// Makes the state empty (no groups, no version-1 router).
VOID Ip4IgmpStateInit(IP4_IGMP_STATE *State);

// The record of Group (host order), or nullptr.
IP4_IGMP_GROUP *Ip4IgmpFindGroup(IP4_IGMP_STATE *State, UINT32 Group);

// How many records carry exactly this MulticastMac (all 32 bytes compared).
INTN Ip4IgmpCountMac(IP4_IGMP_STATE *State, const EFI_MAC_ADDRESS *Mac);
