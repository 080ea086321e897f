// Packet and vector records: allocation with the data inline, the last release of a vector,
// cloning and release. Relies on packet_internal.h's record cache and the pool wrappers.
#include "netrune/netlib/packet_internal.h"

// Every last release: the library's own blocks go, external bytes go back through Free (unless
// Discard), and the record goes back.
static __attribute__((noinline)) VOID NetPacketVectorLastReleaseAll(NET_PACKET_VECTOR *Vector,
                                                                    BOOLEAN Discard) {
  // A discarded vector keeps its external bytes with whoever took them over, so only the
  // library's own head block goes. Bytes that live in the record itself go with it.
  UINT32 First = Vector->InlineBytes != 0 ? 1 : 0;
  NET_PACKET_FREE Free = Vector->Free;
  VOID *FreeContext = Vector->FreeContext;
  if (Free != nullptr || Discard) {
    if ((Vector->Flags & NET_PACKET_VECTOR_OWNS_HEAD_BLOCK) != 0 && First == 0 &&
        Vector->BlockCount > 0 && Vector->Blocks[0].Data != nullptr) {
      FreePool(Vector->Blocks[0].Data);
    }
  } else {
    for (UINT32 Index = First; Index < Vector->BlockCount; Index++) {
      if (Vector->Blocks[Index].Data != nullptr) {
        FreePool(Vector->Blocks[Index].Data);
      }
    }
  }
  UINT32 BlockCount = Vector->BlockCount;
  UINT32 InlineBytes = Vector->InlineBytes;
  // A stale pointer to a dead vector then fails its signature check instead of reading garbage.
  Vector->Signature = 0;
  // The record goes back before the owner hears of its bytes: the owner may well build the next
  // packet at once, with this record.
  NetPacketGiveVector(Vector, BlockCount, InlineBytes);
  if (!Discard && Free != nullptr) {
    Free(FreeContext);
  }
}

// The record of a dead vector into Bin when it has room (Count, read once by the caller: the
// stores into the record could alias it); FALSE, and nothing done, when it has none.
static inline __attribute__((always_inline)) BOOLEAN NetPacketVectorToBin(NET_PACKET_VECTOR *Vector,
                                                                          NET_PACKET_CACHE_BIN *Bin,
                                                                          UINT32 Count,
                                                                          UINTN Bytes) {
  if (Count >= Bin->Capacity) {
    return FALSE;
  }
  Vector->Signature = 0;
  Bin->Records[Count] = Vector;
  Bin->Count = Count + 1;
#ifdef NET_PACKET_CACHE_POISONS
  NetPacketCachePoison(Vector, Bytes, TRUE);
#else
  (VOID) Bytes;
#endif
  return TRUE;
}

VOID NetPacketVectorLastRelease(NET_PACKET_VECTOR *Vector, BOOLEAN Discard) {
  // The usual last releases, with no block to free apart from the record, into a bin with
  // room: no call but the owner's, made last (so without a stack frame). First a frame's
  // external bytes (a direct bin), then a record with its bytes inline (a sized bin): a head
  // block in front of external bytes, or the library's own data.
  NET_PACKET_FREE Free = Vector->Free;
  VOID *FreeContext = Vector->FreeContext;
  UINT32 BlockCount = Vector->BlockCount;
  UINT32 InlineBytes = Vector->InlineBytes;
  if (InlineBytes == 0) {
    if (Free != nullptr && !Discard && (Vector->Flags & NET_PACKET_VECTOR_OWNS_HEAD_BLOCK) == 0 &&
        BlockCount - 1 < NET_PACKET_CACHE_DIRECT_BINS) {
      NET_PACKET_CACHE_BIN *Bin = &gNetPacketCache.Vectors[BlockCount - 1];
      if (NetPacketVectorToBin(Vector, Bin, Bin->Count, NetPacketVectorSize(BlockCount))) {
        Free(FreeContext);
        return;
      }
    }
  } else if (Free != nullptr || Discard || BlockCount == 1) {
    UINTN Bytes = NetPacketVectorSize(BlockCount, InlineBytes);
    NET_PACKET_CACHE_BIN *Bin = NetPacketSizedBin(Bytes);
    if (Bin != nullptr && Bin->Bytes == Bytes &&
        NetPacketVectorToBin(Vector, Bin, Bin->Count, Bytes)) {
      if (!Discard && Free != nullptr) {
        Free(FreeContext);
      }
      return;
    }
  }
  NetPacketVectorLastReleaseAll(Vector, Discard);
}

VOID NetPacketVectorRelease(NET_PACKET_VECTOR *Vector) {
  NetPacketVectorDrop(Vector, FALSE);
}

// All space of the one range as tail room, over the data inline in the vector record.
static inline __attribute__((always_inline)) NET_PACKET *NetPacketAllocFill(NET_PACKET *Packet,
                                                                            UINT32 Len) {
  NET_PACKET_VECTOR *Vector = Packet->Vector;
  UINT8 *Bytes = NetPacketVectorInline(Vector);
  Vector->Len = Len;
  Vector->Blocks[0].Length = Len;
  Vector->Blocks[0].Data = Bytes;
  NET_PACKET_RANGE *Range = &Packet->BlockOp[0];
  Range->BlockHead = Bytes;
  Range->BlockTail = Bytes + Len;
  Range->Head = Bytes;
  Range->Tail = Bytes;
  Range->Size = 0;
  return Packet;
}

// Every allocation: the check reports a zero length, and the records may come from the pool.
static __attribute__((noinline)) NET_PACKET *NetPacketAllocAny(UINT32 Len) {
  if (Len == 0) {
    NET_PACKET_ASSERT(Len > 0);
    return nullptr;
  }
  // The data lives in the vector's own allocation: one pool allocation (or none, from the
  // cache) for the bytes and their vector.
  NET_PACKET *Packet = NetPacketCreate(1, 1, Len);
  if (Packet == nullptr) {
    return nullptr;
  }
  return NetPacketAllocFill(Packet, Len);
}

NET_PACKET *NetPacketAlloc(UINT32 Len) {
  // From cached records, without a call that returns here (so without a stack frame).
  if (Len != 0) {
    NET_PACKET *Packet = NetPacketCreateCached(1, 1, Len);
    if (Packet != nullptr) {
      return NetPacketAllocFill(Packet, Len);
    }
  }
  return NetPacketAllocAny(Len);
}

// Every release, whatever state the records are in: the checks report a broken record.
static __attribute__((noinline)) VOID NetPacketReleaseChecked(NET_PACKET *Packet, BOOLEAN Discard) {
  NET_CHECK_PACKET(Packet);
  if (--Packet->RefCnt > 0) {
    return;
  }
  if (Packet->RefCnt < 0) {
    // A reference that was never held: freeing now would free twice later.
    Packet->RefCnt++;
    NET_PACKET_ASSERT(Packet->RefCnt > 0);
    return;
  }
  NET_PACKET_VECTOR *Vector = Packet->Vector;
  // The record goes first: a Free callback may well build the next packet with it.
  NetPacketDestroy(Packet);
  NetPacketVectorDrop(Vector, Discard);
}

// The usual release, of sound records whose packet record goes to its bin, done without a call
// that returns here (so without a stack frame); anything else goes the checked way.
static inline __attribute__((always_inline)) VOID NetPacketRelease(NET_PACKET *Packet,
                                                                   BOOLEAN Discard) {
  if (Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE) {
    INTN RefCnt = Packet->RefCnt;
    if (RefCnt > 1) {
      Packet->RefCnt = RefCnt - 1;
      return;
    }
    NET_PACKET_VECTOR *Vector = Packet->Vector;
    UINT32 RangeCount = Packet->BlockOpNum;
    if (RefCnt == 1 && Vector != nullptr && Vector->Signature == NET_PACKET_VECTOR_SIGNATURE &&
        Vector->RefCnt > 0 && RangeCount - 1 < NET_PACKET_CACHE_DIRECT_BINS) {
      NET_PACKET_CACHE_BIN *Bin = &gNetPacketCache.Packets[RangeCount - 1];
      // The count is read once: the stores into the records below could alias it.
      UINT32 Count = Bin->Count;
      if (Count < Bin->Capacity) {
        INTN VectorRefCnt = Vector->RefCnt - 1;
        Vector->RefCnt = VectorRefCnt;
        Packet->RefCnt = 0;
        // A stale pointer to a dead record then fails its signature check. The record goes
        // before the vector: a Free callback may well build the next packet with it.
        Packet->Signature = 0;
        Bin->Records[Count] = Packet;
        Bin->Count = Count + 1;
#ifdef NET_PACKET_CACHE_POISONS
        NetPacketCachePoison(Packet, NetPacketRecordSize(RangeCount), TRUE);
#endif
        if (VectorRefCnt == 0) {
          NetPacketVectorLastRelease(Vector, Discard);
        }
        return;
      }
    }
  }
  NetPacketReleaseChecked(Packet, Discard);
}

VOID NetPacketFree(NET_PACKET *Packet) {
  NetPacketRelease(Packet, FALSE);
}

VOID NetPacketDiscard(NET_PACKET *Packet) {
  NetPacketRelease(Packet, TRUE);
}

// Every field of Clone: a copy of Packet's but for its signature, count and list. The fields copied
// lie together from Ip to the first range, so most of it is one fixed-size copy.
// RangeCount and Vector are Packet's, read once by the caller.
static inline __attribute__((always_inline)) VOID NetPacketCloneFields(NET_PACKET *Clone,
                                                                       const NET_PACKET *Packet,
                                                                       UINT32 RangeCount,
                                                                       NET_PACKET_VECTOR *Vector) {
  static_assert(
      OFFSET_OF(NET_PACKET, Ip) == OFFSET_OF(NET_PACKET, List) + sizeof(LIST_ENTRY) &&
          OFFSET_OF(NET_PACKET, BlockOp) == OFFSET_OF(NET_PACKET, TotalSize) + sizeof(UINT32),
      "Ip up to the ranges is every field a clone copies");
  __builtin_memcpy(&Clone->Ip, &Packet->Ip,
                   OFFSET_OF(NET_PACKET, BlockOp) - OFFSET_OF(NET_PACKET, Ip));
  Clone->BlockOp[0] = Packet->BlockOp[0];
  for (UINT32 I = 1; I < RangeCount; I++) {
    Clone->BlockOp[I] = Packet->BlockOp[I];
  }
  Clone->Signature = NET_PACKET_SIGNATURE;
  Clone->RefCnt = 1;
  Clone->List.ForwardLink = &Clone->List;
  Clone->List.BackLink = &Clone->List;
  Vector->RefCnt++;
}

// Every clone, whatever state the records are in: the checks report a broken record.
static __attribute__((noinline)) NET_PACKET *NetPacketCloneChecked(NET_PACKET *Packet) {
  NET_CHECK_PACKET(Packet);
  NET_CHECK_VECTOR(Packet->Vector);

  // Every field is set below, so the record need not be zero-filled.
  NET_PACKET *Clone = NetPacketTakeRecord(Packet->BlockOpNum);
  if (Clone == nullptr) {
    return nullptr;
  }
  NetPacketCloneFields(Clone, Packet, Packet->BlockOpNum, Packet->Vector);
  return Clone;
}

NET_PACKET *NetPacketClone(NET_PACKET *Packet) {
  // The usual clone, of sound records with a cached record of the size, without a call that
  // returns here (so without a stack frame); anything else goes the checked way.
  if (Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE) {
    NET_PACKET_VECTOR *Vector = Packet->Vector;
    UINT32 RangeCount = Packet->BlockOpNum;
    if (Vector != nullptr && Vector->Signature == NET_PACKET_VECTOR_SIGNATURE &&
        RangeCount - 1 < NET_PACKET_CACHE_DIRECT_BINS) {
      NET_PACKET *Clone = (NET_PACKET *)NetPacketRecordTakeCached(
          &gNetPacketCache.Packets[RangeCount - 1], NetPacketRecordSize(RangeCount), TRUE);
      if (Clone != nullptr) {
        NetPacketCloneFields(Clone, Packet, RangeCount, Vector);
        return Clone;
      }
    }
  }
  return NetPacketCloneChecked(Packet);
}
