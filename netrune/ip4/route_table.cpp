// Route tables: creation and release, adding and deleting routes (deleting purges the table's
// cache of results from that route), chained longest-prefix lookup with its result cache.
// Relies on route_table.h, netlib's NetPrefixLength and the pool.
#include "netrune/ip4/route_table.h"

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/pool.h"
#include "netrune/netlib/address.h"

// Lookups run for every datagram: the condition is tested inline and only a failing one goes on
// to the assertion report (whose enable check is a call).
#define IP4_RT_ASSERT(Expr)                            \
  do {                                                 \
    if (!(Expr) && AssertionsEnabled()) {              \
      ReportAssertion(__FILE_NAME__, __LINE__, #Expr); \
    }                                                  \
  } while (0)

namespace {

// The Id of the last route made; 64-bit, so it never wraps round to one still cached.
UINTN mLastRouteId = 0;

UINT32 CacheBucketOf(UINT32 Destination, UINT32 Source) {
  return (Destination ^ Source) % IP4_RT_CACHE_BUCKETS;
}

VOID RouteEntryRelease(IP4_RT_ENTRY *Route) {
  IP4_RT_ASSERT(Route->RefCnt > 0);
  if (--Route->RefCnt == 0) {
    FreePool(Route);
  }
}

// Whether Old counts as the same route as (SubnetAddress, SubnetMask, GatewayAddress) inside
// one bucket.
BOOLEAN SameRoute(const IP4_RT_ENTRY *Old, UINT32 SubnetAddress, UINT32 SubnetMask,
                  UINT32 GatewayAddress) {
  return ((SubnetAddress ^ Old->SubnetAddress) & SubnetMask) == 0 &&
         Old->GatewayAddress == GatewayAddress;
}

LIST_ENTRY *BucketOf(IP4_RT_TABLE *RtTable, UINT32 SubnetMask) {
  UINT32 Length = NetPrefixLength(SubnetMask);
  ASSERT(Length < IP4_RT_PREFIX_BUCKETS);
  return &RtTable->Buckets[Length];
}

IP4_RT_ENTRY *FindSameRoute(LIST_ENTRY *Bucket, UINT32 SubnetAddress, UINT32 SubnetMask,
                            UINT32 GatewayAddress) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, Bucket) {
    IP4_RT_ENTRY *Route = BASE_CR(Entry, IP4_RT_ENTRY, Link);
    if (SameRoute(Route, SubnetAddress, SubnetMask, GatewayAddress)) {
      return Route;
    }
  }
  return nullptr;
}

// The first matching route, longest prefix first across the chain, with a temporary reference.
IP4_RT_ENTRY *FindRoute(IP4_RT_TABLE *RtTable, UINT32 Destination) {
  for (INTN Length = IP4_RT_PREFIX_BUCKETS - 1; Length >= 0; Length--) {
    for (IP4_RT_TABLE *Table = RtTable; Table != nullptr; Table = Table->Next) {
      LIST_ENTRY *Entry;
      LIST_FOR_EACH(Entry, &Table->Buckets[Length]) {
        IP4_RT_ENTRY *Route = BASE_CR(Entry, IP4_RT_ENTRY, Link);
        if (((Destination ^ Route->SubnetAddress) & Route->SubnetMask) == 0) {
          Route->RefCnt++;
          return Route;
        }
      }
    }
  }
  return nullptr;
}

// The cache entry of the pair in its bucket, or nullptr; no reference is taken.
IP4_RT_CACHE_ENTRY *ProbeCache(IP4_RT_TABLE *RtTable, UINT32 Destination, UINT32 Source) {
  LIST_ENTRY *Bucket = &RtTable->Cache.CacheBuckets[CacheBucketOf(Destination, Source)];
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, Bucket) {
    IP4_RT_CACHE_ENTRY *Cached = BASE_CR(Entry, IP4_RT_CACHE_ENTRY, Link);
    if (Cached->Destination == Destination && Cached->Source == Source) {
      return Cached;
    }
  }
  return nullptr;
}

// Releases the entries of bucket Index after the first IP4_RT_CACHE_MAX_ENTRIES. The bucket's
// count says whether there are any, and they are at its tail, so no walk is needed: a bucket
// grows by one entry at a time, so at most one is ever over.
VOID TrimCacheBucket(IP4_RT_CACHE *Cache, UINT32 Index) {
  LIST_ENTRY *Bucket = &Cache->CacheBuckets[Index];
  while (Cache->CacheCounts[Index] > IP4_RT_CACHE_MAX_ENTRIES) {
    LIST_ENTRY *Oldest = Bucket->BackLink;
    RemoveEntryList(Oldest);
    Cache->CacheCounts[Index]--;
    Ip4RtCacheEntryRelease(BASE_CR(Oldest, IP4_RT_CACHE_ENTRY, Link));
  }
}

// Releases the cache entries whose Route is RouteId (every one when RouteId is 0; no route has
// Id 0).
VOID PurgeCache(IP4_RT_TABLE *RtTable, UINTN RouteId) {
  for (UINT32 Index = 0; Index < IP4_RT_CACHE_BUCKETS; Index++) {
    LIST_ENTRY *Bucket = &RtTable->Cache.CacheBuckets[Index];
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Entry, Next, Bucket) {
      IP4_RT_CACHE_ENTRY *Cached = BASE_CR(Entry, IP4_RT_CACHE_ENTRY, Link);
      if (RouteId == 0 || Cached->Route == RouteId) {
        RemoveEntryList(Entry);
        RtTable->Cache.CacheCounts[Index]--;
        Ip4RtCacheEntryRelease(Cached);
      }
    }
  }
}

}  // namespace

IP4_RT_TABLE *Ip4RtTableCreate() {
  IP4_RT_TABLE *RtTable = (IP4_RT_TABLE *)AllocatePool(sizeof(IP4_RT_TABLE));
  if (RtTable == nullptr) {
    return nullptr;
  }
  RtTable->RefCnt = 1;
  RtTable->EntryCount = 0;
  for (LIST_ENTRY &Bucket : RtTable->Buckets) {
    InitializeListHead(&Bucket);
  }
  RtTable->Next = nullptr;
  for (UINT32 Index = 0; Index < IP4_RT_CACHE_BUCKETS; Index++) {
    InitializeListHead(&RtTable->Cache.CacheBuckets[Index]);
    RtTable->Cache.CacheCounts[Index] = 0;
  }
  return RtTable;
}

VOID Ip4RtTableRelease(IP4_RT_TABLE *RtTable) {
  ASSERT(RtTable != nullptr && RtTable->RefCnt > 0);
  if (--RtTable->RefCnt > 0) {
    return;
  }
  for (LIST_ENTRY &Bucket : RtTable->Buckets) {
    while (!IsListEmpty(&Bucket)) {
      LIST_ENTRY *Entry = GetFirstNode(&Bucket);
      RemoveEntryList(Entry);
      RouteEntryRelease(BASE_CR(Entry, IP4_RT_ENTRY, Link));
    }
  }
  PurgeCache(RtTable, 0);
  FreePool(RtTable);
}

EFI_STATUS Ip4RtAdd(IP4_RT_TABLE *RtTable, UINT32 SubnetAddress, UINT32 SubnetMask,
                    UINT32 GatewayAddress) {
  IP4_RT_ASSERT(RtTable != nullptr);
  LIST_ENTRY *Bucket = BucketOf(RtTable, SubnetMask);
  if (FindSameRoute(Bucket, SubnetAddress, SubnetMask, GatewayAddress) != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  IP4_RT_ENTRY *Route = (IP4_RT_ENTRY *)AllocatePool(sizeof(IP4_RT_ENTRY));
  if (Route == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Route->RefCnt = 1;
  Route->SubnetAddress = SubnetAddress;
  Route->SubnetMask = SubnetMask;
  Route->GatewayAddress = GatewayAddress;
  Route->Flags = GatewayAddress == 0 ? IP4_RT_DIRECT : 0;
  Route->Id = ++mLastRouteId;
  InsertHeadList(Bucket, &Route->Link);
  RtTable->EntryCount++;
  return EFI_SUCCESS;
}

EFI_STATUS Ip4RtDelete(IP4_RT_TABLE *RtTable, UINT32 SubnetAddress, UINT32 SubnetMask,
                       UINT32 GatewayAddress) {
  IP4_RT_ASSERT(RtTable != nullptr);
  IP4_RT_ENTRY *Route =
      FindSameRoute(BucketOf(RtTable, SubnetMask), SubnetAddress, SubnetMask, GatewayAddress);
  if (Route == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Only this table's cache: instance tables that cached a result through Next keep it.
  PurgeCache(RtTable, Route->Id);
  RemoveEntryList(&Route->Link);
  RouteEntryRelease(Route);
  RtTable->EntryCount--;
  return EFI_SUCCESS;
}

IP4_RT_CACHE_ENTRY *Ip4RtLookup(IP4_RT_TABLE *RtTable, UINT32 Destination, UINT32 Source) {
  IP4_RT_ASSERT(RtTable != nullptr);
  UINT32 Index = CacheBucketOf(Destination, Source);
  LIST_ENTRY *Bucket = &RtTable->Cache.CacheBuckets[Index];
  IP4_RT_CACHE_ENTRY *Cached = ProbeCache(RtTable, Destination, Source);
  if (Cached != nullptr) {
    Cached->RefCnt++;
    RemoveEntryList(&Cached->Link);
    InsertHeadList(Bucket, &Cached->Link);
    return Cached;
  }

  IP4_RT_ENTRY *Route = FindRoute(RtTable, Destination);
  if (Route == nullptr) {
    return nullptr;
  }
  UINT32 NextHop = (Route->Flags & IP4_RT_DIRECT) != 0 ? Destination : Route->GatewayAddress;
  UINTN RouteId = Route->Id;
  RouteEntryRelease(Route);

  // A full bucket would push its oldest entry out right after the insertion; when only the cache
  // holds that entry, its record becomes the new one instead of going back to the pool while
  // another is taken from it.
  IP4_RT_CACHE *Cache = &RtTable->Cache;
  if (Cache->CacheCounts[Index] >= IP4_RT_CACHE_MAX_ENTRIES) {
    IP4_RT_CACHE_ENTRY *Oldest = BASE_CR(Bucket->BackLink, IP4_RT_CACHE_ENTRY, Link);
    if (Oldest->RefCnt == 1) {
      RemoveEntryList(&Oldest->Link);
      Cache->CacheCounts[Index]--;
      Cached = Oldest;
    }
  }
  if (Cached == nullptr) {
    Cached = (IP4_RT_CACHE_ENTRY *)AllocatePool(sizeof(IP4_RT_CACHE_ENTRY));
    if (Cached == nullptr) {
      return nullptr;
    }
  }
  Cached->RefCnt = 2;  // the cache's and the caller's
  Cached->Destination = Destination;
  Cached->Source = Source;
  Cached->NextHop = NextHop;
  Cached->Route = RouteId;
  InsertHeadList(Bucket, &Cached->Link);
  Cache->CacheCounts[Index]++;
  TrimCacheBucket(Cache, Index);
  return Cached;
}

IP4_RT_CACHE_ENTRY *Ip4RtCacheFind(IP4_RT_TABLE *RtTable, UINT32 Destination, UINT32 Source) {
  IP4_RT_ASSERT(RtTable != nullptr);
  IP4_RT_CACHE_ENTRY *Cached = ProbeCache(RtTable, Destination, Source);
  if (Cached != nullptr) {
    Cached->RefCnt++;
  }
  return Cached;
}

VOID Ip4RtCacheEntryRelease(IP4_RT_CACHE_ENTRY *Entry) {
  IP4_RT_ASSERT(Entry != nullptr && Entry->RefCnt > 0);
  if (--Entry->RefCnt == 0) {
    FreePool(Entry);
  }
}
