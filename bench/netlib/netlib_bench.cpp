// Speed of the Internet checksum and of the per-datagram packet operations. The cases named
// CSUM-*, PBUF-* are those of the lwIP yardstick (same bytes, same work, checked before and
// after the loop); memcpy of the same sizes is the other yardstick. Pool allocations go to the
// host allocator, counted per operation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_pool.h"
#include "netrune/netlib/checksum.h"
#include "netrune/netlib/packet.h"

namespace {

// The yardstick's source bytes: 64-byte aligned, 64 KiB + 64, byte i = (i*131 + 7 + (i >> 9)).
struct SourceBytes {
  alignas(64) UINT8 Bytes[65536 + 64];
  SourceBytes() {
    for (size_t I = 0; I < sizeof(Bytes); I++) {
      Bytes[I] = static_cast<UINT8>(I * 131 + 7 + (I >> 9));
    }
  }
};
UINT8 *Source() {
  static SourceBytes *Instance = new SourceBytes();
  return Instance->Bytes;
}

// The RFC 1071 sum written plainly, to check the fast one before a case runs.
UINT16 ReferenceSum(const UINT8 *Bytes, size_t Len) {
  UINT64 Sum = 0;
  for (size_t I = 0; I + 1 < Len; I += 2) {
    Sum += static_cast<UINT16>(Bytes[I] | (Bytes[I + 1] << 8));
  }
  if ((Len & 1) != 0) {
    Sum += Bytes[Len - 1];
  }
  while ((Sum >> 16) != 0) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<UINT16>(Sum);
}

VOID EFIAPI CountRelease(VOID *Context) {
  ++*static_cast<uint64_t *>(Context);
}

void ReportAllocations(benchmark::State &State, uint64_t Before) {
  State.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(bench_pool::gAllocations - Before) /
                         static_cast<double>(State.iterations()));
}

// The end of a packet case: pool allocations per operation, the check that every iteration did
// its work (Done of them did), and the record cache given back.
void FinishCase(benchmark::State &State, uint64_t AllocationsBefore, uint64_t Done,
                const char *Error) {
  ReportAllocations(State, AllocationsBefore);
  if (Done != static_cast<uint64_t>(State.iterations())) {
    State.SkipWithError(Error);
  }
  NetPacketReleaseCache();
}

// The sum of Len source bytes from Offset on, checked against the plain sum first.
void Checksum(benchmark::State &State, UINT32 Offset, UINT32 Len) {
  const UINT8 *Bytes = Source() + Offset;
  if (NetChecksumBuffer(Bytes, Len) != ReferenceSum(Bytes, Len)) {
    State.SkipWithError("the checksum differs from the reference sum");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(Bytes);
    UINT16 Sum = NetChecksumBuffer(Bytes, Len);
    benchmark::DoNotOptimize(Sum);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * Len);
}
void Csum20(benchmark::State &State) {
  Checksum(State, 0, 20);
}
void Csum1500(benchmark::State &State) {
  Checksum(State, 0, 1500);
}
void Csum64K(benchmark::State &State) {
  Checksum(State, 0, 65536);
}
BENCHMARK(Csum20)->Name("CSUM-20");
BENCHMARK(Csum1500)->Name("CSUM-1500");
BENCHMARK(Csum64K)->Name("CSUM-64K");

// The same sums from an odd address, where the head and tail are summed apart.
void BM_NetChecksumBufferOddStart(benchmark::State &State) {
  Checksum(State, 1, static_cast<UINT32>(State.range(0)));
}
BENCHMARK(BM_NetChecksumBufferOddStart)->Arg(20)->Arg(1500);

void BM_Memcpy(benchmark::State &State) {
  std::vector<UINT8> To(static_cast<size_t>(State.range(0)));
  const UINT8 *From = Source();
  for (auto _ : State) {
    benchmark::DoNotOptimize(From);
    std::memcpy(To.data(), From, To.size());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(20)->Arg(1480)->Arg(1500)->Arg(64 * 1024);

// A packet holding 1500 bytes of data, made and released.
void PbufAlloc(benchmark::State &State) {
  bench_pool::Install("netlib_bench");
  NET_PACKET *Check = NetPacketAlloc(1500);
  if (Check == nullptr || NetPacketAllocSpace(Check, 1500, FALSE) == nullptr ||
      Check->TotalSize != 1500) {
    State.SkipWithError("PBUF-ALLOC: no 1500-byte packet");
    return;
  }
  NetPacketFree(Check);
  uint64_t Before = bench_pool::gAllocations;
  uint64_t Made = 0;
  for (auto _ : State) {
    NET_PACKET *Packet = NetPacketAlloc(1500);
    UINT8 *Data = NetPacketAllocSpace(Packet, 1500, FALSE);
    benchmark::DoNotOptimize(Data);
    Made += Data != nullptr;
    NetPacketFree(Packet);
  }
  FinishCase(State, Before, Made, "PBUF-ALLOC: an allocation failed");
}
BENCHMARK(PbufAlloc)->Name("PBUF-ALLOC");

// A second reference to a 1500-byte packet, taken and dropped.
void PbufClone(benchmark::State &State) {
  bench_pool::Install("netlib_bench");
  NET_PACKET *Packet = NetPacketAlloc(1500);
  if (Packet == nullptr || NetPacketAllocSpace(Packet, 1500, FALSE) == nullptr) {
    State.SkipWithError("PBUF-CLONE: no source packet");
    return;
  }
  uint64_t Before = bench_pool::gAllocations;
  uint64_t Made = 0;
  for (auto _ : State) {
    NET_PACKET *Clone = NetPacketClone(Packet);
    benchmark::DoNotOptimize(Clone);
    Made += Clone != nullptr;
    NetPacketFree(Clone);
  }
  bool Balanced = Packet->RefCnt == 1 && Packet->Vector->RefCnt == 1;
  NetPacketFree(Packet);
  FinishCase(State, Before, Balanced ? Made : 0,
             "PBUF-CLONE: a clone failed or a reference stayed");
}
BENCHMARK(PbufClone)->Name("PBUF-CLONE");

// An application's four fragments (8, 700, 700 and 72 bytes) described without a copy, with
// the 60 bytes of head room the IPv4 header may need, then released.
void PbufChain4(benchmark::State &State) {
  bench_pool::Install("netlib_bench");
  UINT8 *Bytes = Source();
  NET_PACKET_FRAGMENT Table[4] = {
      {8, Bytes}, {700, Bytes + 8}, {700, Bytes + 708}, {72, Bytes + 1408}};
  uint64_t Released = 0;
  NET_PACKET *Check = NetPacketFromFragments(Table, 4, 60, 0, CountRelease, &Released);
  if (Check == nullptr || Check->TotalSize != 1480 || Check->BlockOpNum != 5 ||
      NetPacketGetByte(Check, 8, nullptr) != Bytes + 8) {
    State.SkipWithError("PBUF-CHAIN4: the packet does not view the four fragments");
    return;
  }
  NetPacketFree(Check);
  Released = 0;
  uint64_t Before = bench_pool::gAllocations;
  for (auto _ : State) {
    NET_PACKET *Packet = NetPacketFromFragments(Table, 4, 60, 0, CountRelease, &Released);
    benchmark::DoNotOptimize(Packet);
    NetPacketFree(Packet);
  }
  FinishCase(State, Before, Released, "PBUF-CHAIN4: a packet was not made and released");
}
BENCHMARK(PbufChain4)->Name("PBUF-CHAIN4");

// A received datagram reassembled from 44 fragments of 1480 bytes (just under 64 KiB).
void BM_NetPacketChecksum44Ranges(benchmark::State &State) {
  bench_pool::Install("netlib_bench");
  const UINT32 RangeCount = 44;
  const UINT32 RangeSize = 1480;
  UINT8 *Bytes = Source();
  std::vector<NET_PACKET_FRAGMENT> Table(RangeCount);
  for (UINT32 I = 0; I < RangeCount; I++) {
    Table[I] = {RangeSize, Bytes + I * RangeSize};
  }
  uint64_t Released = 0;
  NET_PACKET *Packet =
      NetPacketFromFragments(Table.data(), RangeCount, 0, 0, CountRelease, &Released);
  if (Packet == nullptr ||
      NetPacketChecksum(Packet) != ReferenceSum(Bytes, RangeCount * RangeSize)) {
    State.SkipWithError("NetPacketFromFragments failed or the sum is wrong");
    return;
  }
  for (auto _ : State) {
    UINT16 Sum = NetPacketChecksum(Packet);
    benchmark::DoNotOptimize(Sum);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * RangeCount * RangeSize);
  NetPacketFree(Packet);
  NetPacketReleaseCache();
}
BENCHMARK(BM_NetPacketChecksum44Ranges);

// An application's transmit table: header, two payload pieces, trailer; 60 bytes of head room
// for the IPv4 header and a 20-byte transport header to gather from two fragments.
void BM_NetPacketFromFragmentsAndFree(benchmark::State &State) {
  bench_pool::Install("netlib_bench");
  UINT8 *Bytes = Source();
  NET_PACKET_FRAGMENT Table[4] = {
      {8, Bytes}, {700, Bytes + 8}, {700, Bytes + 708}, {72, Bytes + 1408}};
  uint64_t Released = 0;
  uint64_t Before = bench_pool::gAllocations;
  for (auto _ : State) {
    NET_PACKET *Packet = NetPacketFromFragments(Table, 4, 60, 20, CountRelease, &Released);
    benchmark::DoNotOptimize(Packet);
    NetPacketFree(Packet);
  }
  FinishCase(State, Before, Released, "a packet was not made and released");
}
BENCHMARK(BM_NetPacketFromFragmentsAndFree);

// One fragment of a datagram being cut to a 1500-byte link: 1480 payload bytes with room for
// the largest IPv4 header, over a source made of several ranges.
void BM_NetPacketGetFragment(benchmark::State &State) {
  bench_pool::Install("netlib_bench");
  UINT8 *Bytes = Source();
  NET_PACKET_FRAGMENT Table[3] = {{1000, Bytes}, {2000, Bytes + 1000}, {1000, Bytes + 3000}};
  uint64_t Released = 0;
  NET_PACKET *Packet = NetPacketFromFragments(Table, 3, 0, 0, CountRelease, &Released);
  if (Packet == nullptr) {
    State.SkipWithError("NetPacketFromFragments failed");
    return;
  }
  uint64_t Before = bench_pool::gAllocations;
  uint64_t Made = 0;
  for (auto _ : State) {
    NET_PACKET *Fragment = NetPacketGetFragment(Packet, 1480, 1480, 60);
    benchmark::DoNotOptimize(Fragment);
    Made += Fragment != nullptr;
    NetPacketFree(Fragment);
  }
  NetPacketFree(Packet);
  FinishCase(State, Before, Made, "a fragment failed");
}
BENCHMARK(BM_NetPacketGetFragment);

}  // namespace

NETRUNE_BENCHMARK_MAIN()
