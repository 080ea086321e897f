// Groups: the multicast groups an instance joins and leaves, kept in its own array (network
// order, join order) over the service's reference-counted IGMP records. Relies on the IGMP
// membership and its group-array helpers.
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/igmp.h"
#include "netrune/ip4/instance.h"

namespace {

BOOLEAN SameAddress(const EFI_IPv4_ADDRESS *A, const EFI_IPv4_ADDRESS *B) {
  return CompareMem(A, B, sizeof(EFI_IPv4_ADDRESS)) == 0;
}

}  // namespace

EFI_STATUS Ip4InstanceGroupChange(IP4_PROTOCOL_INSTANCE *Instance, BOOLEAN Join,
                                  const EFI_IPv4_ADDRESS *Group) {
  if (Join) {
    for (UINT32 I = 0; I < Instance->JoinedGroupCount; I++) {
      if (SameAddress(&Instance->JoinedGroups[I], Group)) {
        return EFI_ALREADY_STARTED;
      }
    }
    EFI_IPv4_ADDRESS *Grown =
        Ip4GroupListAdd(Instance->JoinedGroups, Instance->JoinedGroupCount, Group);
    if (Grown == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(Ip4IgmpJoin(Instance, Ip4HostAddress(*Group)))) {
      FreePool(Grown);
      return EFI_DEVICE_ERROR;
    }
    FreePool(Instance->JoinedGroups);
    Instance->JoinedGroups = Grown;
    Instance->JoinedGroupCount++;
    return EFI_SUCCESS;
  }

  // From the last to the first, so that removing an entry does not move those still to visit.
  for (UINT32 I = Instance->JoinedGroupCount; I-- > 0;) {
    EFI_IPv4_ADDRESS Joined = Instance->JoinedGroups[I];
    if (Group != nullptr && !SameAddress(&Joined, Group)) {
      continue;
    }
    if (EFI_ERROR(Ip4IgmpLeave(Instance, Ip4HostAddress(Joined)))) {
      return EFI_DEVICE_ERROR;
    }
    Instance->JoinedGroupCount =
        Ip4GroupListRemove(Instance->JoinedGroups, Instance->JoinedGroupCount, &Joined);
    if (Instance->JoinedGroupCount == 0) {
      FreePool(Instance->JoinedGroups);
      Instance->JoinedGroups = nullptr;
    }
    if (Group != nullptr) {
      return EFI_SUCCESS;
    }
  }
  return Group != nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag,
                            EFI_IPv4_ADDRESS *GroupAddress) {
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (GroupAddress != nullptr && !Ip4IsMulticast(Ip4HostAddress(*GroupAddress))) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_PROTOCOL_INSTANCE *Instance = IP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  EFI_STATUS Status = Ip4InstanceReadyStatus(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Ip4InstanceGroupChange(Instance, JoinFlag, GroupAddress);
}
