// Packet and vector records: allocation with the data inline, the last release of a vector,
// cloning and release. Relies on packet_internal.h's record cache and the pool wrappers.
#include "netrune/netlib/packet_internal.h"

VOID NetPacketVectorLastRelease(NET_PACKET_VECTOR *Vector, BOOLEAN Discard) {
  // A discarded vector keeps its external bytes with whoever took them over, so only the
  // library's own head block goes. Bytes that live in the record itself go with it.
  UINT32 First = Vector->InlineBytes != 0 ? 1 : 0;
  if (Vector->Free != nullptr || Discard) {
    if ((Vector->Flags & NET_PACKET_VECTOR_OWNS_HEAD_BLOCK) != 0 && First == 0 &&
        Vector->BlockCount > 0 && Vector->Blocks[0].Data != nullptr) {
      FreePool(Vector->Blocks[0].Data);
    }
    if (!Discard && Vector->Free != nullptr) {
      Vector->Free(Vector->FreeContext);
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
  NetPacketGiveVector(Vector, BlockCount, InlineBytes);
}

VOID NetPacketVectorRelease(NET_PACKET_VECTOR *Vector) {
  NetPacketVectorDrop(Vector, FALSE);
}

NET_PACKET *NetPacketAlloc(UINT32 Len) {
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
  NET_PACKET_VECTOR *Vector = Packet->Vector;
  UINT8 *Bytes = NetPacketVectorInline(Vector);
  Vector->Len = Len;
  Vector->Blocks[0].Length = Len;
  Vector->Blocks[0].Data = Bytes;
  // All space starts as tail room.
  NET_PACKET_RANGE *Range = &Packet->BlockOp[0];
  Range->BlockHead = Bytes;
  Range->BlockTail = Bytes + Len;
  Range->Head = Bytes;
  Range->Tail = Bytes;
  Range->Size = 0;
  return Packet;
}

static inline __attribute__((always_inline)) VOID NetPacketRelease(NET_PACKET *Packet,
                                                                   BOOLEAN Discard) {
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

VOID NetPacketFree(NET_PACKET *Packet) {
  NetPacketRelease(Packet, FALSE);
}

VOID NetPacketDiscard(NET_PACKET *Packet) {
  NetPacketRelease(Packet, TRUE);
}

NET_PACKET *NetPacketClone(NET_PACKET *Packet) {
  NET_CHECK_PACKET(Packet);
  NET_CHECK_VECTOR(Packet->Vector);

  // Every field is set below, so the record need not be zero-filled.
  UINT32 RangeCount = Packet->BlockOpNum;
  NET_PACKET *Clone = NetPacketTakeRecord(RangeCount);
  if (Clone == nullptr) {
    return nullptr;
  }
  Clone->Signature = NET_PACKET_SIGNATURE;
  Clone->RefCnt = 1;
  Clone->List.ForwardLink = &Clone->List;
  Clone->List.BackLink = &Clone->List;
  Clone->Ip = Packet->Ip;
  Clone->Transport = Packet->Transport;
  __builtin_memcpy(Clone->ProtocolData, Packet->ProtocolData, sizeof(Clone->ProtocolData));
  Clone->Vector = Packet->Vector;
  Clone->Vector->RefCnt++;
  Clone->BlockOpNum = RangeCount;
  Clone->TotalSize = Packet->TotalSize;
  // Most packets have one range: a fixed-size copy, no loop.
  Clone->BlockOp[0] = Packet->BlockOp[0];
  for (UINT32 I = 1; I < RangeCount; I++) {
    Clone->BlockOp[I] = Packet->BlockOp[I];
  }
  return Clone;
}
