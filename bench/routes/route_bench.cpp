// Route lookups over a table of 256 routes: a miss of the result cache (every lookup a new pair
// once the cache is full, so each one probes a full bucket, searches, adds an entry and pushes
// the oldest out), a hit, and the plain longest-prefix search of the same routes written here
// as the yardstick. The pool is the host allocator, counted per lookup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_pool.h"
#include "common/lib/containing_record.h"
#include "netrune/ip4/route_table.h"

namespace {

constexpr UINT32 kRoutes = 256;
// More distinct pairs than the cache holds (31 buckets of 63), visited in turn: with the least
// recently used entry leaving first, every lookup misses.
constexpr UINT32 kPairs = 4096;
constexpr UINT32 kSource = 0xC0A80102;  // 192.168.1.2

// 256 subnets of /16 to /31 (16 of each length) under 10.0.0.0/8, half behind a gateway, and a
// default route; each destination falls in exactly one of the subnets (and the default).
IP4_RT_TABLE *MakeTable() {
  IP4_RT_TABLE *Table = Ip4RtTableCreate();
  if (Table == nullptr) {
    return nullptr;
  }
  Ip4RtAdd(Table, 0, 0, 0x0A0000FE);
  for (UINT32 I = 0; I < kRoutes; I++) {
    UINT32 Length = 16 + (I % 16);
    UINT32 Mask = ~0u << (32 - Length);
    UINT32 Subnet = 0x0A000000 | (I << 16);
    if (Ip4RtAdd(Table, Subnet, Mask, (I & 1) != 0 ? 0x0A0000FE : 0) != EFI_SUCCESS) {
      Ip4RtTableRelease(Table);
      return nullptr;
    }
  }
  return Table;
}

// Pair n: a destination in subnet n mod 256 (host 0 or 1, in every one of them), and one of
// eight sources.
UINT32 Destination(UINT32 Pair);
UINT32 Source(UINT32 Pair);

// The table with its cache filled by one round of the pairs, as the lookups of the loop find it.
IP4_RT_TABLE *MakeFullTable(benchmark::State &State) {
  bench_pool::Install("route_bench");
  IP4_RT_TABLE *Table = MakeTable();
  if (Table == nullptr) {
    State.SkipWithError("no table");
    return nullptr;
  }
  for (UINT32 Pair = 0; Pair < kPairs; Pair++) {
    Ip4RtCacheEntryRelease(Ip4RtLookup(Table, Destination(Pair), Source(Pair)));
  }
  return Table;
}

UINT32 Destination(UINT32 Pair) {
  return 0x0A000000 | ((Pair % kRoutes) << 16) | ((Pair / kRoutes) & 1);
}
UINT32 Source(UINT32 Pair) {
  return kSource + Pair / (2 * kRoutes);
}

// The longest-prefix search of the route table alone, as a lookup does it on a miss.
const IP4_RT_ENTRY *PlainSearch(IP4_RT_TABLE *Table, UINT32 Destination) {
  for (INTN Length = IP4_RT_PREFIX_BUCKETS - 1; Length >= 0; Length--) {
    for (const LIST_ENTRY *Link = Table->Buckets[Length].ForwardLink;
         Link != &Table->Buckets[Length]; Link = Link->ForwardLink) {
      const IP4_RT_ENTRY *Route = BASE_CR(Link, IP4_RT_ENTRY, Link);
      if (((Destination ^ Route->SubnetAddress) & Route->SubnetMask) == 0) {
        return Route;
      }
    }
  }
  return nullptr;
}

void BM_RoutePlainSearch(benchmark::State &State) {
  bench_pool::Install("route_bench");
  IP4_RT_TABLE *Table = MakeTable();
  if (Table == nullptr) {
    State.SkipWithError("no table");
    return;
  }
  UINT32 Pair = 0;
  uint64_t Found = 0;
  for (auto _ : State) {
    const IP4_RT_ENTRY *Route = PlainSearch(Table, Destination(Pair));
    benchmark::DoNotOptimize(Route);
    Found += Route != nullptr;
    Pair = Pair + 1 == kPairs ? 0 : Pair + 1;
  }
  if (Found != static_cast<uint64_t>(State.iterations())) {
    State.SkipWithError("a destination had no route");
  }
  Ip4RtTableRelease(Table);
}
BENCHMARK(BM_RoutePlainSearch);

// Whether a whole round of the pairs, from where the loop stands, misses the cache every time.
bool EveryLookupMisses(IP4_RT_TABLE *Table, UINT32 *Pair) {
  for (UINT32 I = 0; I < kPairs; I++) {
    IP4_RT_CACHE_ENTRY *Found = Ip4RtCacheFind(Table, Destination(*Pair), Source(*Pair));
    if (Found != nullptr) {
      Ip4RtCacheEntryRelease(Found);
      return false;
    }
    Ip4RtCacheEntryRelease(Ip4RtLookup(Table, Destination(*Pair), Source(*Pair)));
    *Pair = *Pair + 1 == kPairs ? 0 : *Pair + 1;
  }
  return true;
}

void BM_RouteLookupMiss(benchmark::State &State) {
  IP4_RT_TABLE *Table = MakeFullTable(State);
  if (Table == nullptr) {
    return;
  }
  // The steady state, checked: every lookup misses.
  UINT32 Pair = 0;
  if (!EveryLookupMisses(Table, &Pair)) {
    State.SkipWithError("a lookup did not miss");
    Ip4RtTableRelease(Table);
    return;
  }
  uint64_t Before = bench_pool::gAllocations;
  uint64_t Made = 0;
  for (auto _ : State) {
    IP4_RT_CACHE_ENTRY *Entry = Ip4RtLookup(Table, Destination(Pair), Source(Pair));
    benchmark::DoNotOptimize(Entry);
    Made += Entry != nullptr;
    Ip4RtCacheEntryRelease(Entry);
    Pair = Pair + 1 == kPairs ? 0 : Pair + 1;
  }
  State.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(bench_pool::gAllocations - Before) /
                         static_cast<double>(State.iterations()));
  if (Made != static_cast<uint64_t>(State.iterations()) || !EveryLookupMisses(Table, &Pair)) {
    State.SkipWithError("a lookup failed or did not miss");
  }
  Ip4RtTableRelease(Table);
}
BENCHMARK(BM_RouteLookupMiss);

void BM_RouteLookupHit(benchmark::State &State) {
  // A cache as full as the miss case sees it, the pair looked up among them.
  IP4_RT_TABLE *Table = MakeFullTable(State);
  if (Table == nullptr) {
    return;
  }
  UINT32 Hit = Destination(kPairs - 1);
  UINT32 HitSource = Source(kPairs - 1);
  uint64_t Before = bench_pool::gAllocations;
  for (auto _ : State) {
    IP4_RT_CACHE_ENTRY *Entry = Ip4RtLookup(Table, Hit, HitSource);
    benchmark::DoNotOptimize(Entry);
    Ip4RtCacheEntryRelease(Entry);
  }
  if (bench_pool::gAllocations != Before) {
    State.SkipWithError("a hit allocated");
  }
  Ip4RtTableRelease(Table);
}
BENCHMARK(BM_RouteLookupHit);

}  // namespace

NETRUNE_BENCHMARK_MAIN()
