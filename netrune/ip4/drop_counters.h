// Why the IPv4 service dropped outside input: one counter per reason in every service record,
// so that tests and the host front ends can tell why a frame or datagram vanished, and the one
// debug line that names the reason. Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

struct IP4_SERVICE_BLOCK;

enum IP4_DROP_REASON : UINT32 {
  Ip4DropNoData = 0,             // a frame without a single byte
  Ip4DropShortHeader,            // fewer bytes than the fixed IPv4 header
  Ip4DropBadVersion,             // Version is not 4
  Ip4DropBadHeaderLength,        // HeaderLength below 5 words
  Ip4DropBadLength,              // TotalLength below the header or not the datagram's size
  Ip4DropBadChecksum,            // header checksum wrong
  Ip4DropNotForUs,               // destination is none of this host's
  Ip4DropBeyondMaximum,          // offset plus length ends beyond 65535
  Ip4DropBadOptions,             // options malformed, or a source route not completed
  Ip4DropFragmentDontFragment,   // a fragment with DF set
  Ip4DropFragmentBadLength,      // a fragment with MF whose length is not a multiple of 8
  Ip4DropFragmentAddsNothing,    // a fragment wholly inside what is held
  Ip4DropReassemblyFinalLength,  // the last fragment does not end at the datagram's length
  Ip4DropReassemblyExpired,      // an incomplete datagram outlived its 120 seconds
  Ip4DropReassemblyBound,        // an incomplete datagram freed to keep reassembly bounded
  Ip4DropNoResources,            // memory ran out while the input was handled
  Ip4DropIpSec,                  // the IPsec service refused or failed
  Ip4DropNoInstance,             // no instance accepted the datagram
  Ip4DropQueueExpired,           // a queued datagram outlived its receive timeout
  Ip4DropIcmpTooShort,           // an ICMP message shorter than its type needs
  Ip4DropIcmpBadChecksum,        // ICMP checksum wrong
  Ip4DropIcmpUnknownType,        // an ICMP type this host neither answers nor delivers
  Ip4DropIcmpRedirectRefused,    // a redirect for no address of ours, or off our subnet
  Ip4DropIcmpRedirectNoMatch,    // a redirect not from the gateway in use for that route
  Ip4DropIcmpEchoBadSource,      // an echo request from an address no reply may go to
  Ip4DropIgmpTooShort,           // an IGMP message under 8 bytes
  Ip4DropIgmpBadChecksum,        // IGMP checksum wrong
  Ip4DropIgmpUnknownType,        // an IGMP type a version-2 host does not act on
  Ip4DropReasonCount
};

struct IP4_DROP_COUNTERS {
  UINT64 Count[Ip4DropReasonCount];
};

// Counts one drop for Reason on the service and says why at the network debug level.
VOID Ip4CountDrop(IP4_SERVICE_BLOCK *IpSb, IP4_DROP_REASON Reason);

// The reason's name as the debug line prints it.
const CHAR8 *Ip4DropReasonName(IP4_DROP_REASON Reason);
