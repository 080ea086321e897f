// Lookups over the service's joined-group records: by group address and by multicast MAC.
// Relies on igmp_state.h and common/lib (lists, memory compare).
#include "netrune/ip4/igmp_state.h"

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/memory.h"

VOID Ip4IgmpStateInit(IP4_IGMP_STATE *State) {
  ASSERT(State != nullptr);
  State->V1RouterPresent = 0;
  InitializeListHead(&State->Groups);
}

IP4_IGMP_GROUP *Ip4IgmpFindGroup(IP4_IGMP_STATE *State, UINT32 Group) {
  ASSERT(State != nullptr);
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &State->Groups) {
    IP4_IGMP_GROUP *Record = BASE_CR(Entry, IP4_IGMP_GROUP, Link);
    if (Record->Address == Group) {
      return Record;
    }
  }
  return nullptr;
}

INTN Ip4IgmpCountMac(IP4_IGMP_STATE *State, const EFI_MAC_ADDRESS *Mac) {
  ASSERT(State != nullptr && Mac != nullptr);
  INTN Count = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &State->Groups) {
    IP4_IGMP_GROUP *Record = BASE_CR(Entry, IP4_IGMP_GROUP, Link);
    if (CompareMem(&Record->MulticastMac, Mac, sizeof(EFI_MAC_ADDRESS)) == 0) {
      Count++;
    }
  }
  return Count;
}
