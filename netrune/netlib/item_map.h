// NET_ITEM_MAP: a small key/value map in insertion order (transmit and receive token maps of
// the IPv4 instances, the configuration's event watchers). Keys are compared by identity and
// the map owns neither keys nor values. Relies on common/lib/list.h and the pool.
#pragma once

#include "common/lib/list.h"
#include "uefi/base.h"

// Free entries are allocated in batches of this many when none is left to reuse.
#define NET_ITEM_MAP_BATCH 64

struct NET_ITEM_MAP_ENTRY {
  LIST_ENTRY Link;
  VOID *Key;
  VOID *Value;
};
static_assert(sizeof(NET_ITEM_MAP_ENTRY) == 32, "NET_ITEM_MAP_ENTRY is 32 bytes");

struct NET_ITEM_MAP {
  LIST_ENTRY Used;      // entries in use, in insertion order
  LIST_ENTRY Recycled;  // free entries kept for reuse
  UINTN Count;          // entries on Used
  // The entry NetItemMapForEach visits next, or none outside a walk. A callback may remove
  // entries other than its own (a token's completion can complete others): the removal moves
  // this on, so that the walk never follows a link into Recycled.
  LIST_ENTRY *WalkNext;
};

// Called for each entry by NetItemMapForEach; may remove the entry it is given. An error stops
// the walk and is returned.
typedef EFI_STATUS(EFIAPI *NET_ITEM_MAP_CALLBACK)(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item,
                                                  VOID *Context);

VOID NetItemMapInit(NET_ITEM_MAP *Map);

// Frees every entry, used or recycled; the map is empty afterwards and may be used again.
VOID NetItemMapClean(NET_ITEM_MAP *Map);

BOOLEAN NetItemMapIsEmpty(const NET_ITEM_MAP *Map);

// Appends (Key, Value); EFI_OUT_OF_RESOURCES when no entry can be had.
EFI_STATUS NetItemMapAdd(NET_ITEM_MAP *Map, VOID *Key, VOID *Value);

// Whether Item is one of the entries in use.
BOOLEAN NetItemInMap(const NET_ITEM_MAP *Map, const NET_ITEM_MAP_ENTRY *Item);

// The first entry in use whose key is Key; nullptr if there is none.
NET_ITEM_MAP_ENTRY *NetItemMapFind(const NET_ITEM_MAP *Map, const VOID *Key);

// Takes Item (which must be in use) out of the map for reuse; returns its key and hands out its
// value. The entry's memory is kept until NetItemMapClean.
VOID *NetItemMapRemove(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID **Value OPTIONAL);

// The same for the first entry; the map must not be empty.
VOID *NetItemMapTakeFirst(NET_ITEM_MAP *Map, VOID **Value OPTIONAL);

// Calls Callback for each entry from the first; stops at and returns the first error. The
// callback may remove any entries, its own included; entries it adds at the end are visited.
EFI_STATUS NetItemMapForEach(NET_ITEM_MAP *Map, NET_ITEM_MAP_CALLBACK Callback, VOID *Context);
