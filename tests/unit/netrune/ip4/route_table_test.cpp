// Route tables against the firmware model's pool: the route cases as a table of steps over a
// default table and an instance table chained to it, the cache (identity of repeated lookups,
// move-to-front, the 63-entry bucket cap, purge on delete, holders outliving the purge), the
// export in lookup order and network byte order, and allocation-failure sweeps.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/lib/containing_record.h"
#include "common/lib/pool.h"
#include "ip4_fixture.h"
#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/route_table.h"
#include "platform/core/alloc_sweep.h"

namespace {

// Table 0 is a service's default table, table 1 an instance table whose Next is table 0.
struct RouteStep {
  // Lookup goes through Ip4RtLookup, which caches what it finds. NotCached asks Ip4RtCacheFind,
  // which searches the cache alone, so the check does not create the entry it is looking for.
  enum Kind { Add, Delete, Lookup, NotCached } What;
  int Table;
  const char *Address;  // Add/Delete: subnet; Lookup/NotCached: destination
  unsigned Prefix;      // Add/Delete: mask length
  const char *Gateway;  // Add/Delete: gateway; Lookup: expected next hop, nullptr for none
  EFI_STATUS Status = EFI_SUCCESS;  // Add/Delete
};

// The steps of a case run in order on one fresh pair of tables, so each depends on the routes and
// cached results left by those before it.
struct RouteCase {
  const char *Name;
  std::vector<RouteStep> Steps;
};

void PrintTo(const RouteCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

// Cached results are keyed by destination and source. One fixed source lets a later step meet the
// result an earlier step cached for the same destination.
const char *kSource = "10.0.0.5";

const RouteCase kRouteCases[] = {
    {"LongestPrefixInOneTable",
     {{RouteStep::Add, 1, "10.0.0.0", 8, "10.0.0.1"},
      {RouteStep::Add, 1, "10.1.0.0", 16, "0.0.0.0"},
      {RouteStep::Lookup, 1, "10.1.2.3", 0, "10.1.2.3"},
      {RouteStep::Lookup, 1, "10.2.0.1", 0, "10.0.0.1"}}},
    {"LongerPrefixInDefaultTableBeatsInstanceTable",
     {{RouteStep::Add, 0, "192.168.1.0", 24, "0.0.0.0"},
      {RouteStep::Add, 1, "192.168.0.0", 16, "192.168.9.9"},
      {RouteStep::Lookup, 1, "192.168.1.5", 0, "192.168.1.5"},
      {RouteStep::Lookup, 1, "192.168.2.5", 0, "192.168.9.9"}}},
    {"EqualLengthInstanceTableWins",
     {{RouteStep::Add, 0, "10.0.0.0", 8, "10.0.0.254"},
      {RouteStep::Add, 1, "10.0.0.0", 8, "10.0.0.1"},
      {RouteStep::Lookup, 1, "10.9.9.9", 0, "10.0.0.1"},
      {RouteStep::Lookup, 0, "10.9.9.9", 0, "10.0.0.254"}}},
    {"NewestRouteOfABucketWins",
     {{RouteStep::Add, 1, "0.0.0.0", 0, "10.0.0.1"},
      {RouteStep::Add, 1, "0.0.0.0", 0, "10.0.0.2"},
      {RouteStep::Lookup, 1, "8.8.8.8", 0, "10.0.0.2"}}},
    {"HostRouteBeatsEverything",
     {{RouteStep::Add, 0, "0.0.0.0", 0, "10.0.0.1"},
      {RouteStep::Add, 0, "10.0.0.0", 8, "0.0.0.0"},
      {RouteStep::Add, 1, "10.7.7.7", 32, "10.0.0.9"},
      {RouteStep::Lookup, 1, "10.7.7.7", 0, "10.0.0.9"},
      {RouteStep::Lookup, 1, "10.7.7.8", 0, "10.7.7.8"},
      {RouteStep::Lookup, 1, "172.16.0.1", 0, "10.0.0.1"}}},
    {"UnmaskedSubnetMatchesThroughItsMask",
     {{RouteStep::Add, 1, "10.1.2.3", 16, "0.0.0.0"},
      {RouteStep::Lookup, 1, "10.1.99.99", 0, "10.1.99.99"},
      {RouteStep::Lookup, 1, "10.2.0.1", 0, nullptr}}},
    {"DuplicateRouteIsDeniedAnotherGatewayIsNot",
     {{RouteStep::Add, 1, "192.168.1.0", 24, "0.0.0.0"},
      {RouteStep::Add, 1, "192.168.1.7", 24, "0.0.0.0", EFI_ACCESS_DENIED},
      {RouteStep::Add, 1, "192.168.1.0", 24, "192.168.1.1"},
      {RouteStep::Add, 1, "192.168.1.0", 25, "0.0.0.0"},
      {RouteStep::Add, 0, "192.168.1.0", 24, "0.0.0.0"}}},
    {"DeleteNeedsTheSameRoute",
     {{RouteStep::Delete, 1, "10.0.0.0", 8, "0.0.0.0", EFI_NOT_FOUND},
      {RouteStep::Add, 1, "10.0.0.0", 8, "10.0.0.1"},
      {RouteStep::Delete, 1, "10.0.0.0", 8, "10.0.0.2", EFI_NOT_FOUND},
      {RouteStep::Delete, 1, "10.0.0.0", 16, "10.0.0.1", EFI_NOT_FOUND},
      {RouteStep::Delete, 0, "10.0.0.0", 8, "10.0.0.1", EFI_NOT_FOUND},
      {RouteStep::Delete, 1, "10.99.0.0", 8, "10.0.0.1"},
      {RouteStep::Lookup, 1, "10.2.0.1", 0, nullptr},
      {RouteStep::Delete, 1, "10.0.0.0", 8, "10.0.0.1", EFI_NOT_FOUND}}},
    {"DeletePurgesTheCachedResultsOfTheRoute",
     {{RouteStep::Add, 1, "10.0.0.0", 8, "10.0.0.1"},
      {RouteStep::Add, 1, "10.1.0.0", 16, "10.0.0.2"},
      {RouteStep::Lookup, 1, "10.1.1.1", 0, "10.0.0.2"},
      {RouteStep::Lookup, 1, "10.2.2.2", 0, "10.0.0.1"},
      {RouteStep::Delete, 1, "10.1.0.0", 16, "10.0.0.2"},
      {RouteStep::NotCached, 1, "10.1.1.1", 0, nullptr},
      {RouteStep::Lookup, 1, "10.1.1.1", 0, "10.0.0.1"},
      {RouteStep::Lookup, 1, "10.2.2.2", 0, "10.0.0.1"}}},
    {"AddLeavesCachedResultsAlone",
     {{RouteStep::Add, 1, "0.0.0.0", 0, "10.0.0.1"},
      {RouteStep::Lookup, 1, "10.1.1.1", 0, "10.0.0.1"},
      {RouteStep::Add, 1, "10.1.0.0", 16, "0.0.0.0"},
      {RouteStep::Lookup, 1, "10.1.1.1", 0, "10.0.0.1"},
      {RouteStep::Lookup, 1, "10.1.1.2", 0, "10.1.1.2"}}},
    {"DeleteInDefaultTableLeavesInstanceCache",
     {{RouteStep::Add, 0, "10.0.0.0", 8, "10.0.0.1"},
      {RouteStep::Lookup, 1, "10.5.5.5", 0, "10.0.0.1"},
      {RouteStep::Lookup, 0, "10.5.5.5", 0, "10.0.0.1"},
      {RouteStep::Delete, 0, "10.0.0.0", 8, "10.0.0.1"},
      {RouteStep::NotCached, 0, "10.5.5.5", 0, nullptr},
      {RouteStep::Lookup, 0, "10.5.5.5", 0, nullptr},
      {RouteStep::Lookup, 1, "10.5.5.5", 0, "10.0.0.1"},
      {RouteStep::Lookup, 1, "10.5.5.6", 0, nullptr}}},
    {"NoRouteGivesNothingAndCachesNothing",
     {{RouteStep::Lookup, 1, "10.0.0.1", 0, nullptr},
      {RouteStep::NotCached, 1, "10.0.0.1", 0, nullptr},
      {RouteStep::Lookup, 0, "10.0.0.1", 0, nullptr},
      {RouteStep::NotCached, 0, "10.0.0.1", 0, nullptr}}},
};

// Gives each test an instance table chained to a default table. Both are released before the leak
// check, so a route, cache entry or reference a test leaves behind shows up there.
class RouteTableTest : public Ip4ModelTest {
 protected:
  void SetUp() override {
    Ip4ModelTest::SetUp();
    Default = Ip4RtTableCreate();
    Private = Ip4RtTableCreate();
    ASSERT_NE(Default, nullptr);
    ASSERT_NE(Private, nullptr);
    Private->Next = Default;
    // The chain holds a counted reference of its own, which brings Default to 2: one for the
    // fixture and one for Private->Next. Releasing a table does not release its Next, so both have
    // to be given back by hand.
    Default->RefCnt++;
  }
  // A test that releases a table itself sets the member to nullptr, which is what keeps this from
  // releasing it twice.
  void BeforeLeakCheck() override {
    if (Private != nullptr) {
      // As an instance reset does it: the chained table first, then its own.
      Ip4RtTableRelease(Private->Next);
      // Has to come after the release of Private->Next, because that pointer is read from the
      // table this call may free.
      Ip4RtTableRelease(Private);
    }
    if (Default != nullptr) {
      Ip4RtTableRelease(Default);
    }
  }
  IP4_RT_TABLE *TableOf(int Index) { return Index == 0 ? Default : Private; }

  // Bucket (D XOR S) mod 31 of a table's cache, head first, as (destination, source) pairs.
  std::vector<std::pair<UINT32, UINT32>> CacheBucket(IP4_RT_TABLE *Table, UINT32 Index) {
    // Reads the list links directly, without taking references or moving entries, so looking at a
    // bucket does not disturb the order under test. Index must be below IP4_RT_CACHE_BUCKETS.
    std::vector<std::pair<UINT32, UINT32>> Pairs;
    LIST_ENTRY *Head = &Table->Cache.CacheBuckets[Index];
    // The list is circular and its head is no entry: the walk ends on coming back to the head, and
    // an empty bucket gives no pairs.
    for (LIST_ENTRY *L = Head->ForwardLink; L != Head; L = L->ForwardLink) {
      IP4_RT_CACHE_ENTRY *Entry = BASE_CR(L, IP4_RT_CACHE_ENTRY, Link);
      Pairs.push_back({Entry->Destination, Entry->Source});
    }
    return Pairs;
  }

  // Holds the reference from creation; nullptr once a test has released it.
  IP4_RT_TABLE *Default = nullptr;
  IP4_RT_TABLE *Private = nullptr;
};

class RouteCaseTest : public RouteTableTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteCaseTest, StepsGiveTheirResults) {
  int Number = 0;
  for (const RouteStep &Step : GetParam().Steps) {
    // Many steps share the same few expectations, so the step number, table and address are what
    // identify a failing one.
    SCOPED_TRACE("step " + std::to_string(++Number) + " on table " + std::to_string(Step.Table) +
                 " " + Step.Address);
    IP4_RT_TABLE *Table = TableOf(Step.Table);
    switch (Step.What) {
      case RouteStep::Add:
        EXPECT_EQ(Ip4RtAdd(Table, Ip(Step.Address), Mask(Step.Prefix), Ip(Step.Gateway)),
                  Step.Status);
        break;
      case RouteStep::Delete:
        EXPECT_EQ(Ip4RtDelete(Table, Ip(Step.Address), Mask(Step.Prefix), Ip(Step.Gateway)),
                  Step.Status);
        break;
      case RouteStep::Lookup: {
        IP4_RT_CACHE_ENTRY *Entry = Ip4RtLookup(Table, Ip(Step.Address), Ip(kSource));
        if (Step.Gateway == nullptr) {
          EXPECT_EQ(Entry, nullptr) << "next hop " << (Entry ? IpText(Entry->NextHop) : "");
        } else if (Entry == nullptr) {
          // Reported without ending the test and without touching the null entry, so the remaining
          // steps still run.
          ADD_FAILURE() << "no route, expected next hop " << Step.Gateway;
        } else {
          EXPECT_EQ(IpText(Entry->NextHop), Step.Gateway);
          EXPECT_EQ(Entry->Destination, Ip(Step.Address));
          EXPECT_EQ(Entry->Source, Ip(kSource));
          // The cache's reference and this one.
          EXPECT_GE(Entry->RefCnt, 2);
          // Gives back the reference the lookup took for its caller; the entry stays cached under
          // the cache's own reference.
          Ip4RtCacheEntryRelease(Entry);
        }
        break;
      }
      case RouteStep::NotCached: {
        IP4_RT_CACHE_ENTRY *Entry = Ip4RtCacheFind(Table, Ip(Step.Address), Ip(kSource));
        EXPECT_EQ(Entry, nullptr);
        if (Entry != nullptr) {
          // A find takes a reference just as a lookup does, so an unexpected hit is released to
          // keep the leak check from failing as well.
          Ip4RtCacheEntryRelease(Entry);
        }
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, RouteCaseTest, ::testing::ValuesIn(kRouteCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(RouteTableTest, EntryCountFollowsAddAndDelete) {
  EXPECT_EQ(Ip4RtAdd(Private, Ip("10.0.0.0"), Mask(8), 0), EFI_SUCCESS);
  // The denied duplicate must leave the count alone, which is why two, not three, is expected
  // below.
  EXPECT_EQ(Ip4RtAdd(Private, Ip("10.0.0.0"), Mask(8), 0), EFI_ACCESS_DENIED);
  EXPECT_EQ(Ip4RtAdd(Private, Ip("0.0.0.0"), 0, Ip("10.0.0.1")), EFI_SUCCESS);
  EXPECT_EQ(Private->EntryCount, 2u);
  // Routes go into the table named in the call and are not passed on to the one it is chained to.
  EXPECT_EQ(Default->EntryCount, 0u);
  EXPECT_EQ(Ip4RtDelete(Private, Ip("10.0.0.0"), Mask(8), 0), EFI_SUCCESS);
  EXPECT_EQ(Private->EntryCount, 1u);
}

// Checks that a repeated pair yields the same record with one more reference, and that changing
// the source alone yields a separate record.
TEST_F(RouteTableTest, RepeatedLookupReturnsTheSameEntryAndSourceIsPartOfTheKey) {
  ASSERT_EQ(Ip4RtAdd(Private, Ip("10.0.0.0"), Mask(8), 0), EFI_SUCCESS);
  IP4_RT_CACHE_ENTRY *First = Ip4RtLookup(Private, Ip("10.1.1.1"), Ip("10.0.0.5"));
  IP4_RT_CACHE_ENTRY *Again = Ip4RtLookup(Private, Ip("10.1.1.1"), Ip("10.0.0.5"));
  IP4_RT_CACHE_ENTRY *OtherSource = Ip4RtLookup(Private, Ip("10.1.1.1"), Ip("10.0.0.6"));
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First, Again);
  EXPECT_EQ(First->RefCnt, 3) << "the cache and two holders";
  ASSERT_NE(OtherSource, nullptr);
  EXPECT_NE(OtherSource, First);
  IP4_RT_CACHE_ENTRY *Found = Ip4RtCacheFind(Private, Ip("10.1.1.1"), Ip("10.0.0.6"));
  EXPECT_EQ(Found, OtherSource);
  // First and Again are one record, as are OtherSource and Found, so each of the two records is
  // released twice and goes from 3 references to 1.
  for (IP4_RT_CACHE_ENTRY *E : {First, Again, OtherSource, Found}) {
    Ip4RtCacheEntryRelease(E);
  }
  // Reading First after its releases is sound because the cache still holds the last reference.
  EXPECT_EQ(First->RefCnt, 1);
}

// Destinations with D XOR S = 31 * k + 7 share one cache bucket.
UINT32 SameBucketDestination(unsigned K) {
  return Ip("10.0.0.0") + 31 * K + 7 - (Ip("10.0.0.0") % 31);
}

// The order within a bucket decides which entry is evicted, so it matters which calls count as a
// use: a lookup does, a bare find does not.
TEST_F(RouteTableTest, HitsMoveToTheFrontAndFindDoesNot) {
  ASSERT_EQ(Ip4RtAdd(Private, Ip("10.0.0.0"), Mask(8), 0), EFI_SUCCESS);
  UINT32 A = SameBucketDestination(1), B = SameBucketDestination(2), C = SameBucketDestination(3);
  // With source 0 the bucket index is the destination modulo 31.
  UINT32 Bucket = A % 31;
  for (UINT32 D : {A, B, C}) {
    ASSERT_EQ(D % 31, Bucket);
    Ip4RtCacheEntryRelease(Ip4RtLookup(Private, D, 0));
  }
  using Pairs = std::vector<std::pair<UINT32, UINT32>>;
  // New entries go in at the head, so the last one looked up comes first.
  EXPECT_EQ(CacheBucket(Private, Bucket), (Pairs{{C, 0}, {B, 0}, {A, 0}}));
  // A sits at the tail, where a move to the front would show; the order must come out unchanged.
  Ip4RtCacheEntryRelease(Ip4RtCacheFind(Private, A, 0));
  EXPECT_EQ(CacheBucket(Private, Bucket), (Pairs{{C, 0}, {B, 0}, {A, 0}}));
  // The same entry through a lookup: A moves to the head while C and B keep their order.
  Ip4RtCacheEntryRelease(Ip4RtLookup(Private, A, 0));
  EXPECT_EQ(CacheBucket(Private, Bucket), (Pairs{{A, 0}, {C, 0}, {B, 0}}));
}

TEST_F(RouteTableTest, SixtyFourthPairOfABucketEvictsTheLeastRecentlyUsed) {
  ASSERT_EQ(Ip4RtAdd(Private, Ip("10.0.0.0"), Mask(8), Ip("10.0.0.1")), EFI_SUCCESS);
  const UINT32 Bucket = SameBucketDestination(0) % 31;
  for (unsigned K = 0; K < 63; K++) {
    // Each K is a new destination in the one bucket, so 63 rounds fill it to the cap without
    // evicting anything.
    IP4_RT_CACHE_ENTRY *Entry = Ip4RtLookup(Private, SameBucketDestination(K), 0);
    ASSERT_NE(Entry, nullptr);
    Ip4RtCacheEntryRelease(Entry);
  }
  ASSERT_EQ(CacheBucket(Private, Bucket).size(), 63u);
  // Pair 0 is used again, so pair 1 is now the least recently used.
  Ip4RtCacheEntryRelease(Ip4RtLookup(Private, SameBucketDestination(0), 0));
  // A holder keeps its entry valid after the cache lets go of it.
  IP4_RT_CACHE_ENTRY *Held = Ip4RtCacheFind(Private, SameBucketDestination(1), 0);
  // Found by Ip4RtCacheFind and not by a lookup, which would have moved pair 1 to the front and
  // made pair 2 the one to evict.
  ASSERT_NE(Held, nullptr);

  // The 64th pair of the bucket: it must push out the entry at the tail, which is pair 1.
  IP4_RT_CACHE_ENTRY *New = Ip4RtLookup(Private, SameBucketDestination(63), 0);
  ASSERT_NE(New, nullptr);
  Ip4RtCacheEntryRelease(New);
  auto Pairs = CacheBucket(Private, Bucket);
  EXPECT_EQ(Pairs.size(), 63u);
  EXPECT_EQ(Pairs.front().first, SameBucketDestination(63));
  // Pair 0 was the first one added, yet its second use put it right behind the new entry.
  EXPECT_EQ(Pairs[1].first, SameBucketDestination(0));
  EXPECT_EQ(Ip4RtCacheFind(Private, SameBucketDestination(1), 0), nullptr);
  // Pair 2 was next in line; that it is still here shows that one insertion evicts one entry.
  IP4_RT_CACHE_ENTRY *Kept = Ip4RtCacheFind(Private, SameBucketDestination(2), 0);
  EXPECT_NE(Kept, nullptr);
  if (Kept != nullptr) {
    Ip4RtCacheEntryRelease(Kept);
  }
  // The cache has dropped its reference, so the test's own is the last one and the fields below
  // are still valid to read.
  EXPECT_EQ(Held->RefCnt, 1);
  EXPECT_EQ(Held->NextHop, Ip("10.0.0.1"));
  Ip4RtCacheEntryRelease(Held);  // freed now; the leak check at teardown confirms
}

TEST_F(RouteTableTest, DeletePurgesEveryBucketButHoldersKeepTheirEntries) {
  ASSERT_EQ(Ip4RtAdd(Private, Ip("10.0.0.0"), Mask(8), Ip("10.0.0.1")), EFI_SUCCESS);
  // Uses the same gateway as the route to be deleted, so a purge that went by next hop instead of
  // by route would wrongly take its results too.
  ASSERT_EQ(Ip4RtAdd(Private, Ip("172.16.0.0"), Mask(12), Ip("10.0.0.1")), EFI_SUCCESS);
  std::vector<IP4_RT_CACHE_ENTRY *> Held;
  for (unsigned K = 0; K < 40; K++) {  // pairs spread over many buckets
    Held.push_back(Ip4RtLookup(Private, Ip("10.3.0.0") + K * 977, Ip("10.0.0.5")));
    ASSERT_NE(Held.back(), nullptr);
  }
  IP4_RT_CACHE_ENTRY *Other = Ip4RtLookup(Private, Ip("172.16.1.1"), Ip("10.0.0.5"));
  ASSERT_NE(Other, nullptr);
  // Released at once: from here on the cache alone keeps this entry alive, so its survival can be
  // seen in the count below.
  Ip4RtCacheEntryRelease(Other);
  ASSERT_EQ(Ip4RtDelete(Private, Ip("10.0.0.0"), Mask(8), Ip("10.0.0.1")), EFI_SUCCESS);
  size_t Left = 0;
  for (UINT32 B = 0; B < IP4_RT_CACHE_BUCKETS; B++) {
    Left += CacheBucket(Private, B).size();
  }
  EXPECT_EQ(Left, 1u) << "only the 172.16/12 result stays cached";
  for (IP4_RT_CACHE_ENTRY *E : Held) {
    // Exactly one reference left means that the purge gave up the cache's share and did not free
    // the record under its holder.
    EXPECT_EQ(E->RefCnt, 1);
    Ip4RtCacheEntryRelease(E);
  }
}

// A result cached through Next names a route that is later deleted there (and freed); a new
// route of the instance table, likely at the freed record's address, must not pass for it.
TEST_F(RouteTableTest, AResultFromADeletedRouteNeverMatchesANewerRoute) {
  ASSERT_EQ(Ip4RtAdd(Default, Ip("10.0.0.0"), Mask(8), Ip("10.0.0.1")), EFI_SUCCESS);
  // The route is found in Default through the chain, but the result is cached in Private, the
  // table the lookup was made on.
  IP4_RT_CACHE_ENTRY *Stale = Ip4RtLookup(Private, Ip("10.1.1.1"), Ip("10.0.0.5"));
  ASSERT_NE(Stale, nullptr);
  Ip4RtCacheEntryRelease(Stale);
  // Deleting from the default table purges only its own cache: the instance keeps its result.
  ASSERT_EQ(Ip4RtDelete(Default, Ip("10.0.0.0"), Mask(8), Ip("10.0.0.1")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtAdd(Private, Ip("192.168.0.0"), Mask(16), 0), EFI_SUCCESS);
  // Deleting it runs the purge over Private's cache, where the older result sits. If results were
  // matched by the address of the route record alone, a reused address would make that result look
  // like this route's.
  ASSERT_EQ(Ip4RtDelete(Private, Ip("192.168.0.0"), Mask(16), 0), EFI_SUCCESS);
  IP4_RT_CACHE_ENTRY *Kept = Ip4RtCacheFind(Private, Ip("10.1.1.1"), Ip("10.0.0.5"));
  EXPECT_NE(Kept, nullptr) << "deleting the newer route took a result that was not its own";
  if (Kept != nullptr) {
    // The result still carries the next hop of the route it was made from, although that route is
    // gone.
    EXPECT_EQ(Kept->NextHop, Ip("10.0.0.1"));
    Ip4RtCacheEntryRelease(Kept);
  }
}

// The per-bucket counts follow purges, so a bucket emptied by a delete holds 63 entries again
// before anything is pushed out; and the record of an entry a holder still has is never reused.
TEST_F(RouteTableTest, APurgedBucketFillsToItsCapAgainAndHeldEntriesAreNotReused) {
  ASSERT_EQ(Ip4RtAdd(Private, Ip("10.0.0.0"), Mask(8), 0), EFI_SUCCESS);
  const UINT32 Bucket = SameBucketDestination(0) % 31;
  for (unsigned K = 0; K < 63; K++) {
    // Released straight away, so these 63 entries have no holder and go entirely when the route is
    // deleted.
    Ip4RtCacheEntryRelease(Ip4RtLookup(Private, SameBucketDestination(K), 0));
  }
  ASSERT_EQ(Ip4RtDelete(Private, Ip("10.0.0.0"), Mask(8), 0), EFI_SUCCESS);
  ASSERT_TRUE(CacheBucket(Private, Bucket).empty());
  // The route is needed again, as a destination without a route is not cached and the bucket would
  // stay empty.
  ASSERT_EQ(Ip4RtAdd(Private, Ip("10.0.0.0"), Mask(8), 0), EFI_SUCCESS);
  IP4_RT_CACHE_ENTRY *First = Ip4RtLookup(Private, SameBucketDestination(100), 0);
  ASSERT_NE(First, nullptr);  // held from here on, while it becomes the oldest
  // K from 101 to 162 adds 62 entries, which with the held one makes 63. Had the purge left the
  // old count standing, evictions would start during this loop and the size below would fall
  // short.
  for (unsigned K = 101; K < 163; K++) {
    Ip4RtCacheEntryRelease(Ip4RtLookup(Private, SameBucketDestination(K), 0));
  }
  EXPECT_EQ(CacheBucket(Private, Bucket).size(), 63u);
  // The held entry was not looked up again, so it has moved down to the tail and is next to go.
  EXPECT_EQ(CacheBucket(Private, Bucket).back().first, SameBucketDestination(100));

  // The 64th entry evicts the held one. A record without a holder could serve again for the new
  // entry, but this one must not, or First would change under the test.
  IP4_RT_CACHE_ENTRY *New = Ip4RtLookup(Private, SameBucketDestination(163), 0);
  ASSERT_NE(New, nullptr);
  EXPECT_NE(New, First) << "the held entry keeps its record";
  EXPECT_EQ(First->Destination, SameBucketDestination(100));
  EXPECT_EQ(First->RefCnt, 1) << "pushed out of the cache, held by its holder alone";
  EXPECT_EQ(CacheBucket(Private, Bucket).size(), 63u);
  Ip4RtCacheEntryRelease(New);
  // The last reference to the evicted entry; without this release the leak check would find it.
  Ip4RtCacheEntryRelease(First);
}

TEST_F(RouteTableTest, ReleasingATableFreesRoutesAndCacheButNotItsNext) {
  ASSERT_EQ(Ip4RtAdd(Default, Ip("0.0.0.0"), 0, Ip("10.0.0.1")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtAdd(Private, Ip("10.0.0.0"), Mask(8), 0), EFI_SUCCESS);
  // Matches the default route in the chained table, while the next lookup matches the table's own
  // route. Both results lie in Private's cache and have to go with it.
  Ip4RtCacheEntryRelease(Ip4RtLookup(Private, Ip("8.8.8.8"), 0));
  Ip4RtCacheEntryRelease(Ip4RtLookup(Private, Ip("10.8.8.8"), 0));
  EXPECT_EQ(Default->RefCnt, 2);
  // Gives back the chain's reference first, while Private can still be read; Default drops from 2
  // to 1 and stays alive.
  Ip4RtTableRelease(Private->Next);
  Ip4RtTableRelease(Private);
  // Tells the teardown that both this table and the chain's reference are already given back.
  Private = nullptr;
  EXPECT_EQ(Default->RefCnt, 1);
  // Default must still route by itself: its route was used for a result in the released cache but
  // belongs to Default.
  IP4_RT_CACHE_ENTRY *Entry = Ip4RtLookup(Default, Ip("8.8.8.8"), 0);
  ASSERT_NE(Entry, nullptr);
  EXPECT_EQ(Entry->NextHop, Ip("10.0.0.1"));
  Ip4RtCacheEntryRelease(Entry);
}

// Adds a bare protocol instance around the fixture's tables, set up with no more than the
// signature and the table pointer that the export tests give it.
class RouteExportTest : public RouteTableTest {
 protected:
  void SetUp() override {
    RouteTableTest::SetUp();
    // Clearing it makes the snapshot pointer null and its count 0, so the first export finds no
    // earlier array to replace.
    Instance = {};
    Instance.Signature = IP4_PROTOCOL_SIGNATURE;
    Instance.PrivateRoutes = Private;
  }
  void BeforeLeakCheck() override {
    // The exported array hangs off the instance, not off a table, so releasing the tables would
    // not free it.
    FreePool(Instance.RouteSnapshot);
    RouteTableTest::BeforeLeakCheck();
  }
  std::vector<std::string> Exported() {
    std::vector<std::string> Rows;
    for (UINT32 I = 0; I < Instance.RouteSnapshotCount; I++) {
      // The addresses are turned into text from the bytes of the exported row, so a row left in
      // host byte order would read backwards.
      const EFI_IP4_ROUTE_TABLE &R = Instance.RouteSnapshot[I];
      Rows.push_back(IpText(R.SubnetAddress) + "/" + IpText(R.SubnetMask) + " via " +
                     IpText(R.GatewayAddress));
    }
    return Rows;
  }
  IP4_PROTOCOL_INSTANCE Instance;
};

// Having no routes is a success with a null array and a zero count, not an error.
TEST_F(RouteExportTest, NoRoutesGiveNoArray) {
  EXPECT_EQ(Ip4RtExportTable(&Instance), EFI_SUCCESS);
  EXPECT_EQ(Instance.RouteSnapshot, nullptr);
  EXPECT_EQ(Instance.RouteSnapshotCount, 0u);
}

TEST_F(RouteExportTest, RoutesComeInLookupOrderMaskedAndInNetworkOrder) {
  ASSERT_EQ(Ip4RtAdd(Default, Ip("0.0.0.0"), 0, Ip("192.168.1.1")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtAdd(Default, Ip("192.168.1.0"), Mask(24), 0), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtAdd(Private, Ip("10.1.2.3"), Mask(16), Ip("192.168.1.2")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtAdd(Private, Ip("192.168.7.0"), Mask(24), Ip("192.168.1.3")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtAdd(Private, Ip("192.168.8.0"), Mask(24), Ip("192.168.1.4")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtExportTable(&Instance), EFI_SUCCESS);
  EXPECT_EQ(Exported(), (std::vector<std::string>{
                            "192.168.8.0/255.255.255.0 via 192.168.1.4",
                            "192.168.7.0/255.255.255.0 via 192.168.1.3",
                            "192.168.1.0/255.255.255.0 via 0.0.0.0",
                            "10.1.0.0/255.255.0.0 via 192.168.1.2",
                            "0.0.0.0/0.0.0.0 via 192.168.1.1",
                        }));
  // A second export replaces the first array (the leak check sees the old one freed).
  ASSERT_EQ(Ip4RtDelete(Private, Ip("192.168.7.0"), Mask(24), Ip("192.168.1.3")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtExportTable(&Instance), EFI_SUCCESS);
  // Five routes less the deleted one; the count must follow the new array and not add to the old.
  EXPECT_EQ(Instance.RouteSnapshotCount, 4u);
}

TEST_F(RouteExportTest, WithoutNextOnlyTheInstanceTableIsExported) {
  ASSERT_EQ(Ip4RtAdd(Default, Ip("0.0.0.0"), 0, Ip("192.168.1.1")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtAdd(Private, Ip("10.0.0.0"), Mask(8), 0), EFI_SUCCESS);
  // The link is cut by hand, so the reference it stood for is released on the next line; the
  // teardown could no longer reach it through Next.
  Private->Next = nullptr;
  Ip4RtTableRelease(Default);
  ASSERT_EQ(Ip4RtExportTable(&Instance), EFI_SUCCESS);
  EXPECT_EQ(Exported(), (std::vector<std::string>{"10.0.0.0/255.0.0.0 via 0.0.0.0"}));
  // Both tables are released here and their members cleared, because the fixture's teardown
  // expects an intact chain.
  Ip4RtTableRelease(Private);
  Private = nullptr;
  Ip4RtTableRelease(Default);
  Default = nullptr;
}

// ---- Allocation failures: nothing half made, nothing cached on failure, nothing leaked.

TEST(RouteSweepTest, LookupAddAndExportUnderEveryAllocationFailure) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) { UseModel(Model); };
  // Returns true if every step got what it needed and false if an allocation failure cut something
  // short. The expectations inside hold in either case, so partial results are checked as strictly
  // as full ones.
  Sweep.Scenario = [](FirmwareModel &) {
    bool Complete = true;
    IP4_RT_TABLE *Default = Ip4RtTableCreate();
    IP4_RT_TABLE *Private = Ip4RtTableCreate();
    if (Default == nullptr || Private == nullptr) {
      // One table may exist without the other; it is released here so that a failed start leaks
      // nothing.
      if (Default != nullptr)
        Ip4RtTableRelease(Default);
      if (Private != nullptr)
        Ip4RtTableRelease(Private);
      return false;
    }
    Private->Next = Default;
    Default->RefCnt++;
    const struct {
      IP4_RT_TABLE *Table;
      const char *Subnet;
      unsigned Prefix;
      const char *Gateway;
    } Routes[] = {{Default, "0.0.0.0", 0, "10.0.0.1"},
                  {Default, "10.0.0.0", 8, "0.0.0.0"},
                  {Private, "10.1.0.0", 16, "10.0.0.2"}};
    // Counts the adds that succeeded, since under a failure the later checks must expect just
    // those routes.
    UINT32 Added = 0;
    for (const auto &R : Routes) {
      EFI_STATUS Status = Ip4RtAdd(R.Table, Ip(R.Subnet), Mask(R.Prefix), Ip(R.Gateway));
      if (Status == EFI_SUCCESS) {
        Added++;
      } else {
        EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
        // The scenario goes on after a failed add, so lookups and the export also run on a partly
        // filled pair of tables.
        Complete = false;
      }
    }
    // A failed add must leave the table's count as it was, so the two counts together match the
    // adds that succeeded.
    EXPECT_EQ(Default->EntryCount + Private->EntryCount, Added);
    for (UINT32 K = 0; K < 5; K++) {
      // With all routes in place the first destination uses the /16 in Private and the other four
      // the direct /8 in Default, so results from both tables are made under failure.
      UINT32 Destination = Ip("10.1.0.1") + K * 0x10000;  // 10.1, 10.2, ... one per /16
      IP4_RT_CACHE_ENTRY *Entry = Ip4RtLookup(Private, Destination, Ip("10.0.0.5"));
      if (Entry == nullptr) {
        // Either no route survived the adds or the entry could not be made: nothing cached.
        EXPECT_EQ(Ip4RtCacheFind(Private, Destination, Ip("10.0.0.5")), nullptr);
        Complete = false;
        continue;
      }
      // Each destination is looked up once, so the entry is new: one reference for the cache and
      // one for this caller.
      EXPECT_EQ(Entry->RefCnt, 2);
      Ip4RtCacheEntryRelease(Entry);
    }
    IP4_PROTOCOL_INSTANCE Instance = {};
    Instance.PrivateRoutes = Private;
    EFI_STATUS Status = Ip4RtExportTable(&Instance);
    if (Status == EFI_SUCCESS) {
      // Holds for a partial set too: the export covers both tables and must list each route that
      // was really added.
      EXPECT_EQ(Instance.RouteSnapshotCount, Added);
    } else {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
      // A failed export must not leave a pointer or a count that a caller could take for a usable
      // array.
      EXPECT_EQ(Instance.RouteSnapshot, nullptr);
      EXPECT_EQ(Instance.RouteSnapshotCount, 0u);
      Complete = false;
    }
    FreePool(Instance.RouteSnapshot);
    // Default holds two references, the chain's and the one from its creation. The first is given
    // back here while Private is still readable, the second after Private is gone.
    Ip4RtTableRelease(Private->Next);
    Ip4RtTableRelease(Private);
    Ip4RtTableRelease(Default);
    return Complete;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // Guards against a sweep that passes because it made no allocation fail at all.
  EXPECT_GT(Result.FailurePointsTried, 0u);
  RecordProperty("FailurePointsTried", std::to_string(Result.FailurePointsTried));
}

}  // namespace
