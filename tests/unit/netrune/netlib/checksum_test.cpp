// The Internet checksum: bit-exact with the straightforward RFC 1071 sum over every length and
// alignment, known header values, the one's-complement addition, and packet sums whose ranges
// start at odd offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "netlib_fixture.h"
#include "netrune/netlib/checksum.h"

namespace {

// RFC 1071 written out plainly: 16-bit words as the processor loads them, an odd last byte
// padded with a zero byte after it, end-around carries folded in at every step.
UINT16 ReferenceSum(const UINT8 *Bytes, size_t Len) {
  UINT32 Sum = 0;
  size_t I = 0;
  for (; I + 1 < Len; I += 2) {
    UINT16 Word;
    std::memcpy(&Word, Bytes + I, 2);
    Sum += Word;
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  if (I < Len) {
    UINT8 Pair[2] = {Bytes[I], 0};
    UINT16 Word;
    std::memcpy(&Word, Pair, 2);
    Sum += Word;
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<UINT16>(Sum);
}

TEST(ChecksumBufferTest, MatchesTheReferenceForEveryLengthAndAlignment) {
  std::vector<UINT8> Bytes = PatternBytes(600);
  for (size_t Align = 0; Align < 8; Align++) {
    for (size_t Len = 0; Len + Align <= Bytes.size(); Len++) {
      ASSERT_EQ(NetChecksumBuffer(Bytes.data() + Align, static_cast<UINT32>(Len)),
                ReferenceSum(Bytes.data() + Align, Len))
          << "length " << Len << " at offset " << Align;
    }
  }
}

TEST(ChecksumBufferTest, ExtremeContentsFoldLikeTheReference) {
  struct {
    UINT8 Fill;
    size_t Len;
  } Cases[] = {
      {0x00, 0},
      {0x00, 1},
      {0x00, 64},
      {0xFF, 1},
      {0xFF, 2},
      {0xFF, 3},
      {0xFF, 20},  // a header without options, which has a sum of its own
      {0xFF, 31},
      {0xFF, 32},
      {0xFF, 33},
      {0xFF, 1500},
      {0xFF, 65535},
      {0x80, 4096},
      {0x01, 65536},
      // Far beyond 64 KiB of 0xFF: a 32-bit accumulator of 16-bit words would overflow here.
      {0xFF, 300000},
      {0xFE, 262147},
  };
  for (const auto &Case : Cases) {
    // From an aligned start, from one of 2 modulo 4 (a header behind an Ethernet header), and
    // from an odd one, whose sum is taken byte-swapped.
    for (size_t Align : {0, 1, 2, 3}) {
      std::vector<UINT8> Bytes(Case.Len + Align, Case.Fill);
      EXPECT_EQ(NetChecksumBuffer(Bytes.data() + Align, static_cast<UINT32>(Case.Len)),
                ReferenceSum(Bytes.data() + Align, Case.Len))
          << "fill " << static_cast<int>(Case.Fill) << " length " << Case.Len << " at offset "
          << Align;
    }
  }
}

TEST(ChecksumBufferTest, StoredComplementIsTheHeaderChecksumInNetworkOrder) {
  // An IPv4 header (checksum field zeroed) whose checksum is 0xB861 on the wire.
  UINT8 Header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                      0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  UINT16 Checksum = static_cast<UINT16>(~NetChecksumBuffer(Header, sizeof(Header)));
  std::memcpy(Header + 10, &Checksum, 2);
  EXPECT_EQ(Header[10], 0xB8);
  EXPECT_EQ(Header[11], 0x61);
  // A header with a right checksum sums to 0xFFFF.
  EXPECT_EQ(NetChecksumBuffer(Header, sizeof(Header)), 0xFFFF);

  // The example of RFC 1071 (section 3): bytes 00 01 F2 03 F4 F5 F6 F7 sum to DD F2.
  const UINT8 Example[8] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  UINT16 Sum = NetChecksumBuffer(Example, sizeof(Example));
  UINT8 Stored[2];
  std::memcpy(Stored, &Sum, 2);
  EXPECT_EQ(Stored[0], 0xDD);
  EXPECT_EQ(Stored[1], 0xF2);
}

TEST(ChecksumAddTest, AddsWithEndAroundCarry) {
  struct {
    UINT16 A, B, Sum;
  } Cases[] = {{0, 0, 0},           {0x1234, 0x4321, 0x5555}, {0xFFFF, 1, 1},
               {0x8000, 0x8000, 1}, {0xFFFF, 0xFFFF, 0xFFFF}, {0xFFFF, 0, 0xFFFF},
               {0xFFFE, 1, 0xFFFF}};
  for (const auto &Case : Cases) {
    EXPECT_EQ(NetChecksumAdd(Case.A, Case.B), Case.Sum) << Case.A << " + " << Case.B;
    EXPECT_EQ(NetChecksumAdd(Case.B, Case.A), Case.Sum) << Case.B << " + " << Case.A;
  }
}

using PacketChecksumTest = NetlibTest;

TEST_F(PacketChecksumTest, RangesAtOddOffsetsSumLikeOneBuffer) {
  const std::vector<std::vector<UINT32>> Splits = {
      {8},       {3, 5}, {5, 3},    {1, 7},          {7, 1},         {2, 6},    {1, 1, 1, 5},
      {3, 0, 5}, {0, 8}, {3, 3, 3}, {1, 2, 3, 4, 5}, {33, 1, 64, 3}, {1499, 1}, {1, 1499}};
  for (const std::vector<UINT32> &Split : Splits) {
    UINT32 Total = 0;
    for (UINT32 L : Split) {
      Total += L;
    }
    for (UINT8 Seed : {1, 2, 3}) {
      std::vector<UINT8> Bytes = PatternBytes(Total, Seed);
      std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, Split);
      int Released = 0;
      NET_PACKET *Packet = NetPacketFromFragments(Table.data(), static_cast<UINT32>(Table.size()),
                                                  0, 0, CountRelease, &Released);
      ASSERT_NE(Packet, nullptr);
      EXPECT_EQ(NetPacketChecksum(Packet), NetChecksumBuffer(Bytes.data(), Total))
          << "split of " << Split.size() << " ranges, first " << Split[0] << ", seed "
          << static_cast<int>(Seed);
      NetPacketFree(Packet);
    }
  }
}

TEST_F(PacketChecksumTest, HeadRoomAndTrimmedBytesDoNotCount) {
  std::vector<UINT8> Bytes = PatternBytes(41);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {21, 20});
  int Released = 0;
  NET_PACKET *Packet = NetPacketFromFragments(Table.data(), 2, 60, 0, CountRelease, &Released);
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(NetPacketChecksum(Packet), NetChecksumBuffer(Bytes.data(), 41));
  NetPacketTrim(Packet, 3, TRUE);
  EXPECT_EQ(NetPacketChecksum(Packet), NetChecksumBuffer(Bytes.data() + 3, 38));
  NetPacketFree(Packet);
}

}  // namespace
