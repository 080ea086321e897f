// The interface-information item, made on demand: the static record filled at set-up with the
// primary interface's live address and mask, followed in the caller's buffer by the primary
// route table exported longest prefix first. Relies on the route table, the link interface and
// config2_internal.h.
#include "common/debug/debug.h"
#include "common/lib/memory.h"
#include "netrune/config/config2_internal.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/link_interface.h"
#include "netrune/ip4/route_table.h"

EFI_STATUS Ip4Config2GetInterfaceInfo(IP4_CONFIG2_STATE *Instance, UINTN *DataSize, VOID *Data) {
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  const IP4_RT_TABLE *RtTable = IpSb->PrimaryRouteTable;
  UINTN Needed = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO);
  if (RtTable != nullptr) {
    Needed += (UINTN)RtTable->EntryCount * sizeof(EFI_IP4_ROUTE_TABLE);
  }
  if (*DataSize < Needed) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }

  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = (EFI_IP4_CONFIG2_INTERFACE_INFO *)Data;
  CopyMem(Info, &Instance->IfInfo, sizeof(*Info));
  if (IpSb->PrimaryInterface != nullptr) {
    Info->StationAddress = Ip4NetworkAddress(IpSb->PrimaryInterface->StationAddress);
    Info->SubnetMask = Ip4NetworkAddress(IpSb->PrimaryInterface->SubnetMask);
  }
  if (RtTable != nullptr) {
    // The routes lie right after the record, in the caller's buffer.
    EFI_IP4_ROUTE_TABLE *Routes = (EFI_IP4_ROUTE_TABLE *)(Info + 1);
    UINT32 Written = 0;
    for (INTN Length = IP4_RT_PREFIX_BUCKETS - 1; Length >= 0; Length--) {
      const LIST_ENTRY *Bucket = &RtTable->Buckets[Length];
      for (const LIST_ENTRY *Entry = Bucket->ForwardLink;
           Entry != Bucket && Written < RtTable->EntryCount; Entry = Entry->ForwardLink) {
        const IP4_RT_ENTRY *Route = BASE_CR(Entry, IP4_RT_ENTRY, Link);
        Routes[Written].SubnetAddress = Ip4NetworkAddress(Route->SubnetAddress & Route->SubnetMask);
        Routes[Written].SubnetMask = Ip4NetworkAddress(Route->SubnetMask);
        Routes[Written].GatewayAddress = Ip4NetworkAddress(Route->GatewayAddress);
        Written++;
      }
    }
    Info->RouteTableSize = Written;
    Info->RouteTable = Routes;
  }
  return EFI_SUCCESS;
}
