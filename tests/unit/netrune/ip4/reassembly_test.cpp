// Reassembly through fragments on the in-memory hub: orders, duplicates, contained, overlapping
// and clipped pieces (the bytes already held win), a final length that does not match, the
// 120-second life, and the bounds on incomplete datagrams. The delivered bytes are checked.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "service_fixture.h"

namespace ip4_service_test {
namespace {

using Range = std::pair<size_t, size_t>;

// Bytes [From, To) of the datagram differ in piece Index (a later copy that must not win).
struct Spoil {
  size_t Index;
  size_t From;
  size_t To;
};

struct ReassemblyCase {
  const char *Name;
  size_t Length;              // the datagram's payload
  std::vector<Range> Pieces;  // in arrival order
  std::vector<Spoil> Spoiled;
  bool Delivered;
  UINT64 AddsNothing;   // fragments dropped as adding nothing
  UINT64 FinalLength;   // datagrams dropped for a wrong final length
  size_t FinalEnd = 0;  // where the piece without MF ends; 0: at Length
};

void PrintTo(const ReassemblyCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class ReassemblyTest : public ServiceTest, public ::testing::WithParamInterface<ReassemblyCase> {};

TEST_P(ReassemblyTest, DeliversTheDatagramOnceWithTheBytesHeldFirst) {
  const ReassemblyCase &C = GetParam();
  Receiver &App = AddReceiver(DefaultConfig());
  Datagram Whole;
  Whole.Payload = Pattern(C.Length, 5);
  for (size_t I = 0; I < C.Pieces.size(); I++) {
    Datagram P = Piece(Whole, C.Pieces[I].first, C.Pieces[I].second);
    for (const Spoil &S : C.Spoiled) {
      for (size_t B = S.From; S.Index == I && B < S.To; B++) {
        P.Payload[B - C.Pieces[I].first] ^= 0xFF;
      }
    }
    size_t FinalEnd = C.FinalEnd != 0 ? C.FinalEnd : C.Length;
    P.Fragmentation &= (UINT16)~IPV4_FLAG_MORE_FRAGMENTS;
    if (C.Pieces[I].second != FinalEnd) {
      P.Fragmentation |= IPV4_FLAG_MORE_FRAGMENTS;  // only the piece that ends it lacks MF
    }
    Service->Receive(P);
  }
  ASSERT_EQ(App.Got.size(), C.Delivered ? 1u : 0u);
  if (C.Delivered) {
    EXPECT_EQ(App.Got[0].Data, Whole.Payload);
    ASSERT_GE(App.Got[0].Header.size(), IPV4_MIN_HEADER_SIZE);
    EXPECT_EQ(App.Got[0].Header[IPV4_PROTOCOL_OFFSET], Whole.Protocol);
    EXPECT_EQ(WireRead16(&App.Got[0].Header[IPV4_IDENTIFICATION_OFFSET]), Whole.Identification);
    EXPECT_GT(App.Got[0].FragmentCount, 1u) << "rebuilt over the fragments, not copied";
  }
  EXPECT_EQ(Service->Drops(Ip4DropFragmentAddsNothing), C.AddsNothing);
  EXPECT_EQ(Service->Drops(Ip4DropReassemblyFinalLength), C.FinalLength);
  const IP4_REASSEMBLY_TABLE &Table = IpSb()->Reassembly;
  if (C.Delivered || C.FinalLength > 0) {
    EXPECT_EQ(Table.EntryCount, 0u);
    EXPECT_EQ(Table.BytesHeld, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ReassemblyTest,
    ::testing::Values(
        ReassemblyCase{"InOrder", 32, {{0, 8}, {8, 16}, {16, 24}, {24, 32}}, {}, true, 0, 0},
        ReassemblyCase{"Reversed", 32, {{24, 32}, {16, 24}, {8, 16}, {0, 8}}, {}, true, 0, 0},
        ReassemblyCase{
            "Random", 40, {{16, 24}, {32, 40}, {0, 8}, {24, 32}, {8, 16}}, {}, true, 0, 0},
        ReassemblyCase{"GapFilledLast", 24, {{0, 8}, {16, 24}, {8, 16}}, {}, true, 0, 0},
        ReassemblyCase{"Duplicate",
                       24,
                       {{0, 8}, {0, 8}, {16, 24}, {16, 24}, {8, 16}},
                       {{1, 0, 8}, {3, 16, 24}},
                       true,
                       2,
                       0},
        ReassemblyCase{
            "ContainedAfter", 24, {{0, 16}, {8, 16}, {16, 24}}, {{1, 8, 16}}, true, 1, 0},
        ReassemblyCase{
            "SameStartShorter", 24, {{8, 24}, {8, 16}, {0, 8}}, {{1, 8, 16}}, true, 1, 0},
        // [8,24) arriving while [16,32) is held is clipped to [8,16): the held bytes win.
        ReassemblyCase{
            "OverlapClippedAtTheEnd", 32, {{16, 32}, {8, 24}, {0, 8}}, {{1, 16, 24}}, true, 0, 0},
        ReassemblyCase{
            "OverlapClippedAtTheStart", 32, {{0, 16}, {8, 24}, {24, 32}}, {{1, 8, 16}}, true, 0, 0},
        // A piece that covers held ones replaces them.
        ReassemblyCase{
            "CoversHeldPieces", 40, {{8, 16}, {16, 24}, {0, 32}, {32, 40}}, {}, true, 0, 0},
        ReassemblyCase{"CoversTheFirstPiece", 32, {{0, 8}, {24, 32}, {0, 24}}, {}, true, 0, 0},
        // The piece without MF says 24, but bytes past it were taken too.
        ReassemblyCase{
            "FinalLengthMismatch", 32, {{0, 8}, {8, 16}, {24, 32}, {16, 24}}, {}, false, 0, 1, 24},
        ReassemblyCase{"Incomplete", 32, {{0, 8}, {16, 32}}, {}, false, 0, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

class ReassemblyLifeTest : public ServiceTest {};

TEST_F(ReassemblyLifeTest, AnIncompleteDatagramIsFreedAtThe120thTick) {
  Receiver &App = AddReceiver(DefaultConfig());
  Datagram Whole;
  Whole.Payload = Pattern(16, 1);
  Service->Receive(Piece(Whole, 0, 8));
  Service->Tick(119);
  EXPECT_EQ(IpSb()->Reassembly.EntryCount, 1u);
  Service->Tick(1);
  EXPECT_EQ(IpSb()->Reassembly.EntryCount, 0u);
  EXPECT_EQ(IpSb()->Reassembly.BytesHeld, 0u);
  EXPECT_EQ(Service->Drops(Ip4DropReassemblyExpired), 1u);
  Service->Receive(Piece(Whole, 8, 16));  // starts a new datagram that never completes
  EXPECT_TRUE(App.Got.empty());

  // One that completes before its life runs out is delivered.
  Whole.Identification = 7;
  Service->Receive(Piece(Whole, 0, 8));
  Service->Tick(119);
  Service->Receive(Piece(Whole, 8, 16));
  ASSERT_EQ(App.Got.size(), 1u);
  EXPECT_EQ(App.Got[0].Data, Whole.Payload);
}

TEST_F(ReassemblyLifeTest, PastTheDatagramBoundTheOldestIncompleteOneIsFreed) {
  Receiver &App = AddReceiver(DefaultConfig(), 2);
  Datagram Whole;
  Whole.Payload = Pattern(16, 2);
  for (UINT16 Id = 0; Id < IP4_REASSEMBLY_MAX_DATAGRAMS; Id++) {
    Whole.Identification = Id;
    Service->Receive(Piece(Whole, 0, 8));
  }
  EXPECT_EQ(IpSb()->Reassembly.EntryCount, (UINTN)IP4_REASSEMBLY_MAX_DATAGRAMS);
  EXPECT_EQ(Service->Drops(Ip4DropReassemblyBound), 0u) << "nothing is lost below the bound";
  Whole.Identification = IP4_REASSEMBLY_MAX_DATAGRAMS;
  Service->Receive(Piece(Whole, 0, 8));
  EXPECT_EQ(IpSb()->Reassembly.EntryCount, (UINTN)IP4_REASSEMBLY_MAX_DATAGRAMS);
  EXPECT_EQ(Service->Drops(Ip4DropReassemblyBound), 1u);

  Whole.Identification = 0;  // the oldest: gone, its end starts a new entry
  Service->Receive(Piece(Whole, 8, 16));
  EXPECT_TRUE(App.Got.empty());
  Whole.Identification = 2;  // still held
  Service->Receive(Piece(Whole, 8, 16));
  ASSERT_EQ(App.Got.size(), 1u);
  EXPECT_EQ(App.Got[0].Data, Whole.Payload);
}

TEST_F(ReassemblyLifeTest, SeveralLargeDatagramsReassembleAtOnceWithinTheByteBound) {
  const size_t Count = 7;
  Receiver &App = AddReceiver(DefaultConfig(), static_cast<int>(Count));
  std::vector<Datagram> Wholes(Count);
  for (size_t K = 0; K < Count; K++) {
    Wholes[K].Identification = static_cast<UINT16>(100 + K);
    Wholes[K].Payload = Pattern(44 * 1480, static_cast<UINT8>(K));
  }
  // All but the last fragment of each: the seventh datagram passes the byte bound.
  for (size_t K = 0; K < Count; K++) {
    std::vector<Datagram> Pieces = Fragments(Wholes[K], 1480);
    for (size_t I = 0; I + 1 < Pieces.size(); I++) {
      Service->Receive(Pieces[I]);
      EXPECT_LE(IpSb()->Reassembly.BytesHeld, (UINTN)IP4_REASSEMBLY_MAX_BYTES);
    }
  }
  EXPECT_EQ(Service->Drops(Ip4DropReassemblyBound), 1u) << "only the oldest went";
  for (size_t K = 0; K < Count; K++) {
    Service->Receive(Fragments(Wholes[K], 1480).back());
  }
  ASSERT_EQ(App.Got.size(), Count - 1);
  for (size_t K = 1; K < Count; K++) {
    EXPECT_EQ(App.Got[K - 1].Data, Wholes[K].Payload) << "datagram " << K;
  }
}

TEST_F(ReassemblyLifeTest, AFragmentOfADatagramCutTooFinelyFreesItsOwnDatagram) {
  AddReceiver(DefaultConfig());
  Datagram Whole;
  Whole.Payload = Pattern(65000, 3);
  // 8-byte pieces: each is charged its fixed cost, so this one datagram reaches the bound.
  size_t Limit = IP4_REASSEMBLY_MAX_BYTES / (8 + IP4_REASSEMBLY_FRAGMENT_COST) + 2;
  for (size_t I = 0; I < Limit; I++) {
    Service->Receive(Piece(Whole, I * 8, I * 8 + 8));
    ASSERT_LE(IpSb()->Reassembly.BytesHeld, (UINTN)IP4_REASSEMBLY_MAX_BYTES);
  }
  EXPECT_EQ(Service->Drops(Ip4DropReassemblyBound), 1u);
  EXPECT_EQ(IpSb()->Reassembly.EntryCount, 1u) << "the piece that passed the bound starts anew";
}

}  // namespace
}  // namespace ip4_service_test
