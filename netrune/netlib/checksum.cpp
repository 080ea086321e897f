// The Internet checksum: 32-bit and 64-bit words summed into 64-bit accumulators (the sum
// modulo 0xFFFF is the same for any word width that is a multiple of 16 bits) and folded at the
// end, exact for any 32-bit length. Relies on packet.h for the packet walk.
#include "netrune/netlib/checksum.h"

#include "netrune/netlib/packet_internal.h"

// Unaligned loads: packet data and application buffers start at any address.
typedef UINT64 __attribute__((aligned(1), may_alias)) NET_UNALIGNED_UINT64;
typedef UINT32 __attribute__((aligned(1), may_alias)) NET_UNALIGNED_UINT32;
typedef UINT16 __attribute__((aligned(1), may_alias)) NET_UNALIGNED_UINT16;

static inline UINT64 NetWordPairSum(const UINT8 *Bytes) {
  UINT64 Word = *(const NET_UNALIGNED_UINT64 *)Bytes;
  return (UINT32)Word + (Word >> 32);
}

// Sum += Word, counting the carry out of the top bit in Carry. A carry weighs 2^64, which is 1
// modulo 0xFFFF, so it is added back at the end like any other word.
static inline VOID NetAddWithCarry(UINT64 *Sum, UINT64 Word, UINT64 *Carry) {
  *Carry += __builtin_add_overflow(*Sum, Word, Sum) ? 1 : 0;
}

// Folds a 64-bit one's-complement sum to 16 bits. Adding a value to itself rotated by half
// its width leaves in the upper half the sum of both halves with the end-around carry.
static inline UINT16 NetChecksumFold(UINT64 Sum) {
  Sum = (Sum + ((Sum >> 32) | (Sum << 32))) >> 32;
  UINT32 Half = (UINT32)Sum;
  Half = (Half + ((Half >> 16) | (Half << 16))) >> 16;
  return (UINT16)Half;
}

// No assertion here: this runs for every header and payload, and Bytes is never null with a
// non-zero Len in the callers.
UINT16 NetChecksumBuffer(const VOID *Bytes, UINT32 Len) {
  const UINT8 *Cursor = (const UINT8 *)Bytes;
  UINT64 Sum = 0;
  if (Len >= 32) {
    // Bulk: 32-bit halves into four 64-bit accumulators, independent additions the compiler
    // can keep in vector registers. Each grows by less than 2^34 per 32 bytes, so none can
    // overflow for any 32-bit length.
    UINT64 Sum0 = 0;
    UINT64 Sum1 = 0;
    UINT64 Sum2 = 0;
    UINT64 Sum3 = 0;
    for (; Len >= 32; Len -= 32, Cursor += 32) {
      Sum0 += NetWordPairSum(Cursor);
      Sum1 += NetWordPairSum(Cursor + 8);
      Sum2 += NetWordPairSum(Cursor + 16);
      Sum3 += NetWordPairSum(Cursor + 24);
    }
    Sum = (Sum0 + Sum1) + (Sum2 + Sum3);
  }

  // The rest (and whole headers): whole 64-bit words with carries, in general registers, which
  // is quicker for a few words than moving vector sums across.
  UINT64 Carry = 0;
  if ((Len & 16) != 0) {
    NetAddWithCarry(&Sum, *(const NET_UNALIGNED_UINT64 *)Cursor, &Carry);
    NetAddWithCarry(&Sum, *(const NET_UNALIGNED_UINT64 *)(Cursor + 8), &Carry);
    Cursor += 16;
  }
  if ((Len & 8) != 0) {
    NetAddWithCarry(&Sum, *(const NET_UNALIGNED_UINT64 *)Cursor, &Carry);
    Cursor += 8;
  }
  UINT64 Tail = 0;
  if ((Len & 4) != 0) {
    Tail += *(const NET_UNALIGNED_UINT32 *)Cursor;
    Cursor += 4;
  }
  if ((Len & 2) != 0) {
    Tail += *(const NET_UNALIGNED_UINT16 *)Cursor;
    Cursor += 2;
  }
  if ((Len & 1) != 0) {
    // The word {last byte, 0} in the processor's own byte order.
    UINT16 Word = 0;
    *(UINT8 *)&Word = *Cursor;
    Tail += Word;
  }
  NetAddWithCarry(&Sum, Tail, &Carry);
  // Carry is at most 4, so adding it back overflows at most once, into a small value.
  if (__builtin_add_overflow(Sum, Carry, &Sum)) {
    Sum += 1;
  }
  return NetChecksumFold(Sum);
}

UINT16 NetChecksumAdd(UINT16 A, UINT16 B) {
  UINT32 Sum = (UINT32)A + B;
  if (Sum > 0xFFFF) {
    Sum = (Sum & 0xFFFF) + 1;
  }
  return (UINT16)Sum;
}

UINT16 NetPacketChecksum(NET_PACKET *Packet) {
  NET_CHECK_PACKET(Packet);

  UINT16 Total = 0;
  UINT32 Offset = 0;
  for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
    NET_PACKET_RANGE *Range = &Packet->BlockOp[I];
    if (Range->Size == 0) {
      continue;
    }
    UINT16 Sum = NetChecksumBuffer(Range->Head, Range->Size);
    // A range starting at an odd offset has its bytes in the other halves of the packet's
    // 16-bit words.
    if ((Offset & 1) != 0) {
      Sum = (UINT16)((Sum << 8) | (Sum >> 8));
    }
    Total = NetChecksumAdd(Sum, Total);
    Offset += Range->Size;
  }
  return Total;
}
