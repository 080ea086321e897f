// Ip4IgmpStart, Ip4IgmpJoin, Ip4IgmpLeave and Ip4IgmpCleanUp (igmp.h): the service's group
// records with their reference counts, and the managed network's multicast filter, which keeps
// a MAC while any record maps to it. Relies on igmp_state.h, the MAC mapping of
// destination_cast.h, the IGMP wire format and the pool.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/pool.h"
#include "common/wire/igmp.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/igmp.h"

namespace {

// A record for Group, not yet in the list, with its MAC; nullptr (and the status) on failure.
IP4_IGMP_GROUP *CreateGroup(IP4_SERVICE_BLOCK *IpSb, UINT32 Group, INTN DelayTime,
                            BOOLEAN WeReported, EFI_STATUS *Status) {
  IP4_IGMP_GROUP *Record = (IP4_IGMP_GROUP *)AllocateZeroPool(sizeof(IP4_IGMP_GROUP));
  if (Record == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  InitializeListHead(&Record->Link);
  Record->RefCnt = 1;
  Record->Address = Group;
  Record->DelayTime = DelayTime;
  Record->WeReported = WeReported;
  *Status = Ip4MulticastToMac(IpSb->ManagedNetwork, Group, &Record->MulticastMac);
  if (EFI_ERROR(*Status)) {
    FreePool(Record);
    return nullptr;
  }
  return Record;
}

// Asks the managed network to receive the new record's MAC (one it already takes is fine: two
// groups may share it) and puts the record at the head of the list. Takes the record: on
// failure it is freed.
EFI_STATUS ReceiveAndInsert(IP4_SERVICE_BLOCK *IpSb, IP4_IGMP_GROUP *Record) {
  EFI_STATUS Status =
      IpSb->ManagedNetwork->Groups(IpSb->ManagedNetwork, TRUE, &Record->MulticastMac);
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    FreePool(Record);
    return Status;
  }
  InsertHeadList(&IpSb->IgmpState.Groups, &Record->Link);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS Ip4IgmpStart(IP4_SERVICE_BLOCK *IpSb) {
  ASSERT(IpSb != nullptr);
  EFI_STATUS Status;
  IP4_IGMP_GROUP *Record = CreateGroup(IpSb, IGMP_ALL_SYSTEMS_GROUP, 0, FALSE, &Status);
  if (Record == nullptr) {
    return Status;
  }
  return ReceiveAndInsert(IpSb, Record);
}

VOID Ip4IgmpCleanUp(IP4_SERVICE_BLOCK *IpSb) {
  ASSERT(IpSb != nullptr);
  while (!IsListEmpty(&IpSb->IgmpState.Groups)) {
    IP4_IGMP_GROUP *Record = BASE_CR(GetFirstNode(&IpSb->IgmpState.Groups), IP4_IGMP_GROUP, Link);
    RemoveEntryList(&Record->Link);
    FreePool(Record);
  }
  IpSb->IgmpState.V1RouterPresent = 0;
}

EFI_STATUS Ip4IgmpJoin(IP4_PROTOCOL_INSTANCE *Instance, UINT32 Group) {
  ASSERT(Instance != nullptr && Instance->OwnerService != nullptr);
  IP4_SERVICE_BLOCK *IpSb = Instance->OwnerService;
  IP4_IGMP_GROUP *Record = Ip4IgmpFindGroup(&IpSb->IgmpState, Group);
  if (Record != nullptr) {
    Record->RefCnt++;
    return EFI_SUCCESS;
  }
  EFI_STATUS Status;
  Record = CreateGroup(IpSb, Group, IP4_IGMP_UNSOLICITED_REPORT_DELAY, TRUE, &Status);
  if (Record == nullptr) {
    return Status;
  }
  Status = Ip4IgmpSendReport(IpSb, Group);
  if (EFI_ERROR(Status)) {
    FreePool(Record);
    return Status;
  }
  return ReceiveAndInsert(IpSb, Record);
}

EFI_STATUS Ip4IgmpLeave(IP4_PROTOCOL_INSTANCE *Instance, UINT32 Group) {
  ASSERT(Instance != nullptr && Instance->OwnerService != nullptr);
  IP4_SERVICE_BLOCK *IpSb = Instance->OwnerService;
  IP4_IGMP_STATE *State = &IpSb->IgmpState;
  IP4_IGMP_GROUP *Record = Ip4IgmpFindGroup(State, Group);
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }
  // A record at 0 is one whose last leave the managed network refused: this leave retries it.
  if (Record->RefCnt > 0) {
    Record->RefCnt--;
  }
  if (Record->RefCnt > 0) {
    return EFI_SUCCESS;
  }
  // Another group on the same MAC still needs the frames.
  if (Ip4IgmpCountMac(State, &Record->MulticastMac) == 1) {
    EFI_STATUS Status =
        IpSb->ManagedNetwork->Groups(IpSb->ManagedNetwork, FALSE, &Record->MulticastMac);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      return Status;  // the record stays, at RefCnt 0, so a later join counts from there
    }
  }
  // Only the last reporter owes the routers a leave, and a version-1 router knows none.
  if (Record->WeReported && State->V1RouterPresent == 0) {
    Ip4IgmpSendMessage(IpSb, IGMP_ALL_ROUTERS_GROUP, IGMP_TYPE_LEAVE_GROUP, Group);
  }
  RemoveEntryList(&Record->Link);
  FreePool(Record);
  return EFI_SUCCESS;
}
