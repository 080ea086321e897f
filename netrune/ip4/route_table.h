// Route tables and their lookup caches: per-service default tables and per-instance tables
// chained to them, longest-prefix lookup across the chain, and a 31-bucket cache of results
// with move-to-front and at most 63 entries per bucket. Addresses are host order. Relies on
// common/lib (lists, pool) and netlib's prefix helpers.
#pragma once

#include "common/lib/list.h"
#include "uefi/base.h"

struct IP4_PROTOCOL_INSTANCE;

#define IP4_RT_PREFIX_BUCKETS 33  // one per prefix length 0..32
#define IP4_RT_CACHE_BUCKETS 31
#define IP4_RT_CACHE_MAX_ENTRIES 63  // per cache bucket

#define IP4_RT_DIRECT 0x00000001u  // the subnet is reachable without a gateway

// One route.
struct IP4_RT_ENTRY {
  LIST_ENTRY Link;        // in its prefix-length bucket
  INTN RefCnt;            // 1 while in a table; lookups take a temporary reference
  UINT32 SubnetAddress;   // as the caller gave it (not masked; matching applies the mask)
  UINT32 SubnetMask;      // a run of leading ones
  UINT32 GatewayAddress;  // 0: directly reachable
  UINT32 Flags;           // IP4_RT_DIRECT
  // Names the route in cache entries. Never reused (unlike the record's address, which a later
  // route may get once this one is freed), so a result cached from a route that is gone never
  // passes for one of a newer route.
  UINTN Id;
};

// One cached lookup result.
struct IP4_RT_CACHE_ENTRY {
  LIST_ENTRY Link;  // in its cache bucket
  INTN RefCnt;      // 1 for the cache plus one per holder
  UINT32 Destination;
  UINT32 Source;
  UINT32 NextHop;
  UINTN Route;  // Id of the IP4_RT_ENTRY it came from; compared, never followed
};

struct IP4_RT_CACHE {
  LIST_ENTRY CacheBuckets[IP4_RT_CACHE_BUCKETS];  // most recently used first
  UINT32 CacheCounts[IP4_RT_CACHE_BUCKETS];       // entries in each bucket
};

// A set of routes. Next is at most one table deep (an instance table chains to its service's
// default table). Every cache entry was made by a lookup in this table, though its Route may
// name a route of Next.
struct IP4_RT_TABLE {
  INTN RefCnt;        // 1 at creation; +1 for each instance table chained to it
  UINT32 EntryCount;  // routes in Buckets
  LIST_ENTRY Buckets[IP4_RT_PREFIX_BUCKETS];  // bucket n: prefix length n, newest first
  IP4_RT_TABLE *Next;                         // consulted after this one, or none
  IP4_RT_CACHE Cache;
};

// A new empty table (RefCnt 1), or nullptr when memory runs out.
IP4_RT_TABLE *Ip4RtTableCreate();

// Drops one reference; the last frees every route, every cache entry and the table. Next is
// not released here: whoever chained it releases it.
VOID Ip4RtTableRelease(IP4_RT_TABLE *RtTable);

// EFI_SUCCESS, EFI_ACCESS_DENIED when the same route is present, EFI_OUT_OF_RESOURCES. Does not
// touch the cache: cached destinations keep their next hop until their entries go.
EFI_STATUS Ip4RtAdd(IP4_RT_TABLE *RtTable, UINT32 SubnetAddress, UINT32 SubnetMask,
                    UINT32 GatewayAddress);

// Removes the first same route and this table's cache entries that came from it;
// EFI_NOT_FOUND when there is none.
EFI_STATUS Ip4RtDelete(IP4_RT_TABLE *RtTable, UINT32 SubnetAddress, UINT32 SubnetMask,
                       UINT32 GatewayAddress);

// The cache entry for (Destination, Source), found in the cache or made by a route search along
// the chain; the caller owns one reference (Ip4RtCacheEntryRelease). nullptr when no route
// matches or memory runs out; nothing is cached then.
IP4_RT_CACHE_ENTRY *Ip4RtLookup(IP4_RT_TABLE *RtTable, UINT32 Destination, UINT32 Source);

// The cache entry for exactly that pair, with a reference for the caller, or nullptr. No route
// search and no reordering.
IP4_RT_CACHE_ENTRY *Ip4RtCacheFind(IP4_RT_TABLE *RtTable, UINT32 Destination, UINT32 Source);

VOID Ip4RtCacheEntryRelease(IP4_RT_CACHE_ENTRY *Entry);

// Rebuilds the instance's RouteSnapshot (network order, lookup order: prefix 32 down to 0, the
// instance table before its Next); EFI_SUCCESS or EFI_OUT_OF_RESOURCES (the old array is gone
// either way, and the count is 0 on failure).
EFI_STATUS Ip4RtExportTable(IP4_PROTOCOL_INSTANCE *Instance);
