// Packets over bytes that belong to someone else: an application's fragment table, or the data
// of a list of packets (a reassembled datagram). Relies on packet_record.cpp.
#include "common/lib/containing_record.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/netlib/packet_internal.h"

// Ranges of a list that NetPacketFromList gathers without a pool allocation: a datagram of up to
// 64 pieces (a 64 KiB datagram on an Ethernet link has 45).
#define NET_PACKET_LOCAL_FRAGMENTS 64

// The general case: several fragments, head room, or header bytes to gather.
__attribute__((noinline)) static NET_PACKET *NetPacketFromTable(
    const NET_PACKET_FRAGMENT *Fragments, UINT32 Count, UINT32 HeadSpace, UINT32 HeaderLen,
    NET_PACKET_FREE Free, VOID *FreeContext) {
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

  // Which fragments header gathering consumes, worked out before anything is allocated: the
  // head block lives in the vector record, whose size depends on it. The caller's array is not
  // written: a fragment copied only in part is carried on as Skip bytes taken from its front.
  UINT32 Gathered = 0;
  UINT32 Next = 0;  // first fragment not consumed by gathering
  UINT32 Skip = 0;  // bytes of fragment Next that went into the head block
  while (Next < Count && Gathered < HeaderLen) {
    UINT32 Want = HeaderLen - Gathered;
    if (Fragments[Next].Length <= Want) {
      Gathered += Fragments[Next].Length;
      Next++;
    } else {
      Gathered += Want;
      Skip = Want;
    }
  }
  BOOLEAN HeadBlock = HeadLen64 > 0;
  UINT32 BlockCount = Count - Next + (HeadBlock ? 1 : 0);

  NET_PACKET *Packet = NetPacketCreate(BlockCount, BlockCount, (UINT32)HeadLen64);
  if (Packet == nullptr) {
    return nullptr;
  }
  NET_PACKET_VECTOR *Vector = Packet->Vector;
  Vector->Free = Free;
  Vector->FreeContext = FreeContext;
  Vector->Flags = HeadBlock ? NET_PACKET_VECTOR_OWNS_HEAD_BLOCK : 0;

  UINT32 Slot = 0;
  if (HeadBlock) {
    UINT8 *Head = NetPacketVectorInline(Vector);
    UINT32 Copied = 0;
    for (UINT32 I = 0; I < Next; I++) {
      CopyMem(Head + HeadSpace + Copied, Fragments[I].Data, Fragments[I].Length);
      Copied += Fragments[I].Length;
    }
    if (Skip != 0) {
      CopyMem(Head + HeadSpace + Copied, Fragments[Next].Data, Skip);
    }
    NetPacketSetBlock(Packet, 0, Head, HeadSpace + Gathered);
    Packet->BlockOp[0].Head += HeadSpace;
    Packet->BlockOp[0].Size = Gathered;
    Slot = 1;
  }
  for (UINT32 I = Next; I < Count; I++) {
    UINT32 Taken = I == Next ? Skip : 0;
    NetPacketSetBlock(Packet, Slot++, Fragments[I].Data + Taken, Fragments[I].Length - Taken);
  }
  NET_PACKET_ASSERT(Slot == BlockCount);

  Packet->TotalSize = (UINT32)DataLen64;
  Vector->Len = HeadSpace + (UINT32)DataLen64;
  return Packet;
}

// One fragment behind HeadSpace (> 0) bytes of head room (an application's datagram of one
// piece): the head block and the fragment, nothing to gather.
__attribute__((noinline)) static NET_PACKET *NetPacketFromOneBehindRoom(
    const NET_PACKET_FRAGMENT *Fragment, UINT32 HeadSpace, NET_PACKET_FREE Free,
    VOID *FreeContext) {
  if ((UINT64)HeadSpace + Fragment->Length > 0xFFFFFFFFu) {
    return nullptr;
  }
  NET_PACKET *Packet = NetPacketCreate(2, 2, HeadSpace);
  if (Packet == nullptr) {
    return nullptr;
  }
  NET_PACKET_VECTOR *Vector = Packet->Vector;
  Vector->Free = Free;
  Vector->FreeContext = FreeContext;
  Vector->Flags = NET_PACKET_VECTOR_OWNS_HEAD_BLOCK;
  NetPacketSetBlock(Packet, 0, NetPacketVectorInline(Vector), HeadSpace);
  Packet->BlockOp[0].Head = Packet->BlockOp[0].Tail;
  Packet->BlockOp[0].Size = 0;
  NetPacketSetBlock(Packet, 1, Fragment->Data, Fragment->Length);
  Packet->TotalSize = Fragment->Length;
  Vector->Len = HeadSpace + Fragment->Length;
  return Packet;
}

// A received frame: one block over the caller's bytes, nothing to gather.
static inline __attribute__((always_inline)) NET_PACKET *NetPacketOverOne(
    NET_PACKET *Packet, const NET_PACKET_FRAGMENT *Fragment, NET_PACKET_FREE Free,
    VOID *FreeContext) {
  // Read once: the stores into the records below could alias the caller's fragment.
  UINT32 Length = Fragment->Length;
  UINT8 *Data = Fragment->Data;
  NET_PACKET_VECTOR *Vector = Packet->Vector;
  Vector->Free = Free;
  Vector->FreeContext = FreeContext;
  Vector->Len = Length;
  Vector->Blocks[0].Length = Length;
  Vector->Blocks[0].Data = Data;
  // The one range of a one-range record, viewing all of the block.
  NetPacketViewRange(&Packet->BlockOp[0], Data, Length);
  Packet->TotalSize = Length;
  return Packet;
}

// Every table, whatever its arguments: the checks report a broken call.
__attribute__((noinline)) static NET_PACKET *NetPacketFromAnyTable(
    const NET_PACKET_FRAGMENT *Fragments, UINT32 Count, UINT32 HeadSpace, UINT32 HeaderLen,
    NET_PACKET_FREE Free, VOID *FreeContext) {
  NET_PACKET_ASSERT(Fragments != nullptr);
  NET_PACKET_ASSERT(Count > 0);
  NET_PACKET_ASSERT(Free != nullptr);
  if (Count != 1) {
    return NetPacketFromTable(Fragments, Count, HeadSpace, HeaderLen, Free, FreeContext);
  }
  if (HeadSpace != 0) {
    return NetPacketFromOneBehindRoom(Fragments, HeadSpace, Free, FreeContext);
  }
  NET_PACKET *Packet = NetPacketCreate(1, 1, 0);
  if (Packet == nullptr) {
    return nullptr;
  }
  return NetPacketOverOne(Packet, Fragments, Free, FreeContext);
}

NET_PACKET *NetPacketFromFragments(const NET_PACKET_FRAGMENT *Fragments, UINT32 Count,
                                   UINT32 HeadSpace, UINT32 HeaderLen, NET_PACKET_FREE Free,
                                   VOID *FreeContext) {
  // The usual received frame, from cached records: no call that returns here (so no stack
  // frame). Everything else goes the general way.
  if (Fragments != nullptr && Count == 1 && HeadSpace == 0 && Free != nullptr) {
    NET_PACKET *Packet = NetPacketCreateCached(1, 1);
    if (Packet != nullptr) {
      return NetPacketOverOne(Packet, Fragments, Free, FreeContext);
    }
  }
  return NetPacketFromAnyTable(Fragments, Count, HeadSpace, HeaderLen, Free, FreeContext);
}

NET_PACKET *NetPacketFromList(LIST_ENTRY *List, UINT32 HeadSpace, UINT32 HeaderLen,
                              NET_PACKET_FREE Free, VOID *FreeContext) {
  NET_PACKET_ASSERT(List != nullptr);
  NET_PACKET_ASSERT(Free != nullptr);

  UINT64 RangeCount = 0;
  UINT64 Filled = 0;  // non-empty ranges
  UINT64 Bytes = 0;
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    NET_PACKET *Packet = BASE_CR(Link, NET_PACKET, List);
    NET_CHECK_PACKET(Packet);
    RangeCount += Packet->BlockOpNum;
    // Most listed packets (fragments) have one range: a short loop, not a vectorised one.
#pragma clang loop vectorize(disable) interleave(disable)
    for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
      UINT32 Size = Packet->BlockOp[I].Size;
      Filled += Size != 0 ? 1 : 0;
      Bytes += Size;
    }
  }
  if (RangeCount >= 0xFFFFFFFFu || Bytes + HeadSpace + HeaderLen > 0xFFFFFFFFu) {
    return nullptr;
  }

  if (HeadSpace == 0 && HeaderLen == 0) {
    // Nothing to gather and no head block (a reassembled datagram): the packet's blocks are the
    // listed ranges, made straight from the list. An empty list (or one of empty packets) still
    // makes a valid, empty packet over one empty block.
    UINT32 BlockCount = Filled != 0 ? (UINT32)Filled : 1;
    NET_PACKET *Packet = NetPacketCreate(BlockCount, BlockCount, 0);
    if (Packet == nullptr) {
      return nullptr;
    }
    NET_PACKET_VECTOR *Vector = Packet->Vector;
    Vector->Free = Free;
    Vector->FreeContext = FreeContext;
    UINT32 Slot = 0;
    for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
      NET_PACKET *Listed = BASE_CR(Link, NET_PACKET, List);
#pragma clang loop vectorize(disable) interleave(disable)
      for (UINT32 I = 0; I < Listed->BlockOpNum; I++) {
        NET_PACKET_RANGE *Range = &Listed->BlockOp[I];
        if (Range->Size != 0) {
          NetPacketSetBlock(Packet, Slot++, Range->Head, Range->Size);
        }
      }
    }
    if (Slot == 0) {
      NetPacketSetBlock(Packet, 0, nullptr, 0);
    }
    Packet->TotalSize = (UINT32)Bytes;
    Vector->Len = (UINT32)Bytes;
    return Packet;
  }

  // A short table lives on the stack; only a long list (a datagram reassembled from very many
  // pieces) costs a pool allocation.
  NET_PACKET_FRAGMENT Local[NET_PACKET_LOCAL_FRAGMENTS];
  NET_PACKET_FRAGMENT *Table = Local;
  if (RangeCount > NET_PACKET_LOCAL_FRAGMENTS) {
    Table = (NET_PACKET_FRAGMENT *)AllocatePool((UINTN)RangeCount * sizeof(NET_PACKET_FRAGMENT));
    if (Table == nullptr) {
      return nullptr;
    }
  }
  UINT32 Count = 0;
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    NET_PACKET *Packet = BASE_CR(Link, NET_PACKET, List);
    for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
      if (Packet->BlockOp[I].Size != 0) {
        Table[Count].Length = Packet->BlockOp[I].Size;
        Table[Count].Data = Packet->BlockOp[I].Head;
        Count++;
      }
    }
  }
  if (Count == 0) {
    Table[0].Length = 0;
    Table[0].Data = nullptr;
    Count = 1;
  }

  NET_PACKET *Result =
      NetPacketFromFragments(Table, Count, HeadSpace, HeaderLen, Free, FreeContext);
  if (Table != Local) {
    FreePool(Table);
  }
  return Result;
}
