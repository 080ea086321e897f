// Packets over bytes that belong to someone else: an application's fragment table, or the data
// of a list of packets (a reassembled datagram). Relies on packet_record.cpp.
#include "common/lib/containing_record.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/netlib/packet_internal.h"

NET_PACKET *NetPacketFromFragments(const NET_PACKET_FRAGMENT *Fragments, UINT32 Count,
                                   UINT32 HeadSpace, UINT32 HeaderLen, NET_PACKET_FREE Free,
                                   VOID *FreeContext) {
  ASSERT(Fragments != nullptr);
  ASSERT(Count > 0);
  ASSERT(Free != nullptr);

  if (Fragments[0].Length >= HeaderLen || Count == 1) {
    HeaderLen = 0;
  }

  // The record sizes and TotalSize are 32-bit: a table whose sums do not fit is refused rather
  // than wrapped round into a packet smaller than its blocks.
  UINT64 HeadLen64 = (UINT64)HeadSpace + HeaderLen;
  UINT64 DataLen64 = 0;
  for (UINT32 I = 0; I < Count; I++) {
    DataLen64 += Fragments[I].Length;
  }
  if (Count == 0xFFFFFFFFu || HeadLen64 + DataLen64 > 0xFFFFFFFFu) {
    return nullptr;
  }

  UINT32 BlockCount = Count;
  UINT8 *HeadBlock = nullptr;
  if (HeadLen64 > 0) {
    HeadBlock = (UINT8 *)AllocatePool((UINTN)HeadLen64);
    if (HeadBlock == nullptr) {
      return nullptr;
    }
    BlockCount = Count + 1;
  }

  // Header gathering. The caller's array is not written: a fragment copied only in part is
  // carried on as a local (Data, Length) for the rest of its bytes.
  UINT32 Gathered = 0;
  UINT32 Next = 0;  // first fragment not consumed by gathering
  UINT8 *PartData = nullptr;
  UINT32 PartLen = 0;
  BOOLEAN Partial = FALSE;
  if (HeaderLen > 0) {
    UINT8 *Into = HeadBlock + HeadSpace;
    while (Next < Count && Gathered < HeaderLen) {
      UINT32 Want = HeaderLen - Gathered;
      const NET_PACKET_FRAGMENT *Fragment = &Fragments[Next];
      if (Fragment->Length <= Want) {
        CopyMem(Into + Gathered, Fragment->Data, Fragment->Length);
        Gathered += Fragment->Length;
        Next++;
        BlockCount--;
      } else {
        CopyMem(Into + Gathered, Fragment->Data, Want);
        Gathered += Want;
        PartData = Fragment->Data + Want;
        PartLen = Fragment->Length - Want;
        Partial = TRUE;
      }
    }
  }

  NET_PACKET *Packet = NetPacketCreate(BlockCount, BlockCount);
  if (Packet == nullptr) {
    if (HeadBlock != nullptr) {
      FreePool(HeadBlock);
    }
    return nullptr;
  }
  NET_PACKET_VECTOR *Vector = Packet->Vector;
  Vector->Free = Free;
  Vector->FreeContext = FreeContext;
  Vector->Flags = HeadBlock != nullptr ? NET_PACKET_VECTOR_OWNS_HEAD_BLOCK : 0;

  UINT32 Slot = 0;
  UINT32 TotalSize = 0;
  if (HeadBlock != nullptr) {
    NetPacketSetBlock(Packet, 0, HeadBlock, HeadSpace + Gathered);
    Packet->BlockOp[0].Head += HeadSpace;
    Packet->BlockOp[0].Size = Gathered;
    TotalSize = Gathered;
    Slot = 1;
  }
  for (UINT32 I = Next; I < Count; I++) {
    UINT8 *Data = Fragments[I].Data;
    UINT32 Length = Fragments[I].Length;
    if (Partial && I == Next) {
      Data = PartData;
      Length = PartLen;
    }
    NetPacketSetBlock(Packet, Slot++, Data, Length);
    TotalSize += Length;
  }
  ASSERT(Slot == BlockCount);

  Packet->TotalSize = TotalSize;
  Vector->Len = HeadSpace + TotalSize;
  return Packet;
}

NET_PACKET *NetPacketFromList(LIST_ENTRY *List, UINT32 HeadSpace, UINT32 HeaderLen,
                              NET_PACKET_FREE Free, VOID *FreeContext) {
  ASSERT(List != nullptr);

  UINT64 RangeCount = 0;
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    NET_PACKET *Packet = BASE_CR(Link, NET_PACKET, List);
    NET_CHECK_PACKET(Packet);
    RangeCount += Packet->BlockOpNum;
  }
  if (RangeCount >= 0xFFFFFFFFu) {
    return nullptr;
  }

  // An empty list (or one of empty packets) still makes a valid, empty packet: one empty
  // fragment stands for the missing data.
  NET_PACKET_FRAGMENT Empty = {0, nullptr};
  NET_PACKET_FRAGMENT *Table = &Empty;
  UINT32 Filled = 0;
  if (RangeCount > 0) {
    Table = (NET_PACKET_FRAGMENT *)AllocatePool((UINTN)RangeCount * sizeof(NET_PACKET_FRAGMENT));
    if (Table == nullptr) {
      return nullptr;
    }
    for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
      NET_PACKET *Packet = BASE_CR(Link, NET_PACKET, List);
      for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
        if (Packet->BlockOp[I].Size != 0) {
          Table[Filled].Length = Packet->BlockOp[I].Size;
          Table[Filled].Data = Packet->BlockOp[I].Head;
          Filled++;
        }
      }
    }
  }

  NET_PACKET *Result = NetPacketFromFragments(Filled > 0 ? Table : &Empty, Filled > 0 ? Filled : 1,
                                              HeadSpace, HeaderLen, Free, FreeContext);
  if (Table != &Empty) {
    FreePool(Table);
  }
  return Result;
}
