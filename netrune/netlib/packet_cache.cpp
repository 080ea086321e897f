// The record cache of the packet buffer: its state, giving every cached record back, and
// keeping cached records out of AddressSanitizer's reach. Relies on the boot-services table the
// records came from.
#include "netrune/netlib/packet_internal.h"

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
    NetPacketBinRelease(&gNetPacketCache.Packets[I], NetPacketRecordSize(I + 1));
    NetPacketBinRelease(&gNetPacketCache.Vectors[I], NetPacketVectorSize(I + 1));
  }
  for (NET_PACKET_CACHE_BIN &Bin : gNetPacketCache.Sized) {
    NetPacketBinRelease(&Bin, Bin.Bytes);
  }
}
