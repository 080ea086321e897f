// Ip4GroupListAdd and Ip4GroupListRemove (igmp.h): an instance's array of joined groups
// (network order, join order), grown into a new array and shrunk in place. Relies on the pool
// and the memory routines.
#include "common/debug/debug.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/ip4/igmp.h"

EFI_IPv4_ADDRESS *Ip4GroupListAdd(const EFI_IPv4_ADDRESS *Groups, UINT32 Count,
                                  const EFI_IPv4_ADDRESS *Group) {
  ASSERT(Group != nullptr && (Groups != nullptr || Count == 0));
  EFI_IPv4_ADDRESS *Grown =
      (EFI_IPv4_ADDRESS *)AllocatePool(((UINTN)Count + 1) * sizeof(EFI_IPv4_ADDRESS));
  if (Grown == nullptr) {
    return nullptr;
  }
  if (Count > 0) {
    CopyMem(Grown, Groups, (UINTN)Count * sizeof(EFI_IPv4_ADDRESS));
  }
  CopyMem(&Grown[Count], Group, sizeof(EFI_IPv4_ADDRESS));
  return Grown;
}

UINT32 Ip4GroupListRemove(EFI_IPv4_ADDRESS *Groups, UINT32 Count, const EFI_IPv4_ADDRESS *Group) {
  ASSERT(Group != nullptr);
  if (Groups == nullptr || Count == 0) {
    return 0;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (CompareMem(&Groups[Index], Group, sizeof(EFI_IPv4_ADDRESS)) == 0) {
      CopyMem(&Groups[Index], &Groups[Index + 1],
              (UINTN)(Count - Index - 1) * sizeof(EFI_IPv4_ADDRESS));
      return Count - 1;
    }
  }
  return Count;
}
