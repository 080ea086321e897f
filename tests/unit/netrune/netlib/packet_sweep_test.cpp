// Every packet constructor under the allocation-failure sweep: whichever allocation fails,
// nothing leaks, the constructor returns none, and the source packet and the caller's fragment
// table are as they were; with no failure the result reads the right bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/lib/list.h"
#include "netlib_fixture.h"
#include "netrune/netlib/packet.h"
#include "platform/core/alloc_sweep.h"

namespace {

// The state a sweep run shares between its set-up and its scenario: a source packet over
// caller-owned bytes, the caller's table, and a snapshot to compare with after a failure.
struct SweepSource {
  std::vector<UINT8> Bytes;
  std::vector<NET_PACKET_FRAGMENT> Table;
  std::vector<NET_PACKET_FRAGMENT> TableWas;
  NET_PACKET *Packet = nullptr;
  std::vector<NET_PACKET_RANGE> RangesWas;
  INTN VectorRefsWas = 0;
  int Released = 0;

  void Build(FirmwareModel &Model) {
    UseModel(Model);
    Released = 0;
    Bytes = PatternBytes(120);
    Table = SplitInto(Bytes, {4, 30, 0, 86});
    TableWas = Table;
    Packet = NetPacketFromFragments(Table.data(), 4, 16, 20, CountRelease, &Released);
    RangesWas.assign(Packet->BlockOp, Packet->BlockOp + Packet->BlockOpNum);
    VectorRefsWas = Packet->Vector->RefCnt;
  }

  // After a failed constructor: the source and the table exactly as before.
  bool Unchanged() const {
    if (Packet->RefCnt != 1 || Packet->Vector->RefCnt != VectorRefsWas ||
        Packet->TotalSize != 120 || PacketBytes(Packet) != Bytes) {
      return false;
    }
    if (std::memcmp(Packet->BlockOp, RangesWas.data(),
                    RangesWas.size() * sizeof(NET_PACKET_RANGE)) != 0) {
      return false;
    }
    for (size_t I = 0; I < Table.size(); I++) {
      if (Table[I].Length != TableWas[I].Length || Table[I].Data != TableWas[I].Data) {
        return false;
      }
    }
    return Released == 0;
  }
};

struct ConstructorCase {
  const char *Name;
  // Makes the packet from the source; returns it or nullptr.
  std::function<NET_PACKET *(SweepSource &)> Make;
  // The bytes a made packet must hold.
  std::function<std::vector<UINT8>(const SweepSource &)> Expected;
  // The made packet views the source's ranges (its head block too), so the source must stay
  // until the made packet is gone; otherwise the made packet keeps what it needs itself.
  bool NeedsSource = false;
  // Free callbacks run in all: the source's, plus the made packet's when it has one.
  int Releases = 1;
};

class ConstructorSweepTest : public ::testing::TestWithParam<ConstructorCase> {};

TEST_P(ConstructorSweepTest, NothingLeaksAndTheSourceStaysIntact) {
  const ConstructorCase &Case = GetParam();
  SweepSource Source;
  bool SawSuccess = false;

  AllocationSweep Sweep;
  Sweep.Setup = [&](FirmwareModel &Model) { Source.Build(Model); };
  Sweep.Scenario = [&](FirmwareModel &) {
    NET_PACKET *Made = Case.Make(Source);
    if (Made == nullptr) {
      EXPECT_TRUE(Source.Unchanged()) << Case.Name;
      NetPacketFree(Source.Packet);
      EXPECT_EQ(Source.Released, 1) << Case.Name;
      return false;
    }
    SawSuccess = true;
    EXPECT_TRUE(RangesConsistent(Made)) << Case.Name;
    EXPECT_EQ(PacketBytes(Made), Case.Expected(Source)) << Case.Name;
    if (Case.NeedsSource) {
      NetPacketFree(Made);
      NetPacketFree(Source.Packet);
    } else {
      NetPacketFree(Source.Packet);
      EXPECT_EQ(PacketBytes(Made), Case.Expected(Source)) << Case.Name << " after the source";
      NetPacketFree(Made);
    }
    EXPECT_EQ(Source.Released, Case.Releases) << Case.Name;
    return true;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Case.Name << "\n" << Result.Text();
  EXPECT_GE(Result.FailurePointsTried, 1u) << Case.Name << " allocates nothing?";
  EXPECT_TRUE(SawSuccess) << Case.Name;
}

std::vector<UINT8> Slice(const std::vector<UINT8> &Bytes, size_t Offset, size_t Len) {
  return std::vector<UINT8>(Bytes.begin() + Offset, Bytes.begin() + Offset + Len);
}

INSTANTIATE_TEST_SUITE_P(
    Constructors, ConstructorSweepTest,
    ::testing::Values(
        ConstructorCase{"NetPacketClone", [](SweepSource &S) { return NetPacketClone(S.Packet); },
                        [](const SweepSource &S) { return S.Bytes; }},
        ConstructorCase{"NetPacketDuplicate",
                        [](SweepSource &S) { return NetPacketDuplicate(S.Packet, nullptr, 60); },
                        [](const SweepSource &S) { return S.Bytes; }},
        ConstructorCase{"NetPacketGetFragment with head space",
                        [](SweepSource &S) { return NetPacketGetFragment(S.Packet, 10, 90, 60); },
                        [](const SweepSource &S) { return Slice(S.Bytes, 10, 90); }},
        ConstructorCase{"NetPacketGetFragment without head space",
                        [](SweepSource &S) { return NetPacketGetFragment(S.Packet, 2, 100, 0); },
                        [](const SweepSource &S) { return Slice(S.Bytes, 2, 100); }},
        ConstructorCase{"NetPacketFromFragments gathering a header",
                        [](SweepSource &S) {
                          return NetPacketFromFragments(S.Table.data(), 4, 60, 20, CountRelease,
                                                        &S.Released);
                        },
                        [](const SweepSource &S) { return S.Bytes; }, false, 2},
        ConstructorCase{"NetPacketFromList",
                        [](SweepSource &S) {
                          LIST_ENTRY List;
                          InitializeListHead(&List);
                          InsertTailList(&List, &S.Packet->List);
                          NET_PACKET *Made =
                              NetPacketFromList(&List, 60, 20, CountRelease, &S.Released);
                          RemoveEntryList(&S.Packet->List);
                          InitializeListHead(&S.Packet->List);
                          return Made;
                        },
                        [](const SweepSource &S) { return S.Bytes; }, true, 2}),
    [](const ::testing::TestParamInfo<ConstructorCase> &Info) {
      std::string Name;
      for (const char *C = Info.param.Name; *C != '\0'; C++) {
        if ((*C >= 'A' && *C <= 'Z') || (*C >= 'a' && *C <= 'z')) {
          Name += *C;
        }
      }
      return Name;
    });

TEST(AllocSweepTest, NetPacketAllocLeavesNothingBehind) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) { UseModel(Model); };
  Sweep.Scenario = [](FirmwareModel &) {
    NET_PACKET *Packet = NetPacketAlloc(1500);
    if (Packet == nullptr) {
      return false;
    }
    NetPacketFree(Packet);
    return true;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_EQ(Result.FailurePointsTried, 2u) << "the record, and the vector with its data";
}

}  // namespace
