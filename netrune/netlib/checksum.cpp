// The Internet checksum: 32-bit and 64-bit words summed into 64-bit accumulators (the sum
// modulo 0xFFFF is the same for any word width that is a multiple of 16 bits) and folded at the
// end, exact for any 32-bit length; the bulk is read in aligned 64-bit words whatever the
// buffer's start. Relies on packet.h for the packet walk.
#include "netrune/netlib/checksum.h"

#include "netrune/netlib/packet_internal.h"

// Unaligned loads: packet data and application buffers start at any address.
typedef UINT64 __attribute__((aligned(1), may_alias)) NET_UNALIGNED_UINT64;
typedef UINT32 __attribute__((aligned(1), may_alias)) NET_UNALIGNED_UINT32;
typedef UINT16 __attribute__((aligned(1), may_alias)) NET_UNALIGNED_UINT16;
typedef UINT64 __attribute__((may_alias)) NET_ALIGNED_UINT64;
typedef UINT32 __attribute__((may_alias)) NET_ALIGNED_UINT32;

// Bytes of an IPv4 header without options.
#define IP4_HEADER_BYTES 20u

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

// The sum of Len bytes starting at an even address, as 16-bit words from there.
static inline UINT64 NetChecksumEven(const UINT8 *Cursor, UINT32 Len) {
  UINT64 Sum = 0;
  // Up to 6 bytes to the next 8-byte boundary, so that the bulk loads are aligned: cheaper on
  // every processor and the only full-width loads where unaligned access traps.
  if ((Len >= 2) && (((UINTN)Cursor & 2) != 0)) {
    Sum += *(const NET_UNALIGNED_UINT16 *)Cursor;
    Cursor += 2;
    Len -= 2;
  }
  if ((Len >= 4) && (((UINTN)Cursor & 4) != 0)) {
    Sum += *(const NET_UNALIGNED_UINT32 *)Cursor;
    Cursor += 4;
    Len -= 4;
  }
  if (Len >= 32) {
    // Bulk: 32-bit halves into four 64-bit accumulators, independent additions the compiler
    // can keep in vector registers. Each grows by less than 2^34 per 32 bytes, so none can
    // overflow for any 32-bit length.
    UINT64 Sum0 = 0;
    UINT64 Sum1 = 0;
    UINT64 Sum2 = 0;
    UINT64 Sum3 = 0;
    const NET_ALIGNED_UINT64 *Words =
        (const NET_ALIGNED_UINT64 *)__builtin_assume_aligned(Cursor, 8);
    for (; Len >= 32; Len -= 32, Words += 4) {
      Sum0 += (UINT32)Words[0] + (Words[0] >> 32);
      Sum1 += (UINT32)Words[1] + (Words[1] >> 32);
      Sum2 += (UINT32)Words[2] + (Words[2] >> 32);
      Sum3 += (UINT32)Words[3] + (Words[3] >> 32);
    }
    Cursor = (const UINT8 *)Words;
    Sum += (Sum0 + Sum1) + (Sum2 + Sum3);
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
  return Sum;
}

// No assertion here: this runs for every header and payload, and Bytes is never null with a
// non-zero Len in the callers.
UINT16 NetChecksumBuffer(const VOID *Bytes, UINT32 Len) {
  const UINT8 *Cursor = (const UINT8 *)Bytes;
  if (Len == IP4_HEADER_BYTES && ((UINTN)Cursor & 1) == 0) {
    // An IPv4 header without options, summed on every datagram each way: aligned 32-bit words
    // (16-bit words at either end when it starts at 2 modulo 4, as behind an Ethernet header),
    // without the alignment steps and carries of the general sum.
    UINT64 Sum = 0;
    const NET_ALIGNED_UINT32 *Words;
    if (((UINTN)Cursor & 2) != 0) {
      Sum = (UINT64) * (const NET_UNALIGNED_UINT16 *)Cursor +
            *(const NET_UNALIGNED_UINT16 *)(Cursor + IP4_HEADER_BYTES - 2);
      Words = (const NET_ALIGNED_UINT32 *)__builtin_assume_aligned(Cursor + 2, 4);
    } else {
      Words = (const NET_ALIGNED_UINT32 *)__builtin_assume_aligned(Cursor, 4);
      Sum = Words[4];
    }
    Sum += (UINT64)Words[0] + Words[1] + Words[2] + Words[3];
    return NetChecksumFold(Sum);
  }
  if (((UINTN)Cursor & 1) == 0 || Len == 0) {
    return NetChecksumFold(NetChecksumEven(Cursor, Len));
  }
  // An odd start: summed from the next even address, every byte sits in the other half of its
  // word, so the folded sum comes out byte-swapped. The first byte is the high half of the
  // word it shares with the byte before it (not ours, counted as 0).
  UINT16 First = 0;
  ((UINT8 *)&First)[1] = *Cursor;
  UINT64 Sum = NetChecksumEven(Cursor + 1, Len - 1);
  if (__builtin_add_overflow(Sum, (UINT64)First, &Sum)) {
    Sum += 1;
  }
  UINT16 Swapped = NetChecksumFold(Sum);
  return (UINT16)((Swapped << 8) | (Swapped >> 8));
}

UINT16 NetChecksumAdd(UINT16 A, UINT16 B) {
  UINT32 Sum = (UINT32)A + B;
  if (Sum > 0xFFFF) {
    Sum = (Sum & 0xFFFF) + 1;
  }
  return (UINT16)Sum;
}

// Every packet, whatever its state: the check reports a broken record.
static __attribute__((noinline)) UINT16 NetPacketChecksumRanges(NET_PACKET *Packet) {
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

UINT16 NetPacketChecksum(NET_PACKET *Packet) {
  // A packet of one range (a received frame, a copy) sums as its range alone, which starts at
  // offset 0: the buffer's sum, with no call left to return here.
  if (Packet != nullptr && Packet->Signature == NET_PACKET_SIGNATURE && Packet->BlockOpNum == 1) {
    return NetChecksumBuffer(Packet->BlockOp[0].Head, Packet->BlockOp[0].Size);
  }
  return NetPacketChecksumRanges(Packet);
}
