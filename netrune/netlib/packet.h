// Netrune's packet buffer: a packet is a list of byte ranges over the blocks of a shared,
// reference-counted vector, so datagrams are cloned, cut and wrapped without copying. Relies on
// the boot-services pool, common/lib/list.h and the IPv4 records of uefi/protocol/ip4.h.
#pragma once

#include "common/lib/list.h"
#include "uefi/base.h"
#include "uefi/protocol/ip4.h"

#define NET_PACKET_SIGNATURE SIGNATURE_32('n', 'b', 'u', 'f')
#define NET_PACKET_VECTOR_SIGNATURE SIGNATURE_32('n', 'v', 'e', 'c')
static_assert(NET_PACKET_SIGNATURE == 0x6675626E, "nbuf");
static_assert(NET_PACKET_VECTOR_SIGNATURE == 0x6365766E, "nvec");

// The vector's block 0 was allocated by this library (a head block in front of someone else's
// bytes) and is freed by it even though the vector has a Free callback.
#define NET_PACKET_VECTOR_OWNS_HEAD_BLOCK 0x00000001u

// Release callback of a vector that wraps bytes belonging to someone else.
typedef VOID(EFIAPI *NET_PACKET_FREE)(VOID *Context);

// One data block of a vector.
struct NET_PACKET_BLOCK {
  UINT32 Length;
  UINT8 *Data;
};

// One piece of caller-owned data; laid out like EFI_IP4_FRAGMENT_DATA (FragmentLength,
// FragmentBuffer) so that an application's fragment table can be handed over as it is.
struct NET_PACKET_FRAGMENT {
  UINT32 Length;
  UINT8 *Data;
};
static_assert(sizeof(NET_PACKET_FRAGMENT) == sizeof(EFI_IP4_FRAGMENT_DATA) &&
                  OFFSET_OF(NET_PACKET_FRAGMENT, Length) ==
                      OFFSET_OF(EFI_IP4_FRAGMENT_DATA, FragmentLength) &&
                  OFFSET_OF(NET_PACKET_FRAGMENT, Data) ==
                      OFFSET_OF(EFI_IP4_FRAGMENT_DATA, FragmentBuffer) &&
                  sizeof(((NET_PACKET_FRAGMENT *)nullptr)->Length) ==
                      sizeof(((EFI_IP4_FRAGMENT_DATA *)nullptr)->FragmentLength),
              "NET_PACKET_FRAGMENT has the layout of EFI_IP4_FRAGMENT_DATA");

// A packet's view of part of one block. BlockHead <= Head <= Tail <= BlockTail; the bytes in
// front of Head are head room, those after Tail tail room. Size == Tail - Head, possibly 0.
struct NET_PACKET_RANGE {
  UINT8 *BlockHead;
  UINT8 *BlockTail;
  UINT8 *Head;
  UINT8 *Tail;
  UINT32 Size;
};

// The shared bytes. RefCnt counts the packet records that use the vector. Without Free the
// vector owns every block; with Free the blocks belong to the caller that built the packet
// (except block 0 under NET_PACKET_VECTOR_OWNS_HEAD_BLOCK), who gets them back through
// Free(FreeContext) when the last packet record using them is gone.
struct NET_PACKET_VECTOR {
  UINT32 Signature;
  INTN RefCnt;
  NET_PACKET_FREE Free;
  VOID *FreeContext;
  UINT32 Flags;
  UINT32 Len;
  UINT32 BlockCount;
  // Bytes of block 0 that live in this record's own allocation, just after Blocks (the data of
  // NetPacketAlloc, or a head block of the library's): 0 when block 0 was allocated elsewhere.
  // Such a block goes with the record instead of being freed on its own.
  UINT32 InlineBytes;
  NET_PACKET_BLOCK Blocks[];  // BlockCount entries, allocated with the record
};

union NET_PACKET_IP_HEADER {
  EFI_IP4_HEADER *Ip4;
  UINT8 *Bytes;
};

#define NET_PACKET_PROTOCOL_DATA_SIZE 64

// One packet. RefCnt counts the holders of this record; each record holds one reference on its
// vector. The owner uses List to chain packets and ProtocolData for its per-packet record.
struct NET_PACKET {
  UINT32 Signature;
  INTN RefCnt;
  LIST_ENTRY List;
  NET_PACKET_IP_HEADER Ip;
  UINT8 *Transport;
  alignas(8) UINT8 ProtocolData[NET_PACKET_PROTOCOL_DATA_SIZE];
  NET_PACKET_VECTOR *Vector;
  UINT32 BlockOpNum;
  UINT32 TotalSize;
  NET_PACKET_RANGE BlockOp[];  // BlockOpNum entries, allocated with the record
};

static_assert(OFFSET_OF(NET_PACKET, Signature) == 0 && OFFSET_OF(NET_PACKET_VECTOR, Signature) == 0,
              "the signature comes first, where a stale or foreign pointer is checked");
static_assert(OFFSET_OF(NET_PACKET, ProtocolData) % 8 == 0, "ProtocolData holds 64-bit fields");

// ---- Constructors: each returns a new packet with RefCnt 1, or nullptr when memory runs out
// ---- (having freed everything it took; the source and the caller's arrays are unchanged).

// A packet over one new block of Len (> 0) bytes; all of it is tail room, TotalSize 0.
NET_PACKET *NetPacketAlloc(UINT32 Len);

// A second record sharing Packet's bytes (no copy); the caller owns the new reference.
NET_PACKET *NetPacketClone(NET_PACKET *Packet);

// A deep copy of Packet's data (and ProtocolData) with HeadSpace bytes of head room, written
// into Target when given (a fresh packet from NetPacketAlloc with room enough), else into a new
// packet. Returns Target or the new packet; nullptr when the pool or Target's room runs out.
NET_PACKET *NetPacketDuplicate(NET_PACKET *Packet, NET_PACKET *Target, UINT32 HeadSpace);

// A packet viewing bytes [Offset, Offset + Len) of Packet without copying, with HeadSpace bytes
// of head room in a block of its own. Keeps Packet's vector alive; Packet itself may be freed.
// nullptr if Len is 0 or the span runs past TotalSize.
NET_PACKET *NetPacketGetFragment(NET_PACKET *Packet, UINT32 Offset, UINT32 Len, UINT32 HeadSpace);

// A packet over the caller's Count (> 0) fragments. The first HeaderLen bytes are gathered into
// a head block of the library's own (after HeadSpace bytes of head room) when the first
// fragment is shorter than that. The fragment bytes stay the caller's: they must stay valid
// until Free(FreeContext) is called, which happens once, when the last packet using them goes.
// The fragment array itself is not kept and is left as it was.
NET_PACKET *NetPacketFromFragments(const NET_PACKET_FRAGMENT *Fragments, UINT32 Count,
                                   UINT32 HeadSpace, UINT32 HeaderLen, NET_PACKET_FREE Free,
                                   VOID *FreeContext);

// One packet over the data of every packet on List (linked through their List fields), in
// order, as NetPacketFromFragments over their non-empty ranges. The listed packets stay the
// caller's and must stay alive until Free is called.
NET_PACKET *NetPacketFromList(LIST_ENTRY *List, UINT32 HeadSpace, UINT32 HeaderLen,
                              NET_PACKET_FREE Free, VOID *FreeContext);

// ---- Release

// Drops one reference; the last one releases the record and its vector reference (the vector's
// bytes go, or go back through Free, with the vector's last reference).
VOID NetPacketFree(NET_PACKET *Packet);

// Like NetPacketFree for a packet whose external bytes someone else has taken over: the vector's
// Free is never called and only a head block of the library's own is freed.
VOID NetPacketDiscard(NET_PACKET *Packet);

// ---- Access

// Address of the data byte at Offset and the index of the range that holds it; nullptr if
// Offset >= TotalSize. Inline for a byte of the first range (a header, mostly); the walk over
// the ranges is NetPacketFindByte.
UINT8 *NetPacketFindByte(NET_PACKET *Packet, UINT32 Offset, UINT32 *Index OPTIONAL);
inline UINT8 *NetPacketGetByte(NET_PACKET *Packet, UINT32 Offset, UINT32 *Index OPTIONAL) {
  if (Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE &&
      Offset < Packet->BlockOp[0].Size) {
    if (Index != nullptr) {
      *Index = 0;
    }
    return Packet->BlockOp[0].Head + Offset;
  }
  return NetPacketFindByte(Packet, Offset, Index);
}

// Lists the non-empty ranges as (Data, Length) pairs. On entry *Count is the room in
// Fragments; EFI_BUFFER_TOO_SMALL, *Count unchanged, if it is too small. Inline for a packet of
// one range; NetPacketListRanges is the general walk.
EFI_STATUS NetPacketListRanges(NET_PACKET *Packet, NET_PACKET_FRAGMENT *Fragments, UINT32 *Count);
inline EFI_STATUS NetPacketToFragments(NET_PACKET *Packet, NET_PACKET_FRAGMENT *Fragments,
                                       UINT32 *Count) {
  if (Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE && Packet->BlockOpNum == 1 &&
      Packet->BlockOp[0].Size != 0 && Count != nullptr && *Count >= 1 && Fragments != nullptr) {
    Fragments[0].Length = Packet->BlockOp[0].Size;
    Fragments[0].Data = Packet->BlockOp[0].Head;
    *Count = 1;
    return EFI_SUCCESS;
  }
  return NetPacketListRanges(Packet, Fragments, Count);
}

// Copies up to Len bytes from Offset on into Dest; returns the number copied.
// Inline for a span inside the first range; NetPacketCopyRanges is the general walk.
UINT32 NetPacketCopyRanges(NET_PACKET *Packet, UINT32 Offset, UINT32 Len, UINT8 *Dest);
inline UINT32 NetPacketCopy(NET_PACKET *Packet, UINT32 Offset, UINT32 Len, UINT8 *Dest) {
  if (Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE && Dest != nullptr &&
      Len != 0 && Offset < Packet->BlockOp[0].Size && Len <= Packet->BlockOp[0].Size - Offset) {
    __builtin_memcpy(Dest, Packet->BlockOp[0].Head + Offset, Len);
    return Len;
  }
  return NetPacketCopyRanges(Packet, Offset, Len, Dest);
}

// ---- Shaping

// Turns Len bytes of a fresh packet's tail room into head room.
VOID NetPacketReserve(NET_PACKET *Packet, UINT32 Len);

// Grows the data by Len (> 0) bytes at the head or the tail, inside one range; returns the
// address of the new bytes or nullptr when that range has no room. Room counts only where no
// other packet can see its bytes: room a trim left over bytes shared with another record (a
// clone, the source of a fragment, a fragment's view of its source) is none.
// Inline for a packet of one range over a block of its own vector (a fresh or copied packet),
// and for a header in front of data without room of its own behind an empty range 0 over the
// packet's own head block (a fragment, an application's datagram); NetPacketGrowRanges is the
// general case.
UINT8 *NetPacketGrowRanges(NET_PACKET *Packet, UINT32 Len, BOOLEAN FromHead);
inline UINT8 *NetPacketAllocSpace(NET_PACKET *Packet, UINT32 Len, BOOLEAN FromHead) {
  if (Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE && Len != 0 &&
      (Packet->BlockOpNum == 1 ||
       // The head block's shape: the walk would step back from the data range, which has too
       // little room of its own, to the empty range 0 in front of it.
       (FromHead && Packet->BlockOpNum > 1 && Packet->BlockOp[0].Size == 0 &&
        Packet->BlockOp[1].Size != 0 &&
        (UINTN)(Packet->BlockOp[1].Head - Packet->BlockOp[1].BlockHead) < Len))) {
    NET_PACKET_RANGE *Range = &Packet->BlockOp[0];
    const NET_PACKET_VECTOR *Vector = Packet->Vector;
    // The room is the packet's alone: no other record shares the vector, and range 0 lies in
    // the vector's first block.
    if (Vector != nullptr && Vector->Signature == NET_PACKET_VECTOR_SIGNATURE &&
        Vector->RefCnt == 1 && Vector->BlockCount != 0 &&
        Range->BlockHead >= Vector->Blocks[0].Data &&
        Range->BlockTail <= Vector->Blocks[0].Data + Vector->Blocks[0].Length) {
      if (FromHead && (UINTN)(Range->Head - Range->BlockHead) >= Len) {
        Range->Head -= Len;
        Range->Size += Len;
        Packet->TotalSize += Len;
        return Range->Head;
      }
      if (!FromHead && (UINTN)(Range->BlockTail - Range->Tail) >= Len) {
        UINT8 *Space = Range->Tail;
        Range->Tail += Len;
        Range->Size += Len;
        Packet->TotalSize += Len;
        return Space;
      }
    }
  }
  return NetPacketGrowRanges(Packet, Len, FromHead);
}

// Removes up to Len bytes at the head or the tail; returns the number removed. Inline for a
// head trim inside the first range (a header) and a tail trim inside the last (a datagram cut
// to its first piece); NetPacketTrimRanges is the general walk.
UINT32 NetPacketTrimRanges(NET_PACKET *Packet, UINT32 Len, BOOLEAN FromHead);
__attribute__((always_inline)) inline UINT32 NetPacketTrim(NET_PACKET *Packet, UINT32 Len,
                                                           BOOLEAN FromHead) {
  if (FromHead && Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE &&
      Len - 1 < Packet->BlockOp[0].Size) {
    Packet->BlockOp[0].Head += Len;
    Packet->BlockOp[0].Size -= Len;
    Packet->TotalSize -= Len;
    return Len;
  }
  if (!FromHead && Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE &&
      Packet->BlockOpNum != 0 && Len - 1 < Packet->BlockOp[Packet->BlockOpNum - 1].Size) {
    NET_PACKET_RANGE *Last = &Packet->BlockOp[Packet->BlockOpNum - 1];
    Last->Tail -= Len;
    Last->Size -= Len;
    Packet->TotalSize -= Len;
    return Len;
  }
  return NetPacketTrimRanges(Packet, Len, FromHead);
}

// ---- The record cache

// Packet and vector records that were released are kept (a bounded number of each size) for
// the next packet instead of going back to the pool, and so are the records of the record
// caches chained to it (packet_record_cache.h). This gives them all back; the driver's unload
// calls it, and so does whatever tears down the pool they came from.
VOID NetPacketReleaseCache();
