// Ip4IgmpReceive (igmp.h): queries set the delay of the reports they ask for (a version-1 query
// also starts the version-1 window), and another host's report suppresses ours. The message is
// checked whole before a field of it is read. Relies on the IGMP wire format, the checksum and
// igmp_state.h.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/wire/igmp.h"
#include "netrune/ip4/igmp.h"
#include "netrune/netlib/checksum.h"

namespace {

// Every record the query asks about reports within Delay seconds; a report already due sooner
// keeps its time.
VOID HandleQuery(IP4_IGMP_STATE *State, const UINT8 *Message) {
  UINT32 MaxRespTime = Message[IGMP_MAX_RESP_TIME_OFFSET];
  if (MaxRespTime == 0) {
    State->V1RouterPresent = IP4_IGMP_V1_ROUTER_PRESENT_TIME;
    MaxRespTime = IP4_IGMP_V1_MAX_RESP_TIME;
  }
  INTN Delay = (INTN)(MaxRespTime / 10);
  UINT32 Group = WireRead32(Message + IGMP_GROUP_OFFSET);
  if (Group == IGMP_ALL_SYSTEMS_GROUP) {
    return;
  }
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &State->Groups) {
    IP4_IGMP_GROUP *Record = BASE_CR(Link, IP4_IGMP_GROUP, Link);
    if (Group != 0 && Record->Address != Group) {
      continue;
    }
    if (Record->DelayTime == 0 || Record->DelayTime > Delay) {
      Record->DelayTime = Delay > 0 ? Delay : 1;
    }
  }
}

// Another member answered for the group: our pending report, and the leave it would owe, go.
VOID HandleReport(IP4_IGMP_STATE *State, const UINT8 *Message) {
  IP4_IGMP_GROUP *Record = Ip4IgmpFindGroup(State, WireRead32(Message + IGMP_GROUP_OFFSET));
  if (Record != nullptr && Record->DelayTime > 0) {
    Record->DelayTime = 0;
    Record->WeReported = FALSE;
  }
}

}  // namespace

EFI_STATUS Ip4IgmpReceive(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet) {
  ASSERT(IpSb != nullptr && Header != nullptr && Packet != nullptr);
  UINT8 Message[IGMP_MESSAGE_SIZE];
  IP4_DROP_REASON Reason;
  if (NetPacketCopy(Packet, 0, IGMP_MESSAGE_SIZE, Message) != IGMP_MESSAGE_SIZE) {
    Reason = Ip4DropIgmpTooShort;
    goto OnDrop;
  }
  // Unlike ICMP, IGMP has no way to leave the checksum out.
  if ((UINT16)~NetPacketChecksum(Packet) != 0) {
    Reason = Ip4DropIgmpBadChecksum;
    goto OnDrop;
  }
  NetPacketFree(Packet);
  switch (Message[IGMP_TYPE_OFFSET]) {
    case IGMP_TYPE_MEMBERSHIP_QUERY:
      HandleQuery(&IpSb->IgmpState, Message);
      break;
    case IGMP_TYPE_V1_MEMBERSHIP_REPORT:
    case IGMP_TYPE_V2_MEMBERSHIP_REPORT:
      HandleReport(&IpSb->IgmpState, Message);
      break;
    default:
      // Leave messages are for routers, and later versions' types for later hosts.
      Ip4CountDrop(IpSb, Ip4DropIgmpUnknownType);
      break;
  }
  return EFI_SUCCESS;

OnDrop:
  NetPacketFree(Packet);
  Ip4CountDrop(IpSb, Reason);
  return EFI_INVALID_PARAMETER;
}
