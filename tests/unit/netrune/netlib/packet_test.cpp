// The packet buffer: room arithmetic, fragments and their bounds, header gathering over a
// caller's fragment table, trimming and copying with clamping, listing ranges, clones and
// fragments outliving their source, and the release rules of the vector.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/lib/list.h"
#include "netlib_fixture.h"
#include "netrune/netlib/packet.h"

namespace {

// Room is counted inside the range's own block, in front of its first data byte. The subtraction
// is signed and the cast is not, so this relies on Head not lying before BlockHead; otherwise a
// huge value would come back.
UINTN HeadRoom(const NET_PACKET_RANGE &R) {
  return static_cast<UINTN>(R.Head - R.BlockHead);
}
// The mirror of HeadRoom: bytes between the end of the data and the end of the block. Like it,
// this looks at one range only, so room in a neighbouring range is not counted.
UINTN TailRoom(const NET_PACKET_RANGE &R) {
  return static_cast<UINTN>(R.BlockTail - R.Tail);
}

using PacketTest = NetlibTest;

// ---- Room arithmetic of a packet of its own bytes ----

TEST_F(PacketTest, AllocReserveAndAllocSpaceKeepHeadAndTailRoom) {
  // A new packet is a single empty range whose 100 bytes are all tail room. Head room has to be
  // made with a reserve before any header can be prepended.
  NET_PACKET *Packet = NetPacketAlloc(100);
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(Packet->Signature, NET_PACKET_SIGNATURE);
  EXPECT_EQ(Packet->RefCnt, 1);
  EXPECT_EQ(Packet->Vector->Signature, NET_PACKET_VECTOR_SIGNATURE);
  EXPECT_TRUE(IsListEmpty(&Packet->List));
  ASSERT_EQ(Packet->BlockOpNum, 1u);
  EXPECT_EQ(Packet->TotalSize, 0u);
  EXPECT_EQ(HeadRoom(Packet->BlockOp[0]), 0u);
  EXPECT_EQ(TailRoom(Packet->BlockOp[0]), 100u);

  // Reserving moves the empty data position 60 bytes into the block, so room changes sides (0 and
  // 100 become 60 and 40) while TotalSize stays 0.
  NetPacketReserve(Packet, 60);
  EXPECT_EQ(HeadRoom(Packet->BlockOp[0]), 60u);
  EXPECT_EQ(TailRoom(Packet->BlockOp[0]), 40u);
  EXPECT_EQ(Packet->TotalSize, 0u);

  UINT8 *Block = Packet->BlockOp[0].BlockHead;
  // Growing at the head moves Head back and returns the new start: data began at offset 60, so 20
  // bytes begin at 60 - 20 = 40. That leaves 40 bytes of head room, and the request for 41 below
  // is the smallest one that must fail.
  UINT8 *Header = NetPacketAllocSpace(Packet, 20, TRUE);
  EXPECT_EQ(Header, Block + 40);
  EXPECT_EQ(HeadRoom(Packet->BlockOp[0]), 40u);
  EXPECT_EQ(Packet->TotalSize, 20u);
  EXPECT_EQ(NetPacketAllocSpace(Packet, 41, TRUE), nullptr);
  EXPECT_EQ(Packet->TotalSize, 20u) << "a refused request changes nothing";

  // Growing at the tail returns the old end of the data, still offset 60, because the header grew
  // the other way. The 40 bytes use up the tail room exactly, so even one byte more is refused.
  UINT8 *Body = NetPacketAllocSpace(Packet, 40, FALSE);
  EXPECT_EQ(Body, Block + 60);
  EXPECT_EQ(NetPacketAllocSpace(Packet, 1, FALSE), nullptr);
  UINT8 *More = NetPacketAllocSpace(Packet, 40, TRUE);
  EXPECT_EQ(More, Block);
  EXPECT_EQ(Packet->TotalSize, 100u);
  EXPECT_TRUE(RangesConsistent(Packet));

  // The grown space is where the data is: bytes written there read back in order.
  std::vector<UINT8> Expected = PatternBytes(100);
  // The three pieces are written in address order, not in the order they were requested: More
  // covers bytes 0 to 39, Header 40 to 59 and Body 60 to 99.
  std::memcpy(More, Expected.data(), 40);
  std::memcpy(Header, Expected.data() + 40, 20);
  std::memcpy(Body, Expected.data() + 60, 40);
  EXPECT_EQ(PacketBytes(Packet), Expected);
  NetPacketFree(Packet);
}

// The packet is the only holder of its vector here, which is why trimmed bytes count as room
// again. With a second holder the same requests are refused, as SharedRoomTest shows.
TEST_F(PacketTest, AllocSpaceStepsIntoTheEmptyNeighbourRange) {
  std::vector<UINT8> Bytes = PatternBytes(100);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {30, 50, 20});
  int Released = 0;
  NET_PACKET *Packet = NetPacketFromFragments(Table.data(), 3, 0, 0, CountRelease, &Released);
  ASSERT_NE(Packet, nullptr);

  // Trimmed ends leave empty ranges whose room lies next to the data: space grows into them.
  ASSERT_EQ(NetPacketTrim(Packet, 30, TRUE), 30u);
  ASSERT_EQ(NetPacketTrim(Packet, 20, FALSE), 20u);
  // The 50-byte middle range has no room of its own, so the space comes out of the emptied
  // neighbours. At the head it is the last 10 of the first 30 bytes (offset 20), at the tail the
  // first 10 of the last 20 (offset 80), so the data stays contiguous and TotalSize is 50 + 10 +
  // 10 = 70.
  EXPECT_EQ(NetPacketAllocSpace(Packet, 10, TRUE), Bytes.data() + 20);
  EXPECT_EQ(NetPacketAllocSpace(Packet, 10, FALSE), Bytes.data() + 80);
  EXPECT_EQ(Packet->TotalSize, 70u);
  EXPECT_EQ(PacketBytes(Packet), std::vector<UINT8>(Bytes.begin() + 20, Bytes.begin() + 90));
  // The neighbours have 20 and 10 bytes of room left; the data ranges themselves none.
  EXPECT_EQ(NetPacketAllocSpace(Packet, 21, TRUE), nullptr);
  EXPECT_EQ(NetPacketAllocSpace(Packet, 11, FALSE), nullptr);
  EXPECT_EQ(NetPacketAllocSpace(Packet, 20, TRUE), Bytes.data());
  EXPECT_EQ(NetPacketAllocSpace(Packet, 10, FALSE), Bytes.data() + 90);
  EXPECT_EQ(PacketBytes(Packet), Bytes);
  EXPECT_TRUE(RangesConsistent(Packet));
  NetPacketFree(Packet);
}

// ---- Fragments ----

struct FragmentCase {
  UINT32 Offset;
  UINT32 Len;
  // Above zero, the fragment gets a head block of its own, which adds one range in front of the
  // viewed ones. With zero it has no room at the head at all.
  UINT32 HeadSpace;
  bool Made;
  UINT32 Ranges;  // of the new packet, when made
};

class GetFragmentTest : public NetlibTest, public ::testing::WithParamInterface<FragmentCase> {};

// A source of 100 bytes in ranges of 30, 50 and 20.
TEST_P(GetFragmentTest, ViewsTheSpanWithoutCopying) {
  const FragmentCase &Case = GetParam();
  std::vector<UINT8> Bytes = PatternBytes(100);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {30, 50, 20});
  int Released = 0;
  NET_PACKET *Source = NetPacketFromFragments(Table.data(), 3, 0, 0, CountRelease, &Released);
  ASSERT_NE(Source, nullptr);
  // Marks at two distant places in the protocol data, looked for in the fragment below, show that
  // the array is carried over along with the view.
  Source->ProtocolData[0] = 0xA5;
  Source->ProtocolData[63] = 0x5A;

  // Twice: the second fragment is made of the records the first one gave back to the cache.
  for (int Round = 0; Round < 2; Round++) {
    NET_PACKET *Fragment = NetPacketGetFragment(Source, Case.Offset, Case.Len, Case.HeadSpace);
    if (!Case.Made) {
      EXPECT_EQ(Fragment, nullptr);
      // A refused span must not leave a reference behind on the source's vector, or the release
      // callback would not run when the source is freed at the end.
      EXPECT_EQ(Source->Vector->RefCnt, 1);
    } else {
      ASSERT_NE(Fragment, nullptr);
      EXPECT_EQ(Fragment->BlockOpNum, Case.Ranges);
      EXPECT_EQ(Fragment->TotalSize, Case.Len);
      EXPECT_TRUE(RangesConsistent(Fragment));
      // The source holds one reference and the fragment one. The second round expects 2 again, so
      // a reference that the first round's free failed to drop would show up here as 3.
      EXPECT_EQ(Source->Vector->RefCnt, 2);
      EXPECT_EQ(Fragment->ProtocolData[0], 0xA5);
      EXPECT_EQ(Fragment->ProtocolData[63], 0x5A);
      // Built only for spans that are made: for a refused one such as offset 100 with length 1 the
      // iterators would run past the end of Bytes.
      std::vector<UINT8> Expected(Bytes.begin() + Case.Offset,
                                  Bytes.begin() + Case.Offset + Case.Len);
      EXPECT_EQ(PacketBytes(Fragment), Expected);
      // No copy: the first data byte is the source's own byte.
      UINT8 *First = NetPacketGetByte(Fragment, 0, nullptr);
      EXPECT_EQ(First, Bytes.data() + Case.Offset);

      // Head room exists only in the fragment's own head block; the viewed bytes have none.
      if (Case.HeadSpace > 0) {
        // The request that is one byte too long comes first, because it has to leave the head
        // block unchanged for the exact request after it.
        EXPECT_EQ(NetPacketAllocSpace(Fragment, Case.HeadSpace + 1, TRUE), nullptr);
        UINT8 *Header = NetPacketAllocSpace(Fragment, Case.HeadSpace, TRUE);
        ASSERT_NE(Header, nullptr);
        EXPECT_TRUE(Header < Bytes.data() || Header >= Bytes.data() + Bytes.size())
            << "the header went into the source's bytes";
        std::memset(Header, 0xEE, Case.HeadSpace);
        std::vector<UINT8> WithHeader(Case.HeadSpace, 0xEE);
        WithHeader.insert(WithHeader.end(), Expected.begin(), Expected.end());
        EXPECT_EQ(PacketBytes(Fragment), WithHeader);
      } else {
        // This holds even for offset 35, where five bytes of the same source range lie in front of
        // the view. They are the source's data, and a header written there would overwrite them.
        EXPECT_EQ(NetPacketAllocSpace(Fragment, 1, TRUE), nullptr);
      }
      NetPacketFree(Fragment);
    }
  }
  // The fragments are gone by now but the source still holds the vector, so the caller's bytes may
  // not have been handed back yet.
  EXPECT_EQ(Released, 0);
  NetPacketFree(Source);
  EXPECT_EQ(Released, 1);
}

// Ranges counts the source ranges the span touches, plus one for a head block. Offset 25 with
// length 60 takes 5 bytes of the first, all 50 of the second and 5 of the third, so 3, or 4 with
// head space. In the wrapping case 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would pass a plain
// comparison of the sum with 100.
INSTANTIATE_TEST_SUITE_P(
    Bounds, GetFragmentTest,
    ::testing::Values(FragmentCase{0, 100, 0, true, 3},              // the whole packet
                      FragmentCase{1, 99, 0, true, 3},               // Offset + Len = TotalSize
                      FragmentCase{1, 100, 0, false, 0},             // one byte more
                      FragmentCase{0, 101, 0, false, 0},             //
                      FragmentCase{100, 1, 0, false, 0},             // starts at the end
                      FragmentCase{10, 0, 0, false, 0},              // empty span
                      FragmentCase{0xFFFFFFF0u, 0x20, 0, false, 0},  // the sum wraps 32 bits
                      FragmentCase{35, 10, 0, true, 1},              // inside one range
                      FragmentCase{35, 10, 60, true, 2},             // ... plus the head block
                      FragmentCase{30, 50, 0, true, 1},              // exactly the middle range
                      FragmentCase{29, 2, 0, true, 2},               // across one boundary
                      FragmentCase{25, 60, 0, true, 3},              // across both boundaries
                      FragmentCase{25, 60, 60, true, 4},             //
                      FragmentCase{99, 1, 20, true, 2},              // the last byte
                      // With a head block: the first and middle ranges whole, a boundary,
                      // and spans that are refused.
                      FragmentCase{0, 30, 60, true, 2}, FragmentCase{30, 50, 60, true, 2},
                      FragmentCase{29, 2, 60, true, 3}, FragmentCase{10, 0, 60, false, 0},
                      FragmentCase{1, 100, 60, false, 0},
                      FragmentCase{0xFFFFFFF0u, 0x20, 60, false, 0}));

// The empty range sits at offset 10, where the span from 5 ends and the span from 10 begins.
// Neither may pick it up as a range of its own, so each fragment has exactly one range.
TEST_F(PacketTest, FragmentSkipsEmptyRangesOfItsSource) {
  std::vector<UINT8> Bytes = PatternBytes(20);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {10, 0, 10});
  int Released = 0;
  NET_PACKET *Source = NetPacketFromFragments(Table.data(), 3, 0, 0, CountRelease, &Released);
  ASSERT_NE(Source, nullptr);
  for (UINT32 Offset : {0u, 5u, 10u, 15u}) {
    NET_PACKET *Fragment = NetPacketGetFragment(Source, Offset, 5, 0);
    ASSERT_NE(Fragment, nullptr) << Offset;
    EXPECT_EQ(Fragment->BlockOpNum, 1u) << Offset;
    EXPECT_EQ(PacketBytes(Fragment),
              std::vector<UINT8>(Bytes.begin() + Offset, Bytes.begin() + Offset + 5));
    NetPacketFree(Fragment);
  }
  NetPacketFree(Source);
}

// ---- Sharing: clones and fragments outlive their source ----

enum class Order { SourceFirst, CloneFirst, FragmentFirst };

class SharingTest : public NetlibTest, public ::testing::WithParamInterface<Order> {};

// Three packets hold the caller's bytes through reference counts, and the free callback must run
// once, at the last release, whichever packet that is. The fragment covers bytes 20 to 49 and so
// crosses the boundary at 24, which makes it depend on both of the caller's pieces.
TEST_P(SharingTest, ExternalBytesGoBackOnceWhenTheLastHolderGoes) {
  std::vector<UINT8> Bytes = PatternBytes(64);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {24, 40});
  int Released = 0;
  NET_PACKET *Source = NetPacketFromFragments(Table.data(), 2, 60, 0, CountRelease, &Released);
  ASSERT_NE(Source, nullptr);
  NET_PACKET *Clone = NetPacketClone(Source);
  NET_PACKET *Fragment = NetPacketGetFragment(Source, 20, 30, 60);
  ASSERT_NE(Clone, nullptr);
  ASSERT_NE(Fragment, nullptr);
  std::vector<UINT8> Middle(Bytes.begin() + 20, Bytes.begin() + 50);

  std::vector<NET_PACKET *> Releases;
  // Each order names all three packets once and ends with a different one, so the source, the
  // clone and the fragment each get to be the last holder.
  switch (GetParam()) {
    case Order::SourceFirst:
      Releases = {Source, Clone, Fragment};
      break;
    case Order::CloneFirst:
      Releases = {Clone, Fragment, Source};
      break;
    case Order::FragmentFirst:
      Releases = {Fragment, Source, Clone};
      break;
  }
  for (size_t I = 0; I < Releases.size(); I++) {
    NetPacketFree(Releases[I]);
    // Clearing the entry keeps the loop below from reading a freed packet: a null entry equals
    // neither Clone nor Fragment, both of which were checked to be non-null.
    Releases[I] = nullptr;
    for (NET_PACKET *Left : Releases) {
      if (Left == Clone) {
        EXPECT_EQ(PacketBytes(Clone), Bytes);
      } else if (Left == Fragment) {
        EXPECT_EQ(PacketBytes(Fragment), Middle);
      }
    }
    // With three holders the callback count stays 0 after releases 0 and 1 and becomes 1 after
    // release 2. A count of 2 would mean the bytes were given back twice.
    EXPECT_EQ(Released, I + 1 == Releases.size() ? 1 : 0) << "after release " << I;
  }
}

INSTANTIATE_TEST_SUITE_P(ReleaseOrders, SharingTest,
                         ::testing::Values(Order::SourceFirst, Order::CloneFirst,
                                           Order::FragmentFirst));

// The references form a chain: Inner keeps what Outer viewed, and Outer kept the source's block.
// Each middle packet is freed as soon as the next one exists, so Inner alone must hold the 200
// bytes.
TEST_F(PacketTest, FragmentOfAFragmentKeepsTheOriginalBytesAlive) {
  NET_PACKET *Source = NetPacketAlloc(200);
  ASSERT_NE(Source, nullptr);
  std::vector<UINT8> Bytes = PatternBytes(200);
  std::memcpy(NetPacketAllocSpace(Source, 200, FALSE), Bytes.data(), 200);

  NET_PACKET *Outer = NetPacketGetFragment(Source, 50, 100, 60);
  ASSERT_NE(Outer, nullptr);
  NetPacketFree(Source);
  NET_PACKET *Inner = NetPacketGetFragment(Outer, 10, 20, 0);
  ASSERT_NE(Inner, nullptr);
  NetPacketFree(Outer);
  // Offsets add up through the chain: 10 into Outer, which starts at 50, is byte 60 of the source,
  // and 20 bytes from there end at 80. Outer's unused head room does not count as data.
  EXPECT_EQ(PacketBytes(Inner), std::vector<UINT8>(Bytes.begin() + 60, Bytes.begin() + 80));
  NetPacketFree(Inner);  // the teardown's leak check sees the 200 bytes go here
}

TEST_F(PacketTest, CloneCopiesTheViewAndSharesTheVector) {
  NET_PACKET *Source = NetPacketAlloc(80);
  ASSERT_NE(Source, nullptr);
  NetPacketReserve(Source, 20);
  NetPacketAllocSpace(Source, 40, FALSE);
  // Header pointers into the shared block stay valid in a clone, so they are expected to be the
  // same addresses. NetPacketDuplicate has new bytes and leaves them null instead.
  Source->Ip.Bytes = Source->BlockOp[0].Head;
  Source->Transport = Source->BlockOp[0].Head + 20;
  for (int I = 0; I < NET_PACKET_PROTOCOL_DATA_SIZE; I++) {
    Source->ProtocolData[I] = static_cast<UINT8>(I + 1);
  }
  LIST_ENTRY Queue;
  InitializeListHead(&Queue);
  // The source is put on a list so that a plain copy of its record would be noticed: the clone
  // would then carry links into Queue and not look like an empty list.
  InsertTailList(&Queue, &Source->List);

  NET_PACKET *Clone = NetPacketClone(Source);
  ASSERT_NE(Clone, nullptr);
  EXPECT_EQ(Clone->Signature, NET_PACKET_SIGNATURE);
  EXPECT_EQ(Clone->RefCnt, 1);
  EXPECT_TRUE(IsListEmpty(&Clone->List)) << "the clone is on no list of its own";
  EXPECT_EQ(Clone->Vector, Source->Vector);
  EXPECT_EQ(Source->Vector->RefCnt, 2);
  EXPECT_EQ(Clone->Ip.Bytes, Source->Ip.Bytes);
  EXPECT_EQ(Clone->Transport, Source->Transport);
  EXPECT_EQ(std::memcmp(Clone->ProtocolData, Source->ProtocolData, NET_PACKET_PROTOCOL_DATA_SIZE),
            0);
  EXPECT_EQ(Clone->TotalSize, 40u);
  EXPECT_EQ(std::memcmp(Clone->BlockOp, Source->BlockOp, sizeof(NET_PACKET_RANGE)), 0);

  // The clone's ranges are its own: trimming it leaves the source's view alone.
  EXPECT_EQ(NetPacketTrim(Clone, 10, TRUE), 10u);
  EXPECT_EQ(Source->TotalSize, 40u);
  EXPECT_EQ(Source->BlockOp[0].Size, 40u);

  // The source leaves the queue before it is freed, so that Queue does not keep a link into a
  // released record.
  RemoveEntryList(&Source->List);
  NetPacketFree(Source);
  NetPacketFree(Clone);
}

// ---- Room over bytes another packet still sees ----

// A packet that shares its source's bytes, trimmed, then asked for the trimmed length again:
// the room the trim left is data of the source, so it is no room.
struct SharedRoomCase {
  const char *Name;
  bool Clone;        // a clone; otherwise a fragment of 200 bytes at offset 100
  UINT32 HeadSpace;  // the fragment's head space
  bool FromHead;     // trim and grow at the head, else at the tail
  bool ExpectSpace;  // room elsewhere that is the packet's own
};

class SharedRoomTest : public NetlibTest, public ::testing::WithParamInterface<SharedRoomCase> {};

// After a trim of 16 at the head, the fragment's view starts at source byte 116, and bytes 100 to
// 115 look like head room although the source still reads them. The request must then be refused,
// or be served from a block that belongs to the fragment alone.
TEST_P(SharedRoomTest, RoomATrimLeftOverSharedBytesIsNoRoom) {
  const SharedRoomCase &C = GetParam();
  std::vector<UINT8> Pattern = PatternBytes(400);
  NET_PACKET *Source = NetPacketAlloc(400);
  ASSERT_NE(Source, nullptr);
  std::memcpy(NetPacketAllocSpace(Source, 400, FALSE), Pattern.data(), 400);
  NET_PACKET *Shared =
      C.Clone ? NetPacketClone(Source) : NetPacketGetFragment(Source, 100, 200, C.HeadSpace);
  ASSERT_NE(Shared, nullptr);
  // Taken before the trim, as it gives the length that a refusal is measured against below.
  std::vector<UINT8> Before = PacketBytes(Shared);

  ASSERT_EQ(NetPacketTrim(Shared, 16, C.FromHead), 16u);
  UINT8 *Space = NetPacketAllocSpace(Shared, 16, C.FromHead);
  if (C.ExpectSpace) {
    ASSERT_NE(Space, nullptr);
    // BlockOp[0] is the fragment's head block here. The space has to lie wholly within it, so both
    // its start and its end are compared with the block's limits.
    const NET_PACKET_RANGE &Head = Shared->BlockOp[0];
    EXPECT_TRUE(Space >= Head.BlockHead && Space + 16 <= Head.BlockTail)
        << "the space comes from the fragment's own head block";
    // Writing into the space makes an overlap visible: if it covered any of the source's bytes,
    // the comparison with Pattern below would find 0xEE there.
    std::memset(Space, 0xEE, 16);
  } else {
    EXPECT_EQ(Space, nullptr);
    EXPECT_EQ(Shared->TotalSize, Before.size() - 16) << "a refusal changes nothing";
  }
  EXPECT_EQ(PacketBytes(Source), Pattern) << "the source's bytes are untouched";
  EXPECT_TRUE(RangesConsistent(Shared));

  // Once the source is gone, what is left of its bytes is the shared packet's alone (a clone's
  // vector is then unshared; a fragment still views bytes of a vector it does not own).
  NetPacketFree(Source);
  if (C.Clone) {
    // The clone is now the only holder of the vector, so the request refused before succeeds.
    // Growing only moves the range's limit back over the old bytes and writes nothing, which is
    // why the whole pattern reads correctly again.
    UINT8 *Again = NetPacketAllocSpace(Shared, 16, C.FromHead);
    ASSERT_NE(Again, nullptr);
    EXPECT_EQ(PacketBytes(Shared), Pattern) << "the trimmed bytes come back as they were";
  }
  NetPacketFree(Shared);
}

// Head space helps at the head only. The last case has 60 free bytes in its head block and still
// expects a refusal, because space at the tail must follow the last data byte, and what follows
// there belongs to the source.
INSTANTIATE_TEST_SUITE_P(
    Sharers, SharedRoomTest,
    ::testing::Values(SharedRoomCase{"CloneAtTheHead", true, 0, true, false},
                      SharedRoomCase{"CloneAtTheTail", true, 0, false, false},
                      SharedRoomCase{"FragmentAtTheHead", false, 0, true, false},
                      SharedRoomCase{"FragmentAtTheTail", false, 0, false, false},
                      SharedRoomCase{"FragmentWithHeadSpaceAtTheHead", false, 60, true, true},
                      SharedRoomCase{"FragmentWithHeadSpaceAtTheTail", false, 60, false, false}),
    [](const ::testing::TestParamInfo<SharedRoomCase> &Info) { return Info.param.Name; });

TEST_F(PacketTest, AFragmentOfAFragmentGetsRoomInItsSourcesHeadBlockOnlyOnceItIsGone) {
  std::vector<UINT8> Pattern = PatternBytes(300);
  NET_PACKET *Source = NetPacketAlloc(300);
  ASSERT_NE(Source, nullptr);
  std::memcpy(NetPacketAllocSpace(Source, 300, FALSE), Pattern.data(), 300);
  // Outer is a head block with 60 bytes of room in front of source bytes 0 to 199. The header
  // taken next fills the last 20 bytes of that room and becomes Outer's first data.
  NET_PACKET *Outer = NetPacketGetFragment(Source, 0, 200, 60);
  ASSERT_NE(Outer, nullptr);
  UINT8 *Header = NetPacketAllocSpace(Outer, 20, TRUE);
  ASSERT_NE(Header, nullptr);
  std::memset(Header, 0x45, 20);
  // Inner views Outer's header (in Outer's head block) and data through Outer's vector.
  NET_PACKET *Inner = NetPacketGetFragment(Outer, 0, 100, 0);
  ASSERT_NE(Inner, nullptr);
  // Inner's 100 bytes are the 20 header bytes and 80 bytes of the source, so this trim takes away
  // the first half of its view of the header.
  ASSERT_EQ(NetPacketTrim(Inner, 10, TRUE), 10u);
  EXPECT_EQ(NetPacketAllocSpace(Inner, 10, TRUE), nullptr) << "Outer still reads its header";
  EXPECT_EQ(std::vector<UINT8>(Header, Header + 20), std::vector<UINT8>(20, 0x45));
  NetPacketFree(Outer);
  // Freeing Outer leaves Inner as the only user of that head block, so the trimmed 10 bytes are
  // room again and the space starts at the header's old address. Source is still alive, which
  // shows that only the sharing of this block matters.
  EXPECT_EQ(NetPacketAllocSpace(Inner, 10, TRUE), Header) << "now nobody else does";
  NetPacketFree(Inner);
  NetPacketFree(Source);
}

TEST_F(PacketTest, DuplicateCopiesTheBytesBehindNewHeadRoom) {
  std::vector<UINT8> Bytes = PatternBytes(50);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {7, 0, 43});
  int Released = 0;
  NET_PACKET *Source = NetPacketFromFragments(Table.data(), 3, 0, 0, CountRelease, &Released);
  ASSERT_NE(Source, nullptr);
  Source->ProtocolData[5] = 0x77;
  Source->Ip.Bytes = Bytes.data();

  // A null target asks for a new packet. The three source ranges, one of them empty, become one
  // range of 50 bytes behind 24 bytes of head room, with no tail room left over.
  NET_PACKET *Copy = NetPacketDuplicate(Source, nullptr, 24);
  ASSERT_NE(Copy, nullptr);
  EXPECT_NE(Copy->Vector, Source->Vector);
  EXPECT_EQ(Copy->ProtocolData[5], 0x77);
  // Copying this pointer would leave it aimed at the source's bytes, which are released on their
  // own schedule, so whoever uses the copy has to set it again.
  EXPECT_EQ(Copy->Ip.Bytes, nullptr) << "header pointers are not copied";
  ASSERT_EQ(Copy->BlockOpNum, 1u);
  EXPECT_EQ(HeadRoom(Copy->BlockOp[0]), 24u);
  EXPECT_EQ(TailRoom(Copy->BlockOp[0]), 0u);
  // The expected bytes are saved first, because the next line wipes the caller's buffer that the
  // source still views.
  std::vector<UINT8> Before = Bytes;
  std::memset(Bytes.data(), 0, Bytes.size());  // the copy must not see the source change
  EXPECT_EQ(PacketBytes(Copy), Before);

  NetPacketFree(Source);
  EXPECT_EQ(Released, 1);
  NetPacketFree(Copy);
}

// The target needs room for the head space and the data together: 11 + 30 = 41 does not fit into
// 40 bytes, 10 + 30 fits exactly. The size has to be judged before the target is changed, since a
// refused call must leave its range as it was.
TEST_F(PacketTest, DuplicateIntoATargetThatIsTooSmallLeavesItAlone) {
  NET_PACKET *Source = NetPacketAlloc(30);
  ASSERT_NE(Source, nullptr);
  NetPacketAllocSpace(Source, 30, FALSE);
  NET_PACKET *Small = NetPacketAlloc(40);
  ASSERT_NE(Small, nullptr);
  NET_PACKET_RANGE Was = Small->BlockOp[0];

  EXPECT_EQ(NetPacketDuplicate(Source, Small, 11), nullptr);
  EXPECT_EQ(std::memcmp(&Small->BlockOp[0], &Was, sizeof(Was)), 0);
  EXPECT_EQ(Small->TotalSize, 0u);

  // On success the target itself is returned, not a new packet, so there are still only two
  // packets to free.
  EXPECT_EQ(NetPacketDuplicate(Source, Small, 10), Small);
  EXPECT_EQ(HeadRoom(Small->BlockOp[0]), 10u);
  EXPECT_EQ(Small->TotalSize, 30u);
  NetPacketFree(Small);
  NetPacketFree(Source);
}

// Null means failure, so a copy of zero bytes must still come back as a real packet that the
// caller frees.
TEST_F(PacketTest, DuplicateOfAnEmptyPacketIsAnEmptyPacket) {
  NET_PACKET *Source = NetPacketAlloc(8);
  ASSERT_NE(Source, nullptr);
  NET_PACKET *Copy = NetPacketDuplicate(Source, nullptr, 0);
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(Copy->TotalSize, 0u);
  NetPacketFree(Copy);
  NetPacketFree(Source);
}

// ---- Packets over a caller's fragment table ----

struct GatherCase {
  std::vector<UINT32> Lengths;
  UINT32 HeadSpace;
  UINT32 HeaderLen;
  // A head block counts as a range even when it holds no data: one fragment of 30 with 60 bytes of
  // head space gives {0, 30}.
  std::vector<UINT32> Ranges;  // Size of every range of the new packet
  UINT32 Gathered;             // bytes copied into the head block
};

class FromFragmentsTest : public NetlibTest, public ::testing::WithParamInterface<GatherCase> {};

TEST_P(FromFragmentsTest, GathersTheHeaderAndLeavesTheCallersTableAsItWas) {
  const GatherCase &Case = GetParam();
  UINT32 Total = 0;
  for (UINT32 L : Case.Lengths) {
    Total += L;
  }
  std::vector<UINT8> Bytes = PatternBytes(Total);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, Case.Lengths);
  // The header can end in the middle of a fragment, for instance 16 bytes into the second one. The
  // caller's entry must still show its full length and its old address afterwards, so the whole
  // table is kept for comparison.
  std::vector<NET_PACKET_FRAGMENT> Was = Table;
  int Released = 0;

  NET_PACKET *Packet =
      NetPacketFromFragments(Table.data(), static_cast<UINT32>(Table.size()), Case.HeadSpace,
                             Case.HeaderLen, CountRelease, &Released);
  ASSERT_NE(Packet, nullptr);
  for (size_t I = 0; I < Table.size(); I++) {
    EXPECT_EQ(Table[I].Length, Was[I].Length) << "fragment " << I;
    EXPECT_EQ(Table[I].Data, Was[I].Data) << "fragment " << I;
  }
  EXPECT_EQ(RangeSizes(Packet), Case.Ranges);
  EXPECT_EQ(Packet->TotalSize, Total);
  // Gathered bytes move into the head block and are not counted a second time: fragments of 4 and
  // 30 with 60 bytes of head space give 94, whether or not a header is gathered.
  EXPECT_EQ(Packet->Vector->Len, Case.HeadSpace + Total);
  EXPECT_TRUE(RangesConsistent(Packet));
  EXPECT_EQ(PacketBytes(Packet), Bytes);

  // Either reason alone is enough for a head block: room asked for by the caller, or header bytes
  // that have to be made contiguous. Without both, the ranges start directly with the caller's
  // fragments and no flag is set.
  bool HeadBlock = Case.HeadSpace > 0 || Case.Gathered > 0;
  EXPECT_EQ(Packet->Vector->Flags, HeadBlock ? NET_PACKET_VECTOR_OWNS_HEAD_BLOCK : 0u);
  if (HeadBlock) {
    EXPECT_EQ(HeadRoom(Packet->BlockOp[0]), Case.HeadSpace);
    EXPECT_EQ(Packet->BlockOp[0].Size, Case.Gathered);
    // Gathered bytes are copies in the library's head block, not the caller's bytes.
    if (Case.Gathered > 0) {
      EXPECT_TRUE(Packet->BlockOp[0].Head < Bytes.data() ||
                  Packet->BlockOp[0].Head >= Bytes.data() + Bytes.size());
    }
    EXPECT_EQ(NetPacketAllocSpace(Packet, Case.HeadSpace + 1, TRUE), nullptr);
  }
  // The ranges after a head block view the caller's bytes directly.
  for (UINT32 I = HeadBlock ? 1 : 0; I < Packet->BlockOpNum; I++) {
    const NET_PACKET_RANGE &R = Packet->BlockOp[I];
    if (R.Size > 0) {
      EXPECT_TRUE(R.Head >= Bytes.data() && R.Tail <= Bytes.data() + Bytes.size()) << I;
    }
  }
  NetPacketFree(Packet);
  EXPECT_EQ(Released, 1);
}

// Gathering takes whole fragments until the header is complete, then a part of the next one. For
// {4, 6, 30} and 20 header bytes it takes 4 + 6 + 10, which leaves 20 of the last fragment and so
// ranges of {20, 20}.
INSTANTIATE_TEST_SUITE_P(
    Tables, FromFragmentsTest,
    ::testing::Values(
        // 4 + 16 bytes gathered; the rest of the second fragment stays a 14-byte range.
        GatherCase{{4, 30}, 0, 20, {20, 14}, 20}, GatherCase{{4, 30}, 60, 20, {20, 14}, 20},
        // One fragment: HeaderLen is ignored.
        GatherCase{{30}, 0, 20, {30}, 0}, GatherCase{{10}, 0, 20, {10}, 0},
        GatherCase{{30}, 60, 20, {0, 30}, 0},
        // The first fragment holds the header already.
        GatherCase{{20, 10}, 0, 20, {20, 10}, 0}, GatherCase{{20, 10}, 8, 20, {0, 20, 10}, 0},
        // Fragments consumed whole, the header ends exactly at a fragment boundary.
        GatherCase{{4, 16, 10}, 0, 20, {20, 10}, 20}, GatherCase{{4, 6, 30}, 0, 20, {20, 20}, 20},
        // The fragments end before the header does.
        GatherCase{{4, 6}, 0, 20, {10}, 10},
        // Empty fragments: consumed while gathering, empty ranges elsewhere.
        GatherCase{{4, 0, 30}, 0, 20, {20, 14}, 20}, GatherCase{{8, 0, 8}, 0, 0, {8, 0, 8}, 0}));

TEST_F(PacketTest, ToFragmentsListsNonEmptyRangesAndRefusesAShortArray) {
  std::vector<UINT8> Bytes = PatternBytes(30);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {10, 0, 20});
  int Released = 0;
  NET_PACKET *Packet = NetPacketFromFragments(Table.data(), 3, 60, 0, CountRelease, &Released);
  ASSERT_NE(Packet, nullptr);
  ASSERT_EQ(Packet->BlockOpNum, 4u) << "head block, 10, empty, 20";

  NET_PACKET_FRAGMENT Out[3] = {};
  // Count is the capacity of the array on the way in and the number of entries used on the way
  // out. On a refusal it stays at the capacity that was passed and does not report the size
  // needed.
  UINT32 Count = 1;
  EXPECT_EQ(NetPacketToFragments(Packet, Out, &Count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Out[0].Data, nullptr) << "nothing written on failure";

  // The array may be larger than needed. The empty head block and the empty middle range are left
  // out, so four ranges give two entries.
  Count = 3;
  EXPECT_EQ(NetPacketToFragments(Packet, Out, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Out[0].Data, Bytes.data());
  EXPECT_EQ(Out[0].Length, 10u);
  EXPECT_EQ(Out[1].Data, Bytes.data() + 10);
  EXPECT_EQ(Out[1].Length, 20u);

  // A header prepended into the head block is listed first.
  NetPacketAllocSpace(Packet, 20, TRUE);
  // Two entries were enough a moment ago, but the header has made the head block non-empty, so the
  // same packet now needs three.
  Count = 2;
  EXPECT_EQ(NetPacketToFragments(Packet, Out, &Count), EFI_BUFFER_TOO_SMALL);
  Count = 3;
  EXPECT_EQ(NetPacketToFragments(Packet, Out, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  EXPECT_EQ(Out[0].Length, 20u);
  NetPacketFree(Packet);
}

TEST_F(PacketTest, FromListJoinsThePacketsInOrder) {
  std::vector<UINT8> Bytes = PatternBytes(90);
  NET_PACKET *Parts[3];
  for (int I = 0; I < 3; I++) {
    Parts[I] = NetPacketAlloc(40);
    ASSERT_NE(Parts[I], nullptr);
    // Five bytes of room stay on each side of the 30 data bytes in the 40-byte block. The joined
    // packet must take over only the data and not the room between the parts.
    NetPacketReserve(Parts[I], 5);
    std::memcpy(NetPacketAllocSpace(Parts[I], 30, FALSE), Bytes.data() + 30 * I, 30);
  }
  LIST_ENTRY List;
  InitializeListHead(&List);
  for (NET_PACKET *Part : Parts) {
    InsertTailList(&List, &Part->List);
  }
  int Released = 0;
  NET_PACKET *Joined = NetPacketFromList(&List, 60, 20, CountRelease, &Released);
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(Joined->TotalSize, 90u);
  EXPECT_EQ(PacketBytes(Joined), Bytes);
  EXPECT_EQ(HeadRoom(Joined->BlockOp[0]), 60u);
  // The listed packets are untouched and still the caller's.
  for (NET_PACKET *Part : Parts) {
    // Joining takes no reference on the listed packets, so nothing but the caller keeps them alive
    // while the joined packet views their bytes.
    EXPECT_EQ(Part->RefCnt, 1);
    EXPECT_EQ(Part->TotalSize, 30u);
  }
  // The joined packet goes first because it reads through the parts' blocks; only then may the
  // loop below free them.
  NetPacketFree(Joined);
  EXPECT_EQ(Released, 1);
  while (!IsListEmpty(&List)) {
    // The link sits inside the packet's record, so the packet is found by subtracting the offset
    // of List. It is unlinked before the free, so that the list head does not point at a released
    // record when the loop tests it again.
    LIST_ENTRY *Link = List.ForwardLink;
    RemoveEntryList(Link);
    NetPacketFree(reinterpret_cast<NET_PACKET *>(reinterpret_cast<UINT8 *>(Link) -
                                                 OFFSET_OF(NET_PACKET, List)));
  }
}

TEST_F(PacketTest, FromAnEmptyListIsAnEmptyPacket) {
  LIST_ENTRY List;
  InitializeListHead(&List);
  int Released = 0;
  // With nothing to view, the packet is just a head block with 20 bytes of room, enough to prepend
  // a header. The free callback still runs once, though no outside bytes are involved.
  NET_PACKET *Joined = NetPacketFromList(&List, 20, 0, CountRelease, &Released);
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(Joined->TotalSize, 0u);
  EXPECT_NE(NetPacketAllocSpace(Joined, 20, TRUE), nullptr);
  NetPacketFree(Joined);
  EXPECT_EQ(Released, 1);
}

// ---- Trim and copy clamp to the data there is ----

struct TrimCase {
  UINT32 Len;
  bool FromHead;
  // The smaller of Len and the 100 bytes there are; this is also the value the call must return.
  UINT32 Removed;
};

class TrimTest : public NetlibTest, public ::testing::WithParamInterface<TrimCase> {};

// A trim can cross ranges: 31 from the head takes the first 30 bytes, passes the empty range and
// takes one byte of the 50. From the tail, 21 takes the last 20 and then one byte of the 50.
TEST_P(TrimTest, RemovesUpToTotalSizeFromEitherEnd) {
  const TrimCase &Case = GetParam();
  std::vector<UINT8> Bytes = PatternBytes(100);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {30, 0, 50, 20});
  int Released = 0;
  NET_PACKET *Packet = NetPacketFromFragments(Table.data(), 4, 0, 0, CountRelease, &Released);
  ASSERT_NE(Packet, nullptr);

  EXPECT_EQ(NetPacketTrim(Packet, Case.Len, Case.FromHead), Case.Removed);
  EXPECT_EQ(Packet->TotalSize, 100u - Case.Removed);
  EXPECT_TRUE(RangesConsistent(Packet));
  std::vector<UINT8> Expected = Case.FromHead
                                    ? std::vector<UINT8>(Bytes.begin() + Case.Removed, Bytes.end())
                                    : std::vector<UINT8>(Bytes.begin(), Bytes.end() - Case.Removed);
  EXPECT_EQ(PacketBytes(Packet), Expected);
  NetPacketFree(Packet);
}

// The lengths lie on and next to the range boundaries seen from each end. 150 and the largest
// 32-bit value must both clamp to 100 and not make TotalSize wrap below zero.
INSTANTIATE_TEST_SUITE_P(Lengths, TrimTest,
                         ::testing::Values(TrimCase{0, true, 0}, TrimCase{10, true, 10},
                                           TrimCase{30, true, 30}, TrimCase{31, true, 31},
                                           TrimCase{80, true, 80}, TrimCase{99, true, 99},
                                           TrimCase{100, true, 100}, TrimCase{150, true, 100},
                                           TrimCase{0xFFFFFFFFu, true, 100},
                                           TrimCase{10, false, 10}, TrimCase{20, false, 20},
                                           TrimCase{21, false, 21}, TrimCase{70, false, 70},
                                           TrimCase{100, false, 100}, TrimCase{101, false, 100}));

TEST_F(PacketTest, TrimOfAnEmptyPacketRemovesNothing) {
  NET_PACKET *Packet = NetPacketAlloc(10);
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(NetPacketTrim(Packet, 5, TRUE), 0u);
  EXPECT_EQ(NetPacketTrim(Packet, 5, FALSE), 0u);
  EXPECT_EQ(Packet->TotalSize, 0u);
  // The 10 unused bytes are room, not data, so a trim from either end may not eat into them.
  EXPECT_EQ(TailRoom(Packet->BlockOp[0]), 10u);
  NetPacketFree(Packet);
}

struct CopyCase {
  UINT32 Offset;
  UINT32 Len;
  // The smaller of Len and what remains after Offset: offset 90 with length 50 gives 10, and an
  // offset of 100 or more gives 0.
  UINT32 Copied;
};

class CopyTest : public NetlibTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTest, CopiesWhatThereIsFromOffsetOn) {
  const CopyCase &Case = GetParam();
  std::vector<UINT8> Bytes = PatternBytes(100);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {30, 0, 50, 20});
  int Released = 0;
  NET_PACKET *Packet = NetPacketFromFragments(Table.data(), 4, 0, 0, CountRelease, &Released);
  ASSERT_NE(Packet, nullptr);

  // Eight bytes more than requested, filled with a marker, so that a write just past the request
  // shows up. The unused part of a request that was cut short must keep the marker too.
  std::vector<UINT8> Out(Case.Len + 8, 0xCC);
  EXPECT_EQ(NetPacketCopy(Packet, Case.Offset, Case.Len, Out.data()), Case.Copied);
  std::vector<UINT8> Expected(Out.size(), 0xCC);
  // The offset is clamped for the test's own sake: for offset 150 an iterator beyond the end of
  // Bytes would be invalid even with nothing to copy.
  std::copy(Bytes.begin() + std::min<UINT32>(Case.Offset, 100),
            Bytes.begin() + std::min<UINT32>(Case.Offset, 100) + Case.Copied, Expected.begin());
  EXPECT_EQ(Out, Expected) << "copied bytes, then nothing written past them";
  NetPacketFree(Packet);
}

// Offset 29 with length 2 takes one byte on each side of the empty range, and offset 25 with
// length 60 collects 5 + 50 + 5 bytes from three ranges.
INSTANTIATE_TEST_SUITE_P(Spans, CopyTest,
                         ::testing::Values(CopyCase{0, 0, 0}, CopyCase{100, 10, 0},
                                           CopyCase{150, 10, 0}, CopyCase{0, 100, 100},
                                           CopyCase{0, 1000, 100}, CopyCase{25, 60, 60},
                                           CopyCase{30, 50, 50}, CopyCase{29, 2, 2},
                                           CopyCase{90, 50, 10}, CopyCase{99, 1, 1},
                                           CopyCase{10, 5, 5}));

TEST_F(PacketTest, GetByteFindsTheRangeHoldingEachOffset) {
  std::vector<UINT8> Bytes = PatternBytes(100);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {30, 0, 50, 20});
  int Released = 0;
  NET_PACKET *Packet = NetPacketFromFragments(Table.data(), 4, 0, 0, CountRelease, &Released);
  ASSERT_NE(Packet, nullptr);
  // Index is the position in the packet's range array with empty ranges counted, so offset 30, the
  // first byte after the 30-byte range, is in range 2 and not in the empty range 1.
  struct {
    UINT32 Offset;
    UINT32 Index;
  } Cases[] = {{0, 0}, {29, 0}, {30, 2}, {79, 2}, {80, 3}, {99, 3}};
  for (const auto &Case : Cases) {
    UINT32 Index = 0xFFFF;
    EXPECT_EQ(NetPacketGetByte(Packet, Case.Offset, &Index), Bytes.data() + Case.Offset);
    EXPECT_EQ(Index, Case.Index) << Case.Offset;
  }
  // The start value is no valid index here, so the check below proves that a failed lookup leaves
  // the caller's variable alone. Offset 100 is the first one past the data.
  UINT32 Index = 0xFFFF;
  EXPECT_EQ(NetPacketGetByte(Packet, 100, &Index), nullptr);
  EXPECT_EQ(Index, 0xFFFFu);
  NetPacketFree(Packet);
}

// ---- Release rules of the vector ----

TEST_F(PacketTest, DiscardNeverCallsFreeButReturnsTheHeadBlock) {
  std::vector<UINT8> Bytes = PatternBytes(40);
  std::vector<NET_PACKET_FRAGMENT> Table = SplitInto(Bytes, {4, 36});
  int Released = 0;
  // The header of 20 bytes gathers 4 + 16 into a head block. This vector therefore holds both
  // kinds of memory: a block that the library must release and outside bytes that go back through
  // the callback.
  NET_PACKET *Packet = NetPacketFromFragments(Table.data(), 2, 60, 20, CountRelease, &Released);
  ASSERT_NE(Packet, nullptr);
  NET_PACKET *Clone = NetPacketClone(Packet);
  ASSERT_NE(Clone, nullptr);
  NetPacketDiscard(Packet);
  EXPECT_EQ(PacketBytes(Clone), Bytes) << "a discard drops one reference only";
  NetPacketDiscard(Clone);
  // Even the discard that drops the last reference leaves the callback out, so the outside bytes
  // stay the caller's to deal with.
  EXPECT_EQ(Released, 0);
  // The teardown's leak check sees the head block and both records go.
}

TEST_F(PacketTest, ReferencesAreCountedPerHolder) {
  NET_PACKET *Packet = NetPacketAlloc(16);
  ASSERT_NE(Packet, nullptr);
  // This count belongs to the packet record and is separate from the vector's, which counts the
  // packets sharing the bytes. A clone raises the vector's count and starts its own record at 1.
  Packet->RefCnt++;  // a second holder of the same record
  // With two holders this only lowers the count, so the record may still be read on the next
  // lines. The second free is the one that releases it.
  NetPacketFree(Packet);
  EXPECT_EQ(Packet->RefCnt, 1);
  EXPECT_EQ(Packet->Signature, NET_PACKET_SIGNATURE);
  NetPacketFree(Packet);
}

}  // namespace
