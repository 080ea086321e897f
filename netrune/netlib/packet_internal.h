// What the packet buffer's own files share: making records, filling block and range slots, and
// releasing a vector reference. Not for users of the packet buffer (they use packet.h).
#pragma once

#include "common/debug/debug.h"
#include "netrune/netlib/packet.h"

#define NET_CHECK_PACKET(Packet) \
  ASSERT((Packet) != nullptr && (Packet)->Signature == NET_PACKET_SIGNATURE)
#define NET_CHECK_VECTOR(Vector) \
  ASSERT((Vector) != nullptr && (Vector)->Signature == NET_PACKET_VECTOR_SIGNATURE)

// Bytes of a packet record with RangeCount inline ranges and of a vector with BlockCount blocks.
inline UINTN NetPacketRecordSize(UINT32 RangeCount) {
  return OFFSET_OF(NET_PACKET, BlockOp) + (UINTN)RangeCount * sizeof(NET_PACKET_RANGE);
}
inline UINTN NetPacketVectorSize(UINT32 BlockCount) {
  return OFFSET_OF(NET_PACKET_VECTOR, Blocks) + (UINTN)BlockCount * sizeof(NET_PACKET_BLOCK);
}

// A zero-filled packet record with RangeCount (>= 1) ranges and, when BlockCount > 0, a new
// zero-filled vector with BlockCount blocks attached. With BlockCount 0 the caller attaches an
// existing vector. nullptr (nothing left allocated) when the pool runs out.
NET_PACKET *NetPacketCreate(UINT32 RangeCount, UINT32 BlockCount);

// Block slot Index = (Len, Data) and range Index viewing all of it.
VOID NetPacketSetBlock(NET_PACKET *Packet, UINT32 Index, UINT8 *Data, UINT32 Len);

// Range Index viewing exactly [Data, Data + Len), with no head or tail room.
VOID NetPacketSetRange(NET_PACKET *Packet, UINT32 Index, UINT8 *Data, UINT32 Len);

// Drops one vector reference; the last one frees the library's bytes, hands external bytes back
// through Free, and frees the vector record.
VOID NetPacketVectorRelease(NET_PACKET_VECTOR *Vector);
