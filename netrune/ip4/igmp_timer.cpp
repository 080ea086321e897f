// Ip4IgmpTick (igmp.h): once a second the version-1 window closes by one second and each
// pending report comes one second nearer; a report that falls due is sent, and the host counts
// as the last reporter whether or not the send succeeded. Relies on igmp_state.h and the
// report sender.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "netrune/ip4/igmp.h"

VOID Ip4IgmpTick(IP4_SERVICE_BLOCK *IpSb) {
  ASSERT(IpSb != nullptr);
  IP4_IGMP_STATE *State = &IpSb->IgmpState;
  if (State->V1RouterPresent > 0) {
    State->V1RouterPresent--;
  }
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &State->Groups) {
    IP4_IGMP_GROUP *Record = BASE_CR(Link, IP4_IGMP_GROUP, Link);
    if (Record->DelayTime > 0 && --Record->DelayTime == 0) {
      Ip4IgmpSendReport(IpSb, Record->Address);
      Record->WeReported = TRUE;
    }
  }
}
