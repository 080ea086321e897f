// Memory primitives against a byte-by-byte reference over every small alignment and length
// combination (the word loops have head, body and tail paths), overlap in both directions, and
// the GUID helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/lib/memory.h"

namespace {

// Test bytes whose value tells their position. The step 7 is odd, so values repeat only after 256
// bytes; in the buffers used here, at most 128 bytes long, no two bytes are equal and a copy from
// the wrong offset shows.
std::vector<UINT8> Pattern(UINTN Size) {
  std::vector<UINT8> Bytes(Size);
  for (UINTN Index = 0; Index < Size; Index++) {
    // The cast keeps the value modulo 256: index 37 gives 262, stored as 6.
    Bytes[Index] = static_cast<UINT8>(Index * 7 + 3);
  }
  return Bytes;
}

TEST(LibMemoryTest, CopyMatchesReferenceForAllAlignments) {
  for (UINTN From = 0; From < 9; From++) {
    for (UINTN To = 0; To < 9; To++) {
      for (UINTN Length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u, 63u}) {
        std::vector<UINT8> Source = Pattern(80);
        // The filler surrounds the copied range. The furthest copy ends at 8 + 63 = 71 of 80
        // bytes, so comparing whole buffers also catches writes before or after the range.
        std::vector<UINT8> Destination(80, 0xEE);
        std::vector<UINT8> Expect = Destination;
        std::memcpy(Expect.data() + To, Source.data() + From, Length);
        EXPECT_EQ(CopyMem(Destination.data() + To, Source.data() + From, Length),
                  Destination.data() + To);
        ASSERT_EQ(Destination, Expect) << "from " << From << " to " << To << " length " << Length;
      }
    }
  }
}

// When the destination lies above an overlapping source, the copy has to run from the end, and
// when it lies below, from the start; otherwise source bytes are overwritten before they are read.
// Short lengths with large shifts cover ranges that do not overlap.
TEST(LibMemoryTest, CopyHandlesOverlapInBothDirections) {
  for (INTN Shift : {-9, -8, -3, -1, 1, 3, 8, 9, 17}) {
    for (UINTN Length : {1u, 8u, 13u, 32u, 45u}) {
      std::vector<UINT8> Buffer = Pattern(128);
      std::vector<UINT8> Expect = Buffer;
      UINTN From = 40;
      // The sum is done signed because Shift may be negative: 40 - 9 gives 31. The highest end is
      // 40 + 17 + 45 = 102, inside the 128 bytes.
      UINTN To = static_cast<UINTN>(static_cast<INTN>(From) + Shift);
      // The reference has to be memmove, as memcpy is undefined for overlapping ranges.
      std::memmove(Expect.data() + To, Expect.data() + From, Length);
      CopyMem(Buffer.data() + To, Buffer.data() + From, Length);
      ASSERT_EQ(Buffer, Expect) << "shift " << Shift << " length " << Length;
    }
  }
  std::vector<UINT8> Same = Pattern(16);
  CopyMem(Same.data(), Same.data(), 16);
  EXPECT_EQ(Same, Pattern(16));
}

TEST(LibMemoryTest, FillsStayInsideTheirRange) {
  for (UINTN Start = 0; Start < 9; Start++) {
    for (UINTN Length : {0u, 1u, 7u, 8u, 9u, 24u, 31u}) {
      std::vector<UINT8> Buffer(64, 0x11);
      std::vector<UINT8> Expect = Buffer;
      std::memset(Expect.data() + Start, 0xA5, Length);
      EXPECT_EQ(SetMem(Buffer.data() + Start, Length, 0xA5), Buffer.data() + Start);
      ASSERT_EQ(Buffer, Expect) << "start " << Start << " length " << Length;
      // The range holds 0xA5 from the fill above, so a byte that ZeroMem misses stays visible.
      ZeroMem(Buffer.data() + Start, Length);
      std::memset(Expect.data() + Start, 0, Length);
      ASSERT_EQ(Buffer, Expect) << "zero, start " << Start << " length " << Length;
    }
  }
}

TEST(LibMemoryTest, PatternFillsTakeLengthInBytes) {
  UINT16 Halves[5] = {0, 0, 0, 0, 0x5555};
  // 8 bytes are four elements, so the fifth keeps its marker. Taken as an element count, 8 would
  // run past the array.
  SetMem16(Halves, 8, 0xBEEF);
  EXPECT_EQ(Halves[0], 0xBEEF);
  EXPECT_EQ(Halves[3], 0xBEEF);
  EXPECT_EQ(Halves[4], 0x5555);
  UINT32 Words[4] = {0, 0, 0, 7};
  SetMem32(Words, 11, 0xCAFEF00D);  // a partial element at the end is left alone
  EXPECT_EQ(Words[1], 0xCAFEF00Du);
  EXPECT_EQ(Words[2], 0u);
  EXPECT_EQ(Words[3], 7u);

  // Unaligned buffers get the same little-endian pattern, byte by byte.
  UINT8 Bytes[12] = {};
  SetMem32(Bytes + 1, 8, 0x11223344);
  const UINT8 Expect32[12] = {0, 0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11, 0, 0, 0};
  EXPECT_EQ(std::memcmp(Bytes, Expect32, sizeof(Bytes)), 0);
  // Covers bytes 3 to 6 only, so byte 7 keeps the 0x22 left by the 32-bit fill.
  SetMem16(Bytes + 3, 4, 0xA1B2);
  EXPECT_EQ(Bytes[3], 0xB2);
  EXPECT_EQ(Bytes[4], 0xA1);
  EXPECT_EQ(Bytes[6], 0xA1);
  EXPECT_EQ(Bytes[7], 0x22) << "the fill stops at its length";
}

TEST(LibMemoryTest, CompareFindsTheFirstDifferenceAtAnyOffset) {
  for (UINTN Start = 0; Start < 9; Start++) {
    // The later difference lies at most at offset 40 from Start, within the 48 bytes compared, so
    // it is really there to mislead a compare that does not stop at the first one.
    for (UINTN Difference = 0; Difference < 40; Difference++) {
      std::vector<UINT8> A = Pattern(64);
      std::vector<UINT8> B = A;
      A[Start + Difference] = 0x10;
      B[Start + Difference] = 0x20;
      // A later, opposite difference must not decide the result.
      A[Start + Difference + 1] = 0x30;
      B[Start + Difference + 1] = 0x00;
      EXPECT_LT(CompareMem(A.data() + Start, B.data() + Start, 48), 0)
          << "start " << Start << " difference at " << Difference;
      EXPECT_GT(CompareMem(B.data() + Start, A.data() + Start, 48), 0);
      // This length ends just before the first difference, so the ranges are equal; at Difference
      // 0 it checks that an empty compare gives 0.
      EXPECT_EQ(CompareMem(A.data() + Start, B.data() + Start, Difference), 0);
    }
  }
  UINT8 High = 0xF0;
  UINT8 Low = 0x10;
  EXPECT_GT(CompareMem(&High, &Low, 1), 0) << "bytes compare as unsigned";
  // Differently aligned ranges go through the byte loop.
  std::vector<UINT8> A = Pattern(64);
  // The extra byte lets the copy start one byte further on than in A, so the two ranges can never
  // be aligned together.
  std::vector<UINT8> B(65);
  std::memcpy(B.data() + 1, A.data(), 64);
  EXPECT_EQ(CompareMem(A.data(), B.data() + 1, 64), 0);
}

TEST(LibMemoryTest, ScanFindsFirstMatchOrNothing) {
  const UINT8 Bytes[] = {1, 2, 3, 2, 5};
  EXPECT_EQ(ScanMem8(Bytes, sizeof(Bytes), 2), &Bytes[1]);
  EXPECT_EQ(ScanMem8(Bytes, sizeof(Bytes), 5), &Bytes[4]);
  // The 5 sits at index 4, just outside a length of 4.
  EXPECT_EQ(ScanMem8(Bytes, 4, 5), nullptr);
  EXPECT_EQ(ScanMem8(Bytes, 0, 1), nullptr);
}

TEST(LibMemoryTest, GuidHelpers) {
  const EFI_GUID A =
      EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11d2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
  EFI_GUID B = A;
  EXPECT_TRUE(CompareGuid(&A, &B));
  // Changing the last byte here and the top bit of the first field below shows that the compare
  // reaches both ends of the GUID.
  B.Data4[7] ^= 1;
  EXPECT_FALSE(CompareGuid(&A, &B));
  B = A;
  B.Data1 ^= 0x80000000u;
  EXPECT_FALSE(CompareGuid(&A, &B));
  EFI_GUID C{};
  EXPECT_TRUE(IsZeroGuid(&C));
  EXPECT_EQ(CopyGuid(&C, &A), &C);
  EXPECT_TRUE(CompareGuid(&A, &C));
  EXPECT_FALSE(IsZeroGuid(&C));
}

}  // namespace
