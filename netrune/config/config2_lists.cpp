// The two address-list items: gateways (each one a default route in the primary route table)
// and DNS servers (set by hand under the static policy or learned from a DHCP lease). Lists are
// arrays of network-order addresses. Relies on the route table, netlib's address helpers and
// config2_internal.h.
#include "common/debug/debug.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/config/config2_internal.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/route_table.h"
#include "netrune/netlib/address.h"

namespace {

// Every address unicast under its natural mask and none repeated.
BOOLEAN Ip4Config2ListValid(const EFI_IPv4_ADDRESS *List, UINTN Count) {
  for (UINTN I = 0; I < Count; I++) {
    UINT32 Address = Ip4HostAddress(List[I]);
    if (!NetIsUnicast(Address, 0)) {
      return FALSE;
    }
    for (UINTN J = I + 1; J < Count; J++) {
      if (Ip4HostAddress(List[J]) == Address) {
        return FALSE;
      }
    }
  }
  return TRUE;
}

BOOLEAN Ip4Config2ListHas(const EFI_IPv4_ADDRESS *List, UINTN Count, EFI_IPv4_ADDRESS Address) {
  for (UINTN I = 0; I < Count; I++) {
    if (CompareMem(&List[I], &Address, sizeof(Address)) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// A buffer for a new list of DataSize bytes when the item's list has another length; none (and
// TRUE) when the new list can overwrite the old one. FALSE when memory runs out.
BOOLEAN Ip4Config2ListBuffer(const IP4_CONFIG2_ITEM *Item, UINTN DataSize, VOID **Buffer) {
  *Buffer = nullptr;
  if (DataSize == Item->DataSize) {
    return TRUE;
  }
  *Buffer = AllocatePool(DataSize);
  return *Buffer != nullptr;
}

// Puts the new list in the item: into a buffer of the new size when the size changes (Buffer,
// made by the caller), over the old list otherwise.
VOID Ip4Config2StoreList(IP4_CONFIG2_ITEM *Item, VOID *Buffer, UINTN DataSize, const VOID *Data) {
  if (Buffer != nullptr) {
    FreePool(Item->Data);
    Item->Data = Buffer;
  }
  CopyMem(Item->Data, Data, DataSize);
  Item->DataSize = DataSize;
  Item->Status = EFI_SUCCESS;
}

}  // namespace

EFI_STATUS Ip4Config2SetGateway(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Instance->CurrentPolicy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  const EFI_IPv4_ADDRESS *NewList = (const EFI_IPv4_ADDRESS *)Data;
  UINTN NewCount = DataSize / sizeof(EFI_IPv4_ADDRESS);
  if (!Ip4Config2ListValid(NewList, NewCount)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Ip4Config2VariableFits(Instance, Ip4Config2DataTypeGateway, DataSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeGateway];
  UINTN OldCount = Item->DataSize / sizeof(EFI_IPv4_ADDRESS);
  VOID *Buffer = nullptr;
  if (!Ip4Config2ListBuffer(Item, DataSize, &Buffer)) {
    return EFI_OUT_OF_RESOURCES;
  }

  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  if (IpSb->PrimaryRouteTable != nullptr) {
    const EFI_IPv4_ADDRESS *OldList = (const EFI_IPv4_ADDRESS *)Item->Data;
    for (UINTN I = 0; I < OldCount; I++) {
      Ip4RtDelete(IpSb->PrimaryRouteTable, 0, 0, Ip4HostAddress(OldList[I]));
    }
  }
  Ip4Config2StoreList(Item, Buffer, DataSize, Data);
  Ip4Config2AddGatewayRoutes(Instance);
  return EFI_SUCCESS;
}

VOID Ip4Config2AddGatewayRoutes(IP4_CONFIG2_STATE *Instance) {
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  const IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeGateway];
  if (IpSb->PrimaryRouteTable == nullptr || Item->Status != EFI_SUCCESS ||
      Instance->CurrentPolicy != Ip4Config2PolicyStatic) {
    return;
  }
  const EFI_IPv4_ADDRESS *List = (const EFI_IPv4_ADDRESS *)Item->Data;
  for (UINTN I = 0; I < Item->DataSize / sizeof(EFI_IPv4_ADDRESS); I++) {
    Ip4RtAdd(IpSb->PrimaryRouteTable, 0, 0, Ip4HostAddress(List[I]));  // present: refused
  }
}

EFI_STATUS Ip4Config2SetDnsServer(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data) {
  if (Instance->CurrentPolicy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  return Ip4Config2StoreDnsList(Instance, DataSize, Data);
}

EFI_STATUS Ip4Config2StoreDnsList(IP4_CONFIG2_STATE *Instance, UINTN DataSize, const VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (!Ip4Config2VariableFits(Instance, Ip4Config2DataTypeDnsServer, DataSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeDnsServer];
  const EFI_IPv4_ADDRESS *NewList = (const EFI_IPv4_ADDRESS *)Data;
  UINTN NewCount = DataSize / sizeof(EFI_IPv4_ADDRESS);
  UINTN OldCount = Item->DataSize / sizeof(EFI_IPv4_ADDRESS);
  VOID *Buffer = nullptr;
  if (!Ip4Config2ListBuffer(Item, DataSize, &Buffer)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (!Ip4Config2ListValid(NewList, NewCount)) {
    FreePool(Buffer);
    return EFI_INVALID_PARAMETER;
  }

  BOOLEAN SomeNew = FALSE;
  for (UINTN I = 0; I < NewCount && !SomeNew; I++) {
    SomeNew = !Ip4Config2ListHas((const EFI_IPv4_ADDRESS *)Item->Data, OldCount, NewList[I]);
  }
  EFI_STATUS Result = EFI_SUCCESS;
  if (SomeNew || NewCount != OldCount) {
    Ip4Config2StoreList(Item, Buffer, DataSize, Data);
  } else {
    // The same servers in another order: the stored order stays.
    Result = EFI_ABORTED;
  }
  Item->Status = EFI_SUCCESS;
  return Result;
}
