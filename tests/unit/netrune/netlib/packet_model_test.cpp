// Random sequences of packet operations (building over fragment tables or fresh blocks, clones,
// fragments, trims, growth into head and tail room, copies, checksums, deep copies, joining a
// list) checked after every step against plain byte vectors: the data, the range invariants,
// and the external bytes going back exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "netlib_fixture.h"
#include "netrune/netlib/checksum.h"
#include "netrune/netlib/packet.h"

namespace {

// Caller-owned bytes under a packet, with the count of their Free calls.
struct ExternalBytes {
  std::vector<UINT8> Bytes;
  int Released = 0;
};

// A live packet and the data it must hold.
struct Tracked {
  NET_PACKET *Packet;
  std::vector<UINT8> Expected;
};

class PacketModelTest : public NetlibTest, public ::testing::WithParamInterface<UINT32> {
 protected:
  int Pick(int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(Rng); }

  // A packet over a new table of 1 to 6 fragments (some empty), with or without head space and
  // header gathering, or a fresh block with some of it reserved as head room.
  void Build() {
    if (Pick(0, 3) == 0) {
      UINT32 Len = Pick(1, 200);
      NET_PACKET *Packet = NetPacketAlloc(Len);
      ASSERT_NE(Packet, nullptr);
      NetPacketReserve(Packet, Pick(0, Len));
      Live.push_back({Packet, {}});
      return;
    }
    Externals.push_back(std::make_unique<ExternalBytes>());
    ExternalBytes &Owner = *Externals.back();
    std::vector<UINT32> Lengths(Pick(1, 6));
    UINT32 Total = 0;
    for (UINT32 &Length : Lengths) {
      Length = Pick(0, 3) == 0 ? 0 : Pick(1, 40);
      Total += Length;
    }
    Owner.Bytes = PatternBytes(Total, static_cast<UINT8>(Pick(0, 255)));
    std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Owner.Bytes, Lengths);
    std::vector<NET_PACKET_FRAGMENT> Was = Table;
    UINT32 HeadSpace = Pick(0, 2) == 0 ? Pick(0, 70) : 0;
    UINT32 HeaderLen = Pick(0, 2) == 0 ? Pick(0, 60) : 0;
    NET_PACKET *Packet =
        NetPacketFromFragments(Table.data(), static_cast<UINT32>(Table.size()), HeadSpace,
                               HeaderLen, CountRelease, &Owner.Released);
    ASSERT_NE(Packet, nullptr);
    for (size_t I = 0; I < Table.size(); I++) {
      ASSERT_EQ(Table[I].Length, Was[I].Length) << "the caller's table is left as it was";
      ASSERT_EQ(Table[I].Data, Was[I].Data);
    }
    Live.push_back({Packet, Owner.Bytes});
  }

  // One operation on the packet at Index.
  void Operate(size_t Index) {
    NET_PACKET *Packet = Live[Index].Packet;
    std::vector<UINT8> &Expected = Live[Index].Expected;
    UINT32 Total = Packet->TotalSize;
    switch (Pick(0, 10)) {
      case 0: {
        NET_PACKET *Clone = NetPacketClone(Packet);
        ASSERT_NE(Clone, nullptr);
        Live.push_back({Clone, Expected});
        break;
      }
      case 1: {
        UINT32 Offset = Pick(0, Total + 2);
        UINT32 Len = Pick(0, Total + 2);
        UINT32 HeadSpace = Pick(0, 1) ? 0 : Pick(1, 60);
        NET_PACKET *Fragment = NetPacketGetFragment(Packet, Offset, Len, HeadSpace);
        ASSERT_EQ(Fragment != nullptr, Len > 0 && Offset + Len <= Total)
            << "offset " << Offset << " length " << Len << " of " << Total;
        if (Fragment != nullptr) {
          // One range per source range from the first to the last that holds bytes of the
          // span (empty ones between them included), after a head block of its own.
          UINT32 FirstRange = Packet->BlockOpNum;
          UINT32 LastRange = 0;
          UINT32 Start = 0;
          for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
            UINT32 Size = Packet->BlockOp[I].Size;
            if (Size > 0 && Start < Offset + Len && Offset < Start + Size) {
              FirstRange = std::min(FirstRange, I);
              LastRange = I;
            }
            Start += Size;
          }
          EXPECT_EQ(Fragment->BlockOpNum, LastRange - FirstRange + 1 + (HeadSpace > 0 ? 1 : 0));
          EXPECT_EQ(Fragment->BlockOp[0].Head - Fragment->BlockOp[0].BlockHead,
                    static_cast<ptrdiff_t>(HeadSpace));
          Live.push_back({Fragment, std::vector<UINT8>(Expected.begin() + Offset,
                                                       Expected.begin() + Offset + Len)});
        }
        break;
      }
      case 2: {
        UINT32 Len = Pick(0, Total + 3);
        bool FromHead = Pick(0, 1) != 0;
        UINT32 Removed = std::min(Len, Total);
        ASSERT_EQ(NetPacketTrim(Packet, Len, FromHead), Removed);
        if (FromHead) {
          Expected.erase(Expected.begin(), Expected.begin() + Removed);
        } else {
          Expected.resize(Total - Removed);
        }
        break;
      }
      case 3: {
        // The new bytes are whatever the room holds (shared rooms are not written here); the
        // check is that they join the data at the right end and nothing else moves.
        UINT32 Len = Pick(1, 80);
        bool FromHead = Pick(0, 1) != 0;
        std::vector<NET_PACKET_RANGE> Before(Packet->BlockOp, Packet->BlockOp + Packet->BlockOpNum);
        UINT8 *Space = NetPacketAllocSpace(Packet, Len, FromHead);
        if (Space == nullptr) {
          ASSERT_EQ(Packet->TotalSize, Total) << "a refusal changes nothing";
          ASSERT_EQ(
              std::memcmp(Before.data(), Packet->BlockOp, Before.size() * sizeof(NET_PACKET_RANGE)),
              0);
          break;
        }
        Expected.insert(FromHead ? Expected.begin() : Expected.end(), Space, Space + Len);
        break;
      }
      case 4: {
        UINT32 Offset = Pick(0, Total + 2);
        UINT32 Len = Pick(0, Total + 2);
        std::vector<UINT8> Out(Len + 1, 0xCC);
        UINT32 Want = (Len == 0 || Offset >= Total) ? 0 : std::min(Len, Total - Offset);
        ASSERT_EQ(NetPacketCopy(Packet, Offset, Len, Out.data()), Want);
        if (Want > 0) {
          ASSERT_TRUE(std::equal(Out.begin(), Out.begin() + Want, Expected.begin() + Offset));
        }
        ASSERT_EQ(Out[Want], 0xCC) << "nothing is written past the bytes copied";
        break;
      }
      case 5:
        ASSERT_EQ(NetPacketChecksum(Packet), NetChecksumBuffer(Expected.data(), Total));
        break;
      case 6: {
        UINT32 Offset = Pick(0, Total + 1);
        UINT32 Range = 0xFFFFFFFFu;
        UINT8 *Byte = NetPacketGetByte(Packet, Offset, &Range);
        ASSERT_EQ(Byte != nullptr, Offset < Total);
        if (Byte != nullptr) {
          ASSERT_EQ(*Byte, Expected[Offset]);
          ASSERT_LT(Range, Packet->BlockOpNum);
          ASSERT_TRUE(Byte >= Packet->BlockOp[Range].Head && Byte < Packet->BlockOp[Range].Tail);
        }
        break;
      }
      case 7: {
        std::vector<NET_PACKET_FRAGMENT> Table(Packet->BlockOpNum);
        UINT32 Count = static_cast<UINT32>(Table.size());
        ASSERT_EQ(NetPacketToFragments(Packet, Table.data(), &Count), EFI_SUCCESS);
        std::vector<UINT8> Joined;
        for (UINT32 I = 0; I < Count; I++) {
          ASSERT_GT(Table[I].Length, 0u) << "empty ranges are not listed";
          Joined.insert(Joined.end(), Table[I].Data, Table[I].Data + Table[I].Length);
        }
        ASSERT_EQ(Joined, Expected);
        break;
      }
      case 8: {
        UINT32 HeadSpace = Pick(0, 60);
        NET_PACKET *Copy = NetPacketDuplicate(Packet, nullptr, HeadSpace);
        ASSERT_NE(Copy, nullptr);
        ASSERT_EQ(Copy->BlockOpNum, 1u);
        EXPECT_EQ(Copy->BlockOp[0].Head - Copy->BlockOp[0].BlockHead,
                  static_cast<ptrdiff_t>(HeadSpace));
        Live.push_back({Copy, Expected});
        break;
      }
      case 9: {
        // Clones of up to three live packets on a list, joined into one packet.
        LIST_ENTRY List;
        InitializeListHead(&List);
        std::vector<NET_PACKET *> Clones;
        std::vector<UINT8> Joined;
        for (int I = Pick(1, std::min<int>(3, static_cast<int>(Live.size()))); I > 0; I--) {
          const Tracked &Member = Live[Pick(0, static_cast<int>(Live.size()) - 1)];
          Clones.push_back(NetPacketClone(Member.Packet));
          ASSERT_NE(Clones.back(), nullptr);
          InsertTailList(&List, &Clones.back()->List);
          Joined.insert(Joined.end(), Member.Expected.begin(), Member.Expected.end());
        }
        int Released = 0;
        NET_PACKET *Whole =
            NetPacketFromList(&List, Pick(0, 1) ? 0 : Pick(0, 60), Pick(0, 1) ? 0 : Pick(0, 60),
                              CountRelease, &Released);
        ASSERT_NE(Whole, nullptr);
        EXPECT_TRUE(RangesConsistent(Whole));
        EXPECT_EQ(PacketBytes(Whole), Joined);
        NetPacketFree(Whole);
        EXPECT_EQ(Released, 1);
        for (NET_PACKET *Clone : Clones) {
          NetPacketFree(Clone);
        }
        break;
      }
      case 10:
        NetPacketFree(Packet);
        Live.erase(Live.begin() + static_cast<ptrdiff_t>(Index));
        break;
    }
  }

  std::mt19937 Rng;
  std::vector<Tracked> Live;
  std::vector<std::unique_ptr<ExternalBytes>> Externals;
};

TEST_P(PacketModelTest, EveryStepHoldsTheExpectedBytes) {
  Rng.seed(GetParam());
  for (int Round = 0; Round < 150; Round++) {
    for (int Step = Pick(1, 40); Step > 0; Step--) {
      if (Live.empty() || Pick(0, 12) < 2) {
        ASSERT_NO_FATAL_FAILURE(Build());
      } else {
        ASSERT_NO_FATAL_FAILURE(Operate(Pick(0, static_cast<int>(Live.size()) - 1)));
      }
      for (const Tracked &Item : Live) {
        ASSERT_TRUE(RangesConsistent(Item.Packet)) << "round " << Round;
        ASSERT_EQ(PacketBytes(Item.Packet), Item.Expected) << "round " << Round;
      }
    }
    for (const Tracked &Item : Live) {
      NetPacketFree(Item.Packet);
    }
    Live.clear();
  }
  // Every wrapped table went back to its owner once, when its last viewer went.
  for (const auto &Owner : Externals) {
    EXPECT_EQ(Owner->Released, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PacketModelTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
