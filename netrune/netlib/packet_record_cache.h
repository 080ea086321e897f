// Record caches for the modules above the packet buffer: a bounded stack of released records of
// one kind (a frame request with its open event, a receive wrap, ...) that the next record of
// that kind is taken from instead of the pool. NetPacketReleaseCache gives them back together
// with the packet buffer's own records. Relies on packet.h and the boot-services table.
#pragma once

#include "netrune/netlib/packet.h"
#include "uefi/system_table.h"

#define NET_RECORD_CACHE_DEPTH 64

// Frees a cached record for good (closing what it holds open) through the table it came from.
typedef VOID (*NET_RECORD_DESTROY)(VOID *Record, EFI_BOOT_SERVICES *Services);

// One kind of record. A module defines one as a constant-initialised global with
// NET_RECORD_CACHE_INITIALIZER: Bytes, Keep, Depth and Destroy set, everything else zero.
struct NET_RECORD_CACHE {
  UINT32 Bytes;  // of every record in the cache
  UINT32 Keep;   // leading bytes left readable while cached (a field a stale event may test)
  UINT32 Depth;  // records kept at most (<= NET_RECORD_CACHE_DEPTH)
  NET_RECORD_DESTROY Destroy;
  UINT32 Count;
  BOOLEAN Chained;         // on the list NetPacketReleaseCache walks
  NET_RECORD_CACHE *Next;  // on that list
  // The table the cached records came from; they go back to it, whatever gBS says by then.
  EFI_BOOT_SERVICES *Services;
  VOID *Records[NET_RECORD_CACHE_DEPTH];
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NET_RECORD_CACHE_POISONS 1
#endif
#endif

// What most Destroy routines do: close the record's own event (when it has one), then free the
// record, both through Services.
inline VOID NetRecordDestroyWithEvent(VOID *Record, EFI_EVENT Event, EFI_BOOT_SERVICES *Services) {
  if (Event != nullptr) {
    Services->CloseEvent(Event);
  }
  Services->FreePool(Record);
}

#define NET_RECORD_CACHE_INITIALIZER(Bytes, Keep, Depth, Destroy)                       \
  {                                                                                     \
    (UINT32)(Bytes), (UINT32)(Keep), (Depth), (Destroy), 0, FALSE, nullptr, nullptr, {} \
  }

// Keeps or releases AddressSanitizer's view of a cached record (but its first Keep bytes).
VOID NetRecordCachePoisonRecord(NET_RECORD_CACHE *Cache, VOID *Record, BOOLEAN Poison);
inline VOID NetRecordCachePoison(NET_RECORD_CACHE *Cache, VOID *Record, BOOLEAN Poison) {
#ifdef NET_RECORD_CACHE_POISONS
  NetRecordCachePoisonRecord(Cache, Record, Poison);
#else
  (VOID) Cache;
  (VOID) Record;
  (VOID) Poison;
#endif
}

// Puts the cache on the list that NetPacketReleaseCache gives back.
VOID NetRecordCacheChain(NET_RECORD_CACHE *Cache);

// A cached record made through Services (its bytes as they were given back), or nullptr when
// the cache holds none.
__attribute__((always_inline)) inline VOID *NetRecordCacheTake(NET_RECORD_CACHE *Cache,
                                                               EFI_BOOT_SERVICES *Services) {
  if (Cache->Count == 0 || Cache->Services != Services) {
    return nullptr;
  }
  VOID *Record = Cache->Records[--Cache->Count];
  NetRecordCachePoison(Cache, Record, FALSE);
  return Record;
}

// Takes the record (made through Services) for the next one; FALSE when the cache is full, and
// the caller destroys the record itself.
__attribute__((always_inline)) inline BOOLEAN NetRecordCacheGive(NET_RECORD_CACHE *Cache,
                                                                 VOID *Record,
                                                                 EFI_BOOT_SERVICES *Services) {
  if (Cache->Count >= Cache->Depth || (Cache->Count != 0 && Cache->Services != Services)) {
    return FALSE;
  }
  if (!Cache->Chained) {
    NetRecordCacheChain(Cache);
  }
  Cache->Services = Services;
  Cache->Records[Cache->Count++] = Record;
  NetRecordCachePoison(Cache, Record, TRUE);
  return TRUE;
}
