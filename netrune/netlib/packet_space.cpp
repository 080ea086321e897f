// Shaping a packet's data: reserving head room, growing the data into head or tail room,
// trimming it, and the deep copy built from those. Relies on packet_record.cpp and
// packet_view.cpp.
#include "common/lib/memory.h"
#include "netrune/netlib/packet_internal.h"

VOID NetPacketReserve(NET_PACKET *Packet, UINT32 Len) {
  NET_CHECK_PACKET(Packet);
  NET_CHECK_VECTOR(Packet->Vector);
  NET_PACKET_ASSERT(Packet->BlockOpNum == 1 && Packet->TotalSize == 0);
  NET_PACKET_ASSERT(Packet->Vector->Free == nullptr && Packet->Vector->Len >= Len);

  NET_PACKET_RANGE *Range = &Packet->BlockOp[0];
  NET_PACKET_ASSERT((UINTN)(Range->BlockTail - Range->Tail) >= Len);
  // Past BlockTail every later write into the data would land outside the block.
  if ((UINTN)(Range->BlockTail - Range->Tail) < Len) {
    return;
  }
  Range->Head += Len;
  Range->Tail += Len;
}

// Whether the room around Range is the packet's alone. Another record sharing the vector (a
// clone, a fragment's source or a sibling fragment) may still see as data the bytes a trim
// turned into room; and a range outside the vector's own blocks is a fragment's view of its
// source's bytes. Writing into either would change another packet's data.
static inline BOOLEAN NetPacketRoomIsPrivate(const NET_PACKET *Packet,
                                             const NET_PACKET_RANGE *Range) {
  const NET_PACKET_VECTOR *Vector = Packet->Vector;
  NET_CHECK_VECTOR(Vector);
  if (Vector->RefCnt != 1) {
    return FALSE;
  }
  const NET_PACKET_BLOCK *Block = Vector->Blocks;
  const NET_PACKET_BLOCK *End = Block + Vector->BlockCount;
  for (; Block < End; Block++) {
    if (Range->BlockHead >= Block->Data && Range->BlockTail <= Block->Data + Block->Length) {
      return TRUE;
    }
  }
  return FALSE;
}

// Index of the range holding data byte Offset (< TotalSize).
static inline UINT32 NetPacketRangeOf(const NET_PACKET *Packet, UINT32 Offset) {
  UINT32 Pos = 0;
  UINT32 I = 0;
  while (Offset - Pos >= Packet->BlockOp[I].Size) {
    Pos += Packet->BlockOp[I].Size;
    I++;
  }
  return I;
}

// A header in front of a packet whose data starts in range 1 without room of its own, behind an
// empty range 0 over the packet's own head block (a fragment, or an application's datagram):
// the walk below would step back to range 0 and find its room private. Nullptr when the packet
// is not of that shape, and the walk decides.
static inline UINT8 *NetPacketGrowIntoHeadBlock(NET_PACKET *Packet, UINT32 Len) {
  if (Packet == nullptr || Packet->Signature != NET_PACKET_SIGNATURE || Packet->BlockOpNum < 2 ||
      Len == 0) {
    return nullptr;
  }
  NET_PACKET_RANGE *Room = &Packet->BlockOp[0];
  const NET_PACKET_RANGE *Data = &Packet->BlockOp[1];
  const NET_PACKET_VECTOR *Vector = Packet->Vector;
  if (Room->Size != 0 || Data->Size == 0 || (UINTN)(Data->Head - Data->BlockHead) >= Len ||
      (UINTN)(Room->Head - Room->BlockHead) < Len || Vector == nullptr ||
      Vector->Signature != NET_PACKET_VECTOR_SIGNATURE || Vector->RefCnt != 1 ||
      Vector->BlockCount == 0 || Room->BlockHead < Vector->Blocks[0].Data ||
      Room->BlockTail > Vector->Blocks[0].Data + Vector->Blocks[0].Length) {
    return nullptr;
  }
  Room->Head -= Len;
  Room->Size += Len;
  Packet->TotalSize += Len;
  return Room->Head;
}

// The general walk: the range holding the first (last) byte, or the one in front of (after) it.
static __attribute__((noinline)) UINT8 *NetPacketGrowWalk(NET_PACKET *Packet, UINT32 Len,
                                                          BOOLEAN FromHead) {
  NET_CHECK_PACKET(Packet);
  NET_PACKET_ASSERT(Len > 0);

  UINT32 Index = 0;
  if (FromHead) {
    if (Packet->TotalSize != 0) {
      Index = NetPacketRangeOf(Packet, 0);
      // An empty range in front (a fragment's head block) can take what the data range cannot.
      NET_PACKET_RANGE *Range = &Packet->BlockOp[Index];
      if (Index != 0 && ((UINTN)(Range->Head - Range->BlockHead) < Len ||
                         !NetPacketRoomIsPrivate(Packet, Range))) {
        Index--;
      }
    }
    NET_PACKET_RANGE *Range = &Packet->BlockOp[Index];
    if ((UINTN)(Range->Head - Range->BlockHead) < Len || !NetPacketRoomIsPrivate(Packet, Range)) {
      return nullptr;
    }
    Range->Head -= Len;
    Range->Size += Len;
    Packet->TotalSize += Len;
    return Range->Head;
  }

  if (Packet->TotalSize != 0) {
    Index = NetPacketRangeOf(Packet, Packet->TotalSize - 1);
    NET_PACKET_RANGE *Range = &Packet->BlockOp[Index];
    if (Index != Packet->BlockOpNum - 1 &&
        ((UINTN)(Range->BlockTail - Range->Tail) < Len || !NetPacketRoomIsPrivate(Packet, Range))) {
      Index++;
    }
  }
  NET_PACKET_RANGE *Range = &Packet->BlockOp[Index];
  if ((UINTN)(Range->BlockTail - Range->Tail) < Len || !NetPacketRoomIsPrivate(Packet, Range)) {
    return nullptr;
  }
  UINT8 *Space = Range->Tail;
  Range->Tail += Len;
  Range->Size += Len;
  Packet->TotalSize += Len;
  return Space;
}

UINT8 *NetPacketGrowRanges(NET_PACKET *Packet, UINT32 Len, BOOLEAN FromHead) {
  // The head block's case needs no call that returns here (so no stack frame).
  if (FromHead) {
    UINT8 *Space = NetPacketGrowIntoHeadBlock(Packet, Len);
    if (Space != nullptr) {
      return Space;
    }
  }
  return NetPacketGrowWalk(Packet, Len, FromHead);
}

UINT32 NetPacketTrimRanges(NET_PACKET *Packet, UINT32 Len, BOOLEAN FromHead) {
  NET_CHECK_PACKET(Packet);

  if (Len > Packet->TotalSize) {
    Len = Packet->TotalSize;
  }
  if (Len == 0) {
    return 0;
  }
  Packet->TotalSize -= Len;

  // Ranges wholly inside the trimmed part are emptied, so TotalSize stays the sum of the ranges
  // even when everything goes.
  UINT32 Left = Len;
  for (UINT32 Step = 0; Step < Packet->BlockOpNum && Left > 0; Step++) {
    UINT32 Index = FromHead ? Step : Packet->BlockOpNum - 1 - Step;
    NET_PACKET_RANGE *Range = &Packet->BlockOp[Index];
    if (Range->Size == 0) {
      continue;
    }
    UINT32 Cut = Range->Size < Left ? Range->Size : Left;
    if (FromHead) {
      Range->Head += Cut;
    } else {
      Range->Tail -= Cut;
    }
    Range->Size -= Cut;
    Left -= Cut;
  }
  NET_PACKET_ASSERT(Left == 0);
  return Len;
}

NET_PACKET *NetPacketDuplicate(NET_PACKET *Packet, NET_PACKET *Target, UINT32 HeadSpace) {
  NET_CHECK_PACKET(Packet);

  if (Target == nullptr) {
    UINT64 Need = (UINT64)Packet->TotalSize + HeadSpace;
    if (Need > 0xFFFFFFFFu) {
      return nullptr;
    }
    // An empty packet without head space still gets a block: a packet never has none.
    NET_PACKET *Copy = NetPacketAlloc(Need > 0 ? (UINT32)Need : 1);
    if (Copy == nullptr) {
      return nullptr;
    }
    // A packet just made here: its one range's room is its own and large enough, so the data
    // goes straight behind the head room, as the reserve and grow below would put it.
    __builtin_memcpy(Copy->ProtocolData, Packet->ProtocolData, sizeof(Copy->ProtocolData));
    UINT32 Size = Packet->TotalSize;
    NET_PACKET_RANGE *Range = &Copy->BlockOp[0];
    Range->Head += HeadSpace;
    Range->Tail = Range->Head + Size;
    Range->Size = Size;
    Copy->TotalSize = Size;
    if (Size > 0) {
      NetPacketCopy(Packet, 0, Size, Range->Head);
    }
    return Copy;
  }
  NET_CHECK_PACKET(Target);
  NET_PACKET_ASSERT(Target->BlockOpNum == 1 && Target->TotalSize == 0);

  // A caller's Target too small for the copy is refused before anything in it changes.
  NET_PACKET_RANGE *Room = &Target->BlockOp[0];
  if ((UINT64)(UINTN)(Room->BlockTail - Room->Tail) < (UINT64)HeadSpace + Packet->TotalSize ||
      !NetPacketRoomIsPrivate(Target, Room)) {
    return nullptr;
  }

  __builtin_memcpy(Target->ProtocolData, Packet->ProtocolData, sizeof(Target->ProtocolData));
  NetPacketReserve(Target, HeadSpace);
  if (Packet->TotalSize > 0) {
    UINT8 *Space = NetPacketAllocSpace(Target, Packet->TotalSize, FALSE);
    NET_PACKET_ASSERT(Space != nullptr);
    NetPacketCopy(Packet, 0, Packet->TotalSize, Space);
  }
  return Target;
}
