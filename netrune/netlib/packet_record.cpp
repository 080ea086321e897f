// Packet and vector records: creation, the block and range setters, cloning and release.
// Relies on the boot-services pool wrappers (common/lib/pool.h).
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/netlib/packet_internal.h"

NET_PACKET *NetPacketCreate(UINT32 RangeCount, UINT32 BlockCount) {
  ASSERT(RangeCount >= 1);

  NET_PACKET *Packet = (NET_PACKET *)AllocateZeroPool(NetPacketRecordSize(RangeCount));
  if (Packet == nullptr) {
    return nullptr;
  }
  Packet->Signature = NET_PACKET_SIGNATURE;
  Packet->RefCnt = 1;
  Packet->BlockOpNum = RangeCount;
  InitializeListHead(&Packet->List);

  if (BlockCount > 0) {
    NET_PACKET_VECTOR *Vector =
        (NET_PACKET_VECTOR *)AllocateZeroPool(NetPacketVectorSize(BlockCount));
    if (Vector == nullptr) {
      FreePool(Packet);
      return nullptr;
    }
    Vector->Signature = NET_PACKET_VECTOR_SIGNATURE;
    Vector->RefCnt = 1;
    Vector->BlockCount = BlockCount;
    Packet->Vector = Vector;
  }
  return Packet;
}

VOID NetPacketSetBlock(NET_PACKET *Packet, UINT32 Index, UINT8 *Data, UINT32 Len) {
  NET_CHECK_VECTOR(Packet->Vector);
  ASSERT(Index < Packet->Vector->BlockCount && Index < Packet->BlockOpNum);

  Packet->Vector->Blocks[Index].Length = Len;
  Packet->Vector->Blocks[Index].Data = Data;
  NetPacketSetRange(Packet, Index, Data, Len);
}

VOID NetPacketSetRange(NET_PACKET *Packet, UINT32 Index, UINT8 *Data, UINT32 Len) {
  ASSERT(Index < Packet->BlockOpNum);

  NET_PACKET_RANGE *Range = &Packet->BlockOp[Index];
  Range->BlockHead = Data;
  Range->Head = Data;
  Range->BlockTail = Data + Len;
  Range->Tail = Data + Len;
  Range->Size = Len;
}

// Frees the vector record and, unless Discard, gives its bytes back. A discarded vector keeps
// its external bytes with whoever took them over, so only the library's own head block goes.
static VOID NetPacketVectorDrop(NET_PACKET_VECTOR *Vector, BOOLEAN Discard) {
  NET_CHECK_VECTOR(Vector);
  ASSERT(Vector->RefCnt > 0);
  // A reference that was never held: freeing now would free twice later.
  if (Vector->RefCnt <= 0) {
    return;
  }

  Vector->RefCnt--;
  if (Vector->RefCnt > 0) {
    return;
  }

  if (Vector->Free != nullptr || Discard) {
    if ((Vector->Flags & NET_PACKET_VECTOR_OWNS_HEAD_BLOCK) != 0 && Vector->BlockCount > 0 &&
        Vector->Blocks[0].Data != nullptr) {
      FreePool(Vector->Blocks[0].Data);
    }
    if (!Discard && Vector->Free != nullptr) {
      Vector->Free(Vector->FreeContext);
    }
  } else {
    for (UINT32 Index = 0; Index < Vector->BlockCount; Index++) {
      if (Vector->Blocks[Index].Data != nullptr) {
        FreePool(Vector->Blocks[Index].Data);
      }
    }
  }
  // A stale pointer to a dead vector then fails its signature check instead of reading garbage.
  Vector->Signature = 0;
  FreePool(Vector);
}

VOID NetPacketVectorRelease(NET_PACKET_VECTOR *Vector) {
  NetPacketVectorDrop(Vector, FALSE);
}

NET_PACKET *NetPacketAlloc(UINT32 Len) {
  ASSERT(Len > 0);
  if (Len == 0) {
    return nullptr;
  }

  NET_PACKET *Packet = NetPacketCreate(1, 1);
  if (Packet == nullptr) {
    return nullptr;
  }
  UINT8 *Bytes = (UINT8 *)AllocatePool(Len);
  if (Bytes == nullptr) {
    NetPacketVectorRelease(Packet->Vector);
    FreePool(Packet);
    return nullptr;
  }
  Packet->Vector->Len = Len;
  NetPacketSetBlock(Packet, 0, Bytes, Len);
  // All space starts as tail room.
  Packet->BlockOp[0].Tail = Bytes;
  Packet->BlockOp[0].Size = 0;
  return Packet;
}

static VOID NetPacketRelease(NET_PACKET *Packet, BOOLEAN Discard) {
  NET_CHECK_PACKET(Packet);
  ASSERT(Packet->RefCnt > 0);
  if (Packet->RefCnt <= 0) {
    return;
  }

  Packet->RefCnt--;
  if (Packet->RefCnt > 0) {
    return;
  }
  NetPacketVectorDrop(Packet->Vector, Discard);
  Packet->Signature = 0;
  FreePool(Packet);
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
  NET_PACKET *Clone = (NET_PACKET *)AllocatePool(NetPacketRecordSize(Packet->BlockOpNum));
  if (Clone == nullptr) {
    return nullptr;
  }
  Clone->Signature = NET_PACKET_SIGNATURE;
  Clone->RefCnt = 1;
  InitializeListHead(&Clone->List);
  Clone->Ip = Packet->Ip;
  Clone->Transport = Packet->Transport;
  Clone->LinkHeader = nullptr;
  CopyMem(Clone->ProtocolData, Packet->ProtocolData, sizeof(Clone->ProtocolData));
  Clone->Vector = Packet->Vector;
  Clone->Vector->RefCnt++;
  Clone->BlockOpNum = Packet->BlockOpNum;
  Clone->TotalSize = Packet->TotalSize;
  CopyMem(Clone->BlockOp, Packet->BlockOp, sizeof(NET_PACKET_RANGE) * Packet->BlockOpNum);
  return Clone;
}
