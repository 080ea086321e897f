// The record cache of the packet buffer and the record caches chained to it: their state,
// giving every cached record back, and keeping cached records out of AddressSanitizer's reach.
// Relies on the boot-services table the records came from.
#include "netrune/netlib/packet_internal.h"
#include "netrune/netlib/packet_record_cache.h"

NET_PACKET_CACHE gNetPacketCache;

#ifdef NET_PACKET_CACHE_POISONS
extern "C" void __asan_poison_memory_region(void const volatile *Address, UINTN Size);
extern "C" void __asan_unpoison_memory_region(void const volatile *Address, UINTN Size);
#endif

VOID NetPacketCachePoison(VOID *Record, UINTN Bytes, BOOLEAN Poison) {
#ifdef NET_PACKET_CACHE_POISONS
  if (Poison) {
    __asan_poison_memory_region(Record, Bytes);
  } else {
    __asan_unpoison_memory_region(Record, Bytes);
  }
#else
  (VOID) Record;
  (VOID) Bytes;
  (VOID) Poison;
#endif
}

VOID *NetPacketRecordAllocate(UINTN Bytes) {
  VOID *Record = AllocatePool(Bytes);
  if (Record != nullptr) {
    gNetPacketCache.Pool = gBS;
  }
  return Record;
}

VOID *NetPacketSizedTake(UINTN Bytes) {
  return NetPacketRecordTake(NetPacketSizedBin(Bytes), Bytes, FALSE);
}

VOID NetPacketSizedGive(VOID *Record, UINTN Bytes) {
  NetPacketRecordGive(NetPacketSizedBin(Bytes), Record, Bytes, FALSE);
}

VOID NetPacketRecordGiveSlow(NET_PACKET_CACHE_BIN *Bin, VOID *Record, UINTN Bytes) {
  UINTN Capacity = NET_PACKET_CACHE_BIN_BYTES / Bytes;
  if (Bin == nullptr || Bin->Count != 0 || Capacity == 0) {
    FreePool(Record);
    return;
  }
  // The first record of its size since the bin was last empty: the bin now holds that size.
  Bin->Capacity = Capacity < NET_PACKET_CACHE_DEPTH ? (UINT32)Capacity : NET_PACKET_CACHE_DEPTH;
  Bin->Bytes = (UINT32)Bytes;
  Bin->Records[Bin->Count++] = Record;
  NetPacketCachePoison(Record, Bytes, TRUE);
}

VOID NetRecordCachePoisonRecord(NET_RECORD_CACHE *Cache, VOID *Record, BOOLEAN Poison) {
  if (Cache->Bytes > Cache->Keep) {
    NetPacketCachePoison((UINT8 *)Record + Cache->Keep, Cache->Bytes - Cache->Keep, Poison);
  }
}

VOID NetRecordCacheChain(NET_RECORD_CACHE *Cache) {
  Cache->Next = gNetPacketCache.RecordCaches;
  gNetPacketCache.RecordCaches = Cache;
  Cache->Chained = TRUE;
}

static VOID NetPacketBinRelease(NET_PACKET_CACHE_BIN *Bin, UINTN Bytes) {
  while (Bin->Count != 0) {
    VOID *Record = Bin->Records[--Bin->Count];
    // The pool may write over all of the buffer when it takes it back.
    NetPacketCachePoison(Record, Bytes, FALSE);
    gNetPacketCache.Pool->FreePool(Record);
  }
}

VOID NetPacketReleaseCache() {
  // Pool stays: a record that is in a bin was allocated from it, whenever that was.
  for (UINT32 I = 0; I < NET_PACKET_CACHE_DIRECT_BINS; I++) {
    NetPacketBinRelease(&gNetPacketCache.Packets[I], gNetPacketCache.Packets[I].Bytes);
    NetPacketBinRelease(&gNetPacketCache.Vectors[I], gNetPacketCache.Vectors[I].Bytes);
  }
  for (NET_PACKET_CACHE_BIN &Bin : gNetPacketCache.Sized) {
    NetPacketBinRelease(&Bin, Bin.Bytes);
  }
  for (NET_RECORD_CACHE *Cache = gNetPacketCache.RecordCaches; Cache != nullptr;
       Cache = Cache->Next) {
    while (Cache->Count != 0) {
      VOID *Record = Cache->Records[--Cache->Count];
      NetRecordCachePoison(Cache, Record, FALSE);
      Cache->Destroy(Record, Cache->Services);
    }
  }
}
