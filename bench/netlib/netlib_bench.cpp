// Speed of the Internet checksum and of the per-datagram packet operations, with memcpy of the
// same sizes as the yardstick. Pool allocations go to the host allocator (the model's tracking
// pool would be measured instead of the library otherwise).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/lib/globals.h"
#include "netrune/netlib/checksum.h"
#include "netrune/netlib/packet.h"

namespace {

EFI_STATUS EFIAPI BenchAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI BenchFreePool(VOID *Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES gBenchBootServices;
EFI_SYSTEM_TABLE gBenchSystemTable;

void InstallBenchTables() {
  gBenchBootServices.AllocatePool = BenchAllocatePool;
  gBenchBootServices.FreePool = BenchFreePool;
  gBenchSystemTable.BootServices = &gBenchBootServices;
  gST = &gBenchSystemTable;
  gBS = &gBenchBootServices;
  gModuleName = "netlib_bench";
}

std::vector<UINT8> Pattern(size_t Size) {
  std::vector<UINT8> Bytes(Size);
  for (size_t I = 0; I < Size; I++) {
    Bytes[I] = static_cast<UINT8>(I * 131 + 7);
  }
  return Bytes;
}

VOID EFIAPI NoRelease(VOID *) {}

void BM_NetChecksumBuffer(benchmark::State &State) {
  std::vector<UINT8> Bytes = Pattern(static_cast<size_t>(State.range(0)));
  for (auto _ : State) {
    benchmark::DoNotOptimize(Bytes.data());
    UINT16 Sum = NetChecksumBuffer(Bytes.data(), static_cast<UINT32>(Bytes.size()));
    benchmark::DoNotOptimize(Sum);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(BM_NetChecksumBuffer)->Arg(20)->Arg(1500)->Arg(64 * 1024);

void BM_Memcpy(benchmark::State &State) {
  std::vector<UINT8> From = Pattern(static_cast<size_t>(State.range(0)));
  std::vector<UINT8> To(From.size());
  for (auto _ : State) {
    benchmark::DoNotOptimize(From.data());
    std::memcpy(To.data(), From.data(), From.size());
    benchmark::ClobberMemory();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(20)->Arg(1480)->Arg(1500)->Arg(64 * 1024);

// A received datagram reassembled from 44 fragments of 1480 bytes (just under 64 KiB).
void BM_NetPacketChecksum44Ranges(benchmark::State &State) {
  InstallBenchTables();
  const UINT32 RangeCount = 44;
  const UINT32 RangeSize = 1480;
  std::vector<UINT8> Bytes = Pattern(RangeCount * RangeSize);
  std::vector<NET_PACKET_FRAGMENT> Table(RangeCount);
  for (UINT32 I = 0; I < RangeCount; I++) {
    Table[I] = {RangeSize, Bytes.data() + I * RangeSize};
  }
  NET_PACKET *Packet = NetPacketFromFragments(Table.data(), RangeCount, 0, 0, NoRelease, nullptr);
  if (Packet == nullptr) {
    State.SkipWithError("NetPacketFromFragments failed");
    return;
  }
  for (auto _ : State) {
    UINT16 Sum = NetPacketChecksum(Packet);
    benchmark::DoNotOptimize(Sum);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * RangeCount * RangeSize);
  NetPacketFree(Packet);
}
BENCHMARK(BM_NetPacketChecksum44Ranges);

// An application's transmit table: header, two payload pieces, trailer; 60 bytes of head room
// for the IPv4 header and a 20-byte transport header to gather from two fragments.
void BM_NetPacketFromFragmentsAndFree(benchmark::State &State) {
  InstallBenchTables();
  std::vector<UINT8> Bytes = Pattern(8 + 700 + 700 + 72);
  NET_PACKET_FRAGMENT Table[4] = {{8, Bytes.data()},
                                  {700, Bytes.data() + 8},
                                  {700, Bytes.data() + 708},
                                  {72, Bytes.data() + 1408}};
  for (auto _ : State) {
    NET_PACKET *Packet = NetPacketFromFragments(Table, 4, 60, 20, NoRelease, nullptr);
    benchmark::DoNotOptimize(Packet);
    NetPacketFree(Packet);
  }
}
BENCHMARK(BM_NetPacketFromFragmentsAndFree);

// One fragment of a datagram being cut to a 1500-byte link: 1480 payload bytes with room for
// the largest IPv4 header, over a source made of several ranges.
void BM_NetPacketGetFragment(benchmark::State &State) {
  InstallBenchTables();
  std::vector<UINT8> Bytes = Pattern(4000);
  NET_PACKET_FRAGMENT Table[3] = {
      {1000, Bytes.data()}, {2000, Bytes.data() + 1000}, {1000, Bytes.data() + 3000}};
  NET_PACKET *Source = NetPacketFromFragments(Table, 3, 0, 0, NoRelease, nullptr);
  if (Source == nullptr) {
    State.SkipWithError("NetPacketFromFragments failed");
    return;
  }
  for (auto _ : State) {
    NET_PACKET *Fragment = NetPacketGetFragment(Source, 1480, 1480, 60);
    benchmark::DoNotOptimize(Fragment);
    NetPacketFree(Fragment);
  }
  NetPacketFree(Source);
}
BENCHMARK(BM_NetPacketGetFragment);

void BM_NetPacketClone(benchmark::State &State) {
  InstallBenchTables();
  NET_PACKET *Source = NetPacketAlloc(1500);
  if (Source == nullptr) {
    State.SkipWithError("NetPacketAlloc failed");
    return;
  }
  NetPacketAllocSpace(Source, 1500, FALSE);
  for (auto _ : State) {
    NET_PACKET *Clone = NetPacketClone(Source);
    benchmark::DoNotOptimize(Clone);
    NetPacketFree(Clone);
  }
  NetPacketFree(Source);
}
BENCHMARK(BM_NetPacketClone);

}  // namespace

BENCHMARK_MAIN();
