// Reading a packet's data: finding a byte, copying bytes out, listing the ranges, and taking a
// fragment that views part of the data without copying. Relies on packet_record.cpp.
#include "common/lib/memory.h"
#include "netrune/netlib/packet_internal.h"

UINT8 *NetPacketFindByte(NET_PACKET *Packet, UINT32 Offset, UINT32 *Index OPTIONAL) {
  NET_CHECK_PACKET(Packet);

  if (Offset >= Packet->TotalSize) {
    return nullptr;
  }
  UINT32 Pos = 0;
  for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
    NET_PACKET_RANGE *Range = &Packet->BlockOp[I];
    if (Offset - Pos < Range->Size) {
      if (Index != nullptr) {
        *Index = I;
      }
      return Range->Head + (Offset - Pos);
    }
    Pos += Range->Size;
  }
  // TotalSize is the sum of the ranges, so the walk always finds the byte.
  NET_PACKET_ASSERT(FALSE);
  return nullptr;
}

// Every listing, whatever its arguments: the checks report a broken call.
static __attribute__((noinline)) EFI_STATUS NetPacketListRangesChecked(
    NET_PACKET *Packet, NET_PACKET_FRAGMENT *Fragments, UINT32 *Count) {
  NET_CHECK_PACKET(Packet);
  NET_PACKET_ASSERT(Count != nullptr);

  // With room for every range the array cannot be short: one walk fills it. Otherwise the
  // ranges are counted first, so that nothing is written into an array that is too short.
  if (Packet->BlockOpNum > *Count) {
    UINT32 Used = 0;
    for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
      if (Packet->BlockOp[I].Size != 0) {
        Used++;
      }
    }
    if (Used > *Count) {
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  NET_PACKET_ASSERT(Packet->TotalSize == 0 || Fragments != nullptr);

  UINT32 Out = 0;
  for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
    NET_PACKET_RANGE *Range = &Packet->BlockOp[I];
    if (Range->Size != 0) {
      Fragments[Out].Length = Range->Size;
      Fragments[Out].Data = Range->Head;
      Out++;
    }
  }
  *Count = Out;
  return EFI_SUCCESS;
}

EFI_STATUS NetPacketListRanges(NET_PACKET *Packet, NET_PACKET_FRAGMENT *Fragments, UINT32 *Count) {
  // With room for every range in an array that is there, one walk without a call that returns
  // here (so without a stack frame).
  if (Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE && Count != nullptr &&
      Fragments != nullptr && Packet->BlockOpNum <= *Count) {
    UINT32 RangeCount = Packet->BlockOpNum;
    UINT32 Out = 0;
    for (UINT32 I = 0; I < RangeCount; I++) {
      const NET_PACKET_RANGE *Range = &Packet->BlockOp[I];
      if (Range->Size != 0) {
        Fragments[Out].Length = Range->Size;
        Fragments[Out].Data = Range->Head;
        Out++;
      }
    }
    *Count = Out;
    return EFI_SUCCESS;
  }
  return NetPacketListRangesChecked(Packet, Fragments, Count);
}

// The copies go through the compiler's memcpy (the platform's own on the target): a whole
// payload is copied here, and the destination never overlaps a packet's bytes.
UINT32 NetPacketCopyRanges(NET_PACKET *Packet, UINT32 Offset, UINT32 Len, UINT8 *Dest) {
  NET_CHECK_PACKET(Packet);
  NET_PACKET_ASSERT(Dest != nullptr);

  if (Len == 0 || Offset >= Packet->TotalSize) {
    return 0;
  }
  if (Len > Packet->TotalSize - Offset) {
    Len = Packet->TotalSize - Offset;
  }

  UINT32 Copied = 0;
  UINT32 Pos = 0;
  for (UINT32 I = 0; I < Packet->BlockOpNum && Copied < Len; I++) {
    NET_PACKET_RANGE *Range = &Packet->BlockOp[I];
    if (Range->Size == 0) {
      continue;
    }
    if (Copied == 0) {
      if (Offset - Pos >= Range->Size) {
        Pos += Range->Size;
        continue;
      }
      UINT32 Skip = Offset - Pos;
      UINT32 Part = Range->Size - Skip;
      if (Part > Len) {
        Part = Len;
      }
      __builtin_memcpy(Dest, Range->Head + Skip, Part);
      Copied = Part;
      continue;
    }
    UINT32 Part = Range->Size;
    if (Part > Len - Copied) {
      Part = Len - Copied;
    }
    __builtin_memcpy(Dest + Copied, Range->Head, Part);
    Copied += Part;
  }
  NET_PACKET_ASSERT(Copied == Len);
  return Copied;
}

// Release callback of a fragment's own vector: the fragment held one reference on the vector
// of the packet it was taken from.
static VOID EFIAPI NetPacketFragmentRelease(VOID *Context) {
  NetPacketVectorRelease((NET_PACKET_VECTOR *)Context);
}

// The fragment's own vector Own as the owner of its head block of HeadSpace bytes (after its one
// block slot), which keeps Source alive, and range 0 as all head room in that block: headers are
// prepended into it, never into the viewed bytes.
__attribute__((always_inline)) static inline VOID NetPacketSetHeadBlock(NET_PACKET *Fragment,
                                                                        NET_PACKET_VECTOR *Own,
                                                                        NET_PACKET_VECTOR *Source,
                                                                        UINT32 HeadSpace) {
  UINT8 *HeadBlock = (UINT8 *)&Own->Blocks[1];
  Own->Free = NetPacketFragmentRelease;
  Own->FreeContext = Source;
  Own->Flags = NET_PACKET_VECTOR_OWNS_HEAD_BLOCK;
  Own->Len = HeadSpace;
  Own->Blocks[0].Length = HeadSpace;
  Own->Blocks[0].Data = HeadBlock;
  NET_PACKET_RANGE *Room = &Fragment->BlockOp[0];
  NetPacketViewRange(Room, HeadBlock, HeadSpace);
  Room->Head = Room->Tail;
  Room->Size = 0;
}

// Every fragment, whatever its arguments and shape: the checks report a broken call.
static __attribute__((noinline)) NET_PACKET *NetPacketGetFragmentRanges(NET_PACKET *Packet,
                                                                        UINT32 Offset, UINT32 Len,
                                                                        UINT32 HeadSpace) {
  NET_CHECK_PACKET(Packet);
  NET_CHECK_VECTOR(Packet->Vector);

  // 64-bit sum: a huge Offset must not wrap round into a span that looks valid.
  if (Len == 0 || (UINT64)Offset + Len > Packet->TotalSize) {
    return nullptr;
  }

  // The first range F holding byte Offset, skip S into it, and the bytes FL taken from it.
  UINT32 Pos = 0;
  UINT32 First = 0;
  while (Offset - Pos >= Packet->BlockOp[First].Size) {
    Pos += Packet->BlockOp[First].Size;
    First++;
  }
  UINT32 Skip = Offset - Pos;
  UINT32 FirstLen = Packet->BlockOp[First].Size - Skip;

  // The last range L and the bytes LL taken from it.
  UINT32 Last = First;
  UINT32 LastLen = Len;
  if (Len <= FirstLen) {
    FirstLen = Len;
  } else {
    UINT32 End = Offset + Len;
    Pos += Packet->BlockOp[First].Size;
    Last = First + 1;
    while (End - Pos > Packet->BlockOp[Last].Size) {
      Pos += Packet->BlockOp[Last].Size;
      Last++;
    }
    LastLen = End - Pos;
  }

  // Read once: the stores into the new records below could alias the source's.
  NET_PACKET_VECTOR *Source = Packet->Vector;
  UINT8 *FirstHead = Packet->BlockOp[First].Head + Skip;
  UINT8 *LastHead = Packet->BlockOp[Last].Head;
  UINT32 RangeCount = Last - First + 1;
  UINT32 Slot = 0;
  NET_PACKET *Fragment;
  if (HeadSpace > 0) {
    // The head block lives in the fragment's own vector record (a cached one if there is one).
    Fragment = NetPacketCreateCached(RangeCount + 1, 1, HeadSpace);
    if (Fragment == nullptr) {
      Fragment = NetPacketCreate(RangeCount + 1, 1, HeadSpace);
    }
    if (Fragment == nullptr) {
      return nullptr;
    }
    NetPacketSetHeadBlock(Fragment, Fragment->Vector, Source, HeadSpace);
    Slot = 1;
  } else {
    Fragment = NetPacketCreate(RangeCount, 0);
    if (Fragment == nullptr) {
      return nullptr;
    }
    Fragment->Vector = Source;
  }
  Source->RefCnt++;
  Fragment->TotalSize = Len;

  // Slot + RangeCount - 1 is the record's last range, so every slot below is in it.
  NetPacketViewRange(&Fragment->BlockOp[Slot++], FirstHead, FirstLen);
  for (UINT32 I = First + 1; I < Last; I++) {
    NetPacketViewRange(&Fragment->BlockOp[Slot++], Packet->BlockOp[I].Head,
                       Packet->BlockOp[I].Size);
  }
  if (Last != First) {
    NetPacketViewRange(&Fragment->BlockOp[Slot], LastHead, LastLen);
  }

  __builtin_memcpy(Fragment->ProtocolData, Packet->ProtocolData, sizeof(Fragment->ProtocolData));
  return Fragment;
}

NET_PACKET *NetPacketGetFragment(NET_PACKET *Packet, UINT32 Offset, UINT32 Len, UINT32 HeadSpace) {
  // The usual piece of a datagram cut for the link: bytes of one range of a sound packet behind a
  // head block of its own, in records the cache holds, filled with no call that returns here.
  if (Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE && Packet->Vector != nullptr &&
      Packet->Vector->Signature == NET_PACKET_VECTOR_SIGNATURE && Len != 0 &&
      (UINT64)Offset + Len <= Packet->TotalSize && HeadSpace > 0) {
    UINT32 First = 0;
    UINT32 Skip = Offset;
    while (Skip >= Packet->BlockOp[First].Size) {
      Skip -= Packet->BlockOp[First].Size;
      First++;
    }
    UINTN VectorBytes = NetPacketVectorSize(1, HeadSpace);
    NET_PACKET_CACHE_BIN *Vectors = NetPacketSizedBin(VectorBytes);
    NET_PACKET_CACHE_BIN *Packets = &gNetPacketCache.Packets[1];
    if (Len <= Packet->BlockOp[First].Size - Skip && Vectors != nullptr &&
        Vectors->Bytes == VectorBytes && Vectors->Count != 0 && Packets->Count != 0) {
      NET_PACKET_VECTOR *Source = Packet->Vector;
      UINT8 *Data = Packet->BlockOp[First].Head + Skip;
      NET_PACKET *Fragment =
          (NET_PACKET *)NetPacketRecordTakeCached(Packets, NetPacketRecordSize(2), TRUE);
      NET_PACKET_VECTOR *Own =
          (NET_PACKET_VECTOR *)NetPacketRecordTakeCached(Vectors, VectorBytes, TRUE);
      // The record's fields as a new one's (the zeroed ProtocolData is overwritten at once).
      NetPacketInitRecord(Fragment, 2);
      NetPacketInitVector(Own, 1, HeadSpace);
      __builtin_memcpy(Fragment->ProtocolData, Packet->ProtocolData,
                       sizeof(Fragment->ProtocolData));
      Fragment->Vector = Own;
      Fragment->TotalSize = Len;
      NetPacketSetHeadBlock(Fragment, Own, Source, HeadSpace);
      NetPacketViewRange(&Fragment->BlockOp[1], Data, Len);
      Source->RefCnt++;
      return Fragment;
    }
  }
  return NetPacketGetFragmentRanges(Packet, Offset, Len, HeadSpace);
}
