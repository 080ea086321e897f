// What the packet buffer's own files share: the record cache with its inline fast paths,
// making records, filling block and range slots, and releasing a vector reference. Not for
// users of the packet buffer (they use packet.h). Relies on common/lib's pool wrappers.
#pragma once

#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/pool.h"
#include "netrune/netlib/packet.h"

// The condition is tested inline; only a failing one goes on to the assertion report (whose
// enable check is a call), so a check costs the per-packet paths a compare.
#define NET_PACKET_ASSERT(Expr)                        \
  do {                                                 \
    if (!(Expr) && AssertionsEnabled()) {              \
      ReportAssertion(__FILE_NAME__, __LINE__, #Expr); \
    }                                                  \
  } while (0)
#define NET_CHECK_PACKET(Packet) \
  NET_PACKET_ASSERT((Packet) != nullptr && (Packet)->Signature == NET_PACKET_SIGNATURE)
#define NET_CHECK_VECTOR(Vector) \
  NET_PACKET_ASSERT((Vector) != nullptr && (Vector)->Signature == NET_PACKET_VECTOR_SIGNATURE)

// Bytes of a packet record with RangeCount inline ranges and of a vector with BlockCount blocks
// (and InlineBytes of block 0 after them).
inline UINTN NetPacketRecordSize(UINT32 RangeCount) {
  return OFFSET_OF(NET_PACKET, BlockOp) + (UINTN)RangeCount * sizeof(NET_PACKET_RANGE);
}
inline UINTN NetPacketVectorSize(UINT32 BlockCount, UINT32 InlineBytes = 0) {
  return OFFSET_OF(NET_PACKET_VECTOR, Blocks) + (UINTN)BlockCount * sizeof(NET_PACKET_BLOCK) +
         InlineBytes;
}
// Where a vector's inline bytes start (just after its block slots).
inline UINT8 *NetPacketVectorInline(NET_PACKET_VECTOR *Vector) {
  return (UINT8 *)&Vector->Blocks[Vector->BlockCount];
}

// ---- The record cache. Released records wait in bins of one exact allocation size each (a
// stack of pointers), so the next record of that size costs no pool call. Packet records of up
// to 8 ranges go to a bin per range count and vectors without inline bytes to one per block
// count; larger records and vectors with inline bytes go to a bin picked by a hash of their
// size, which holds one size at a time. A bin holds at most NET_PACKET_CACHE_BIN_BYTES of
// records (and never more than NET_PACKET_CACHE_DEPTH): enough for the records of a whole
// reassembled 64 KiB datagram (45 fragments of a 1500-byte link) to come back and be reused,
// and at most 192 KiB for all 24 bins together.

#define NET_PACKET_CACHE_DIRECT_BINS 8  // range (block) counts 1..8
#define NET_PACKET_CACHE_SIZED_BINS 8
#define NET_PACKET_CACHE_DEPTH 62         // records per bin at most
#define NET_PACKET_CACHE_BIN_BYTES 8192u  // bytes of records per bin at most
#define NET_PACKET_CACHE_LARGEST 2048     // bytes; larger records always go back to the pool

struct NET_PACKET_CACHE_BIN {
  UINT32 Count;
  UINT32 Capacity;  // records the bin may hold for its size; 0 until its first record
  UINT32 Bytes;     // of every record in the bin (set with Capacity)
  UINT32 Reserved;
  VOID *Records[NET_PACKET_CACHE_DEPTH];
};
static_assert(sizeof(NET_PACKET_CACHE_BIN) == 512, "a bin is found with a shift");

struct NET_RECORD_CACHE;

struct NET_PACKET_CACHE {
  NET_PACKET_CACHE_BIN Packets[NET_PACKET_CACHE_DIRECT_BINS];
  NET_PACKET_CACHE_BIN Vectors[NET_PACKET_CACHE_DIRECT_BINS];
  NET_PACKET_CACHE_BIN Sized[NET_PACKET_CACHE_SIZED_BINS];
  // The table the records came from (set whenever one is allocated): they go back to it,
  // whatever gBS says by then. A pool is torn down only after the cache was given back to it
  // (NetPacketReleaseCache), so records are taken without looking at it.
  EFI_BOOT_SERVICES *Pool;
  // The record caches of the modules above (packet_record_cache.h), given back with these.
  NET_RECORD_CACHE *RecordCaches;
};

// Zero-initialised module state (no constructor runs for it); hidden, so that code reaches it
// directly rather than through the global offset table of a shared object.
extern NET_PACKET_CACHE gNetPacketCache __attribute__((visibility("hidden")));

// A cached record is kept from AddressSanitizer's view, so a use after its release is reported
// as it would be after a free.
VOID NetPacketCachePoison(VOID *Record, UINTN Bytes, BOOLEAN Poison);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NET_PACKET_CACHE_POISONS 1
#endif
#endif

// A new record from the pool (the cache had none of that size).
VOID *NetPacketRecordAllocate(UINTN Bytes);

// The sized bin of a record of Bytes: one per size hash, so finding it is a multiply. A bin
// holds one size at a time; another size hashing to a busy bin goes to the pool instead.
inline NET_PACKET_CACHE_BIN *NetPacketSizedBin(UINTN Bytes) {
  if (Bytes > NET_PACKET_CACHE_LARGEST) {
    return nullptr;
  }
  UINT32 Hash = ((UINT32)(Bytes >> 3) * 0x9E3779B1u) >> 29;
  static_assert(NET_PACKET_CACHE_SIZED_BINS == 8, "the hash picks one of 8 bins");
  return &gNetPacketCache.Sized[Hash];
}

// Bytes (not zeroed) for a record of that size: from Bin when it holds one, else the pool. A
// direct bin (Direct TRUE, a literal at every call) holds its one size by index; a sized bin's
// size is checked.
// The cached record of Bin alone, without going to the pool: nullptr when the bin has none.
__attribute__((always_inline)) inline VOID *NetPacketRecordTakeCached(NET_PACKET_CACHE_BIN *Bin,
                                                                      UINTN Bytes, BOOLEAN Direct) {
  if (Bin != nullptr && Bin->Count != 0 && (Direct || Bin->Bytes == Bytes)) {
    VOID *Record = Bin->Records[--Bin->Count];
    __builtin_assume(Record != nullptr);
#ifdef NET_PACKET_CACHE_POISONS
    NetPacketCachePoison(Record, Bytes, FALSE);
#endif
    return Record;
  }
  (VOID) Bytes;
  return nullptr;
}

__attribute__((always_inline)) inline VOID *NetPacketRecordTake(NET_PACKET_CACHE_BIN *Bin,
                                                                UINTN Bytes, BOOLEAN Direct) {
  VOID *Record = NetPacketRecordTakeCached(Bin, Bytes, Direct);
  if (Record != nullptr) {
    return Record;
  }
  return NetPacketRecordAllocate(Bytes);
}

// Whether a record given back goes straight into Bin (room for one more of that size).
__attribute__((always_inline)) inline BOOLEAN NetPacketRecordFits(NET_PACKET_CACHE_BIN *Bin,
                                                                  UINTN Bytes, BOOLEAN Direct) {
  return Bin != nullptr && Bin->Count < Bin->Capacity && (Direct || Bin->Bytes == Bytes);
}

// NetPacketRecordGive when the bin is not ready for the record at once: an empty bin is set up
// for its size; a full one, one of another size or none sends the record back to the pool.
VOID NetPacketRecordGiveSlow(NET_PACKET_CACHE_BIN *Bin, VOID *Record, UINTN Bytes);

// Gives a record back: into Bin while it has room for one more of that size, else to the pool.
__attribute__((always_inline)) inline VOID NetPacketRecordGive(NET_PACKET_CACHE_BIN *Bin,
                                                               VOID *Record, UINTN Bytes,
                                                               BOOLEAN Direct) {
  if (NetPacketRecordFits(Bin, Bytes, Direct)) {
    Bin->Records[Bin->Count++] = Record;
#ifdef NET_PACKET_CACHE_POISONS
    NetPacketCachePoison(Record, Bytes, TRUE);
#endif
    return;
  }
  NetPacketRecordGiveSlow(Bin, Record, Bytes);
}

// Records of the sized bins (larger packet records, vectors with inline bytes): out of line, so
// that the paths of the usual records stay short.
VOID *NetPacketSizedTake(UINTN Bytes);
VOID NetPacketSizedGive(VOID *Record, UINTN Bytes);

// A packet record of RangeCount ranges, from its bin or the pool.
__attribute__((always_inline)) inline NET_PACKET *NetPacketTakeRecord(UINT32 RangeCount) {
  UINTN Bytes = NetPacketRecordSize(RangeCount);
  if (RangeCount - 1 < NET_PACKET_CACHE_DIRECT_BINS) {
    return (NET_PACKET *)NetPacketRecordTake(&gNetPacketCache.Packets[RangeCount - 1], Bytes, TRUE);
  }
  return (NET_PACKET *)NetPacketSizedTake(Bytes);
}

// A vector record of that shape, from its bin or the pool.
__attribute__((always_inline)) inline NET_PACKET_VECTOR *NetPacketTakeVector(UINT32 BlockCount,
                                                                             UINT32 InlineBytes) {
  UINTN Bytes = NetPacketVectorSize(BlockCount, InlineBytes);
  if (InlineBytes == 0 && BlockCount - 1 < NET_PACKET_CACHE_DIRECT_BINS) {
    return (NET_PACKET_VECTOR *)NetPacketRecordTake(&gNetPacketCache.Vectors[BlockCount - 1], Bytes,
                                                    TRUE);
  }
  return (NET_PACKET_VECTOR *)NetPacketSizedTake(Bytes);
}

// Gives a vector record of that shape back to its bin or the pool.
__attribute__((always_inline)) inline VOID NetPacketGiveVector(NET_PACKET_VECTOR *Vector,
                                                               UINT32 BlockCount,
                                                               UINT32 InlineBytes) {
  UINTN Bytes = NetPacketVectorSize(BlockCount, InlineBytes);
  if (InlineBytes == 0 && BlockCount - 1 < NET_PACKET_CACHE_DIRECT_BINS) {
    NetPacketRecordGive(&gNetPacketCache.Vectors[BlockCount - 1], Vector, Bytes, TRUE);
    return;
  }
  NetPacketSizedGive(Vector, Bytes);
}

// Every field of a packet record but the ranges, as a zero-filled record would have them.
inline VOID NetPacketInitRecord(NET_PACKET *Packet, UINT32 RangeCount) {
  Packet->Signature = NET_PACKET_SIGNATURE;
  Packet->RefCnt = 1;
  Packet->List.ForwardLink = &Packet->List;
  Packet->List.BackLink = &Packet->List;
  Packet->Ip.Bytes = nullptr;
  Packet->Transport = nullptr;
  __builtin_memset(Packet->ProtocolData, 0, sizeof(Packet->ProtocolData));
  Packet->Vector = nullptr;
  Packet->BlockOpNum = RangeCount;
  Packet->TotalSize = 0;
}

// Every field of a new vector record but its blocks: no owner callback, no flags, Len 0.
inline VOID NetPacketInitVector(NET_PACKET_VECTOR *Vector, UINT32 BlockCount, UINT32 InlineBytes) {
  Vector->Signature = NET_PACKET_VECTOR_SIGNATURE;
  Vector->RefCnt = 1;
  Vector->Free = nullptr;
  Vector->FreeContext = nullptr;
  Vector->Flags = 0;
  Vector->Len = 0;
  Vector->BlockCount = BlockCount;
  Vector->InlineBytes = InlineBytes;
}

// Gives back a packet record that holds no vector reference (any more).
__attribute__((always_inline)) inline VOID NetPacketDestroy(NET_PACKET *Packet) {
  UINT32 RangeCount = Packet->BlockOpNum;
  // A stale pointer to a dead record then fails its signature check.
  Packet->Signature = 0;
  UINTN Bytes = NetPacketRecordSize(RangeCount);
  if (RangeCount - 1 < NET_PACKET_CACHE_DIRECT_BINS) {
    NetPacketRecordGive(&gNetPacketCache.Packets[RangeCount - 1], Packet, Bytes, TRUE);
    return;
  }
  NetPacketSizedGive(Packet, Bytes);
}

// A packet record with RangeCount (>= 1) ranges whose fields other than the ranges are set (no
// vector, TotalSize 0, ProtocolData zero) and, when BlockCount > 0, a new vector with BlockCount
// block slots and InlineBytes of block 0 in the same allocation. With BlockCount 0 the caller
// attaches an existing vector. The caller fills every range and block slot. nullptr (nothing
// left allocated) when the pool runs out.
__attribute__((always_inline)) inline NET_PACKET *NetPacketCreate(UINT32 RangeCount,
                                                                  UINT32 BlockCount,
                                                                  UINT32 InlineBytes = 0) {
  NET_PACKET_ASSERT(RangeCount >= 1);
  NET_PACKET *Packet = NetPacketTakeRecord(RangeCount);
  if (Packet == nullptr) {
    return nullptr;
  }
  NetPacketInitRecord(Packet, RangeCount);
  if (BlockCount == 0) {
    return Packet;
  }
  NET_PACKET_VECTOR *Vector = NetPacketTakeVector(BlockCount, InlineBytes);
  if (Vector == nullptr) {
    NetPacketDestroy(Packet);
    return nullptr;
  }
  NetPacketInitVector(Vector, BlockCount, InlineBytes);
  Packet->Vector = Vector;
  return Packet;
}

// NetPacketCreate of a packet record and a new vector from cached records alone, so without a
// call: nullptr, with nothing taken, when either bin has none.
__attribute__((always_inline)) inline NET_PACKET *NetPacketCreateCached(UINT32 RangeCount,
                                                                        UINT32 BlockCount,
                                                                        UINT32 InlineBytes = 0) {
  if (RangeCount - 1 >= NET_PACKET_CACHE_DIRECT_BINS) {
    return nullptr;
  }
  UINTN VectorBytes = NetPacketVectorSize(BlockCount, InlineBytes);
  NET_PACKET_CACHE_BIN *Vectors;
  if (InlineBytes == 0 && BlockCount - 1 < NET_PACKET_CACHE_DIRECT_BINS) {
    Vectors = &gNetPacketCache.Vectors[BlockCount - 1];
  } else {
    Vectors = NetPacketSizedBin(VectorBytes);
    if (Vectors == nullptr || Vectors->Bytes != VectorBytes) {
      return nullptr;
    }
  }
  NET_PACKET_CACHE_BIN *Packets = &gNetPacketCache.Packets[RangeCount - 1];
  if (Packets->Count == 0 || Vectors->Count == 0) {
    return nullptr;
  }
  NET_PACKET *Packet =
      (NET_PACKET *)NetPacketRecordTakeCached(Packets, NetPacketRecordSize(RangeCount), TRUE);
  // The bin was checked for this size above.
  NET_PACKET_VECTOR *Vector =
      (NET_PACKET_VECTOR *)NetPacketRecordTakeCached(Vectors, VectorBytes, TRUE);
  NetPacketInitRecord(Packet, RangeCount);
  NetPacketInitVector(Vector, BlockCount, InlineBytes);
  Packet->Vector = Vector;
  return Packet;
}

// Range viewing exactly [Data, Data + Len), with no head or tail room.
inline VOID NetPacketViewRange(NET_PACKET_RANGE *Range, UINT8 *Data, UINT32 Len) {
  Range->BlockHead = Data;
  Range->Head = Data;
  Range->BlockTail = Data + Len;
  Range->Tail = Data + Len;
  Range->Size = Len;
}

// Range Index viewing exactly [Data, Data + Len), with no head or tail room.
inline VOID NetPacketSetRange(NET_PACKET *Packet, UINT32 Index, UINT8 *Data, UINT32 Len) {
  NET_PACKET_ASSERT(Index < Packet->BlockOpNum);
  NetPacketViewRange(&Packet->BlockOp[Index], Data, Len);
}

// Block slot Index = (Len, Data) and range Index viewing all of it.
inline VOID NetPacketSetBlock(NET_PACKET *Packet, UINT32 Index, UINT8 *Data, UINT32 Len) {
  NET_PACKET_ASSERT(Index < Packet->Vector->BlockCount);
  Packet->Vector->Blocks[Index].Length = Len;
  Packet->Vector->Blocks[Index].Data = Data;
  NetPacketSetRange(Packet, Index, Data, Len);
}

// The last reference of a vector is gone: its bytes go (or go back through Free, unless
// Discard) and the record goes back.
VOID NetPacketVectorLastRelease(NET_PACKET_VECTOR *Vector, BOOLEAN Discard);

// Drops one vector reference; the last one frees the library's bytes, hands external bytes back
// through Free (unless Discard), and gives the vector record back.
inline VOID NetPacketVectorDrop(NET_PACKET_VECTOR *Vector, BOOLEAN Discard) {
  NET_CHECK_VECTOR(Vector);
  if (--Vector->RefCnt > 0) {
    return;
  }
  if (Vector->RefCnt < 0) {
    // A reference that was never held: freeing now would free twice later.
    Vector->RefCnt++;
    NET_PACKET_ASSERT(Vector->RefCnt > 0);
    return;
  }
  NetPacketVectorLastRelease(Vector, Discard);
}

// NetPacketVectorDrop for callers that give external bytes back.
VOID NetPacketVectorRelease(NET_PACKET_VECTOR *Vector);
