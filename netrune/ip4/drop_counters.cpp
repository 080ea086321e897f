// The per-service drop counters and their debug line. Relies on the service record and the
// debug output.
#include "netrune/ip4/drop_counters.h"

#include "common/debug/debug.h"
#include "netrune/ip4/ip4_records.h"

namespace {

// Indexed by the reason's value, so the strings keep the order of the enum in drop_counters.h:
// Ip4DropBadHeaderLength is 3 and finds "bad header length". A reason added there needs its string
// at the same place here; a string short would shift the later names and leave the last entry
// null.
const CHAR8 *const kReasonNames[Ip4DropReasonCount] = {
    "frame without data",
    "shorter than an IPv4 header",
    "bad version",
    "bad header length",
    "bad total length",
    "bad header checksum",
    "not for this host",
    "ends beyond 65535 bytes",
    "bad options",
    "fragment with don't-fragment set",
    "fragment length not a multiple of 8",
    "fragment adds nothing",
    "reassembled length mismatch",
    "reassembly timed out",
    "reassembly bound reached",
    "out of resources",
    "IPsec refused",
    "no instance accepted",
    "receive timeout ran out",
    "ICMP message too short for its type",
    "bad ICMP checksum",
    "ICMP type not handled",
    "ICMP redirect refused",
    "ICMP redirect not from the gateway in use",
    "ICMP echo request from a broadcast or unset address",
    "IGMP message too short",
    "bad IGMP checksum",
    "IGMP type not handled",
};

}  // namespace

const CHAR8 *Ip4DropReasonName(IP4_DROP_REASON Reason) {
  // The enum is unsigned, so this one comparison bounds the index; Ip4DropReasonCount itself
  // yields "unknown".
  return Reason < Ip4DropReasonCount ? kReasonNames[Reason] : "unknown";
}

// Only counts and prints: the packet stays the caller's to free, as Ip4IcmpSendEchoReply does
// afterwards.
VOID Ip4CountDrop(IP4_SERVICE_BLOCK *IpSb, IP4_DROP_REASON Reason) {
  ASSERT(IpSb != nullptr && Reason < Ip4DropReasonCount);
  IpSb->Drops.Count[Reason]++;
  DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4: dropped: %a\n", Ip4DropReasonName(Reason));
}
