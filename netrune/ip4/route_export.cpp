// Exporting an instance's routes (its own table and the default table it chains to) as the
// EFI_IP4_ROUTE_TABLE array that GetModeData hands out. Relies on route_table.h, the instance
// record and the pool.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/pool.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/route_table.h"

// Sizes the array from the tables' entry counts, then fills it in the order FindRoute searches, so
// the first row that matches a destination is the route a lookup would pick.
EFI_STATUS Ip4RtExportTable(IP4_PROTOCOL_INSTANCE *Instance) {
  ASSERT(Instance != nullptr && Instance->PrivateRoutes != nullptr);
  // Pointer and count are cleared before the early returns below, so none leaves the instance
  // pointing at the freed array.
  FreePool(Instance->RouteSnapshot);
  Instance->RouteSnapshot = nullptr;
  Instance->RouteSnapshotCount = 0;

  IP4_RT_TABLE *RtTable = Instance->PrivateRoutes;
  UINT32 Count = RtTable->EntryCount;
  // One addition covers the chain, as Next is at most one table deep.
  if (RtTable->Next != nullptr) {
    Count += RtTable->Next->EntryCount;
  }
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  EFI_IP4_ROUTE_TABLE *Table =
      (EFI_IP4_ROUTE_TABLE *)AllocatePool((UINTN)Count * sizeof(EFI_IP4_ROUTE_TABLE));
  if (Table == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT32 Written = 0;
  // Length outranks table: a /24 in Next precedes a /0 of the instance's own.
  for (INTN Length = IP4_RT_PREFIX_BUCKETS - 1; Length >= 0; Length--) {
    for (IP4_RT_TABLE *Walk = RtTable; Walk != nullptr; Walk = Walk->Next) {
      LIST_ENTRY *Entry;
      LIST_FOR_EACH(Entry, &Walk->Buckets[Length]) {
        IP4_RT_ENTRY *Route = BASE_CR(Entry, IP4_RT_ENTRY, Link);
        ASSERT(Written < Count);
        // Keeps the write inside the array even where the assertion is disabled.
        if (Written == Count) {
          break;
        }
        // Stored addresses may carry host bits: 0x0A010203 with mask 0xFFFFFF00 is exported as
        // 0x0A010200.
        Table[Written].SubnetAddress = Ip4NetworkAddress(Route->SubnetAddress & Route->SubnetMask);
        Table[Written].SubnetMask = Ip4NetworkAddress(Route->SubnetMask);
        Table[Written].GatewayAddress = Ip4NetworkAddress(Route->GatewayAddress);
        Written++;
      }
    }
  }
  Instance->RouteSnapshot = Table;
  Instance->RouteSnapshotCount = Written;
  return EFI_SUCCESS;
}
