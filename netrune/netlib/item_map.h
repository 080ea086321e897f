// NET_ITEM_MAP: a small key/value map in insertion order (transmit and receive token maps of
// the IPv4 instances, the configuration's event watchers). Keys are compared by identity and
// the map owns neither keys nor values. Relies on common/lib/list.h, the pool and common/debug.
#pragma once

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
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

// Inline, as are adding and taking the first entry: a receive token goes in and out of its
// map once per datagram.
inline BOOLEAN NetItemMapIsEmpty(const NET_ITEM_MAP *Map) {
  ASSERT(Map != nullptr);
  return Map->Count == 0;
}

// A free entry, taken off Recycled, which is empty: allocates a batch. nullptr when not even one
// entry can be had.
NET_ITEM_MAP_ENTRY *NetItemMapNewEntry(NET_ITEM_MAP *Map);

// Appends (Key, Value); EFI_OUT_OF_RESOURCES when no entry can be had.
inline EFI_STATUS NetItemMapAdd(NET_ITEM_MAP *Map, VOID *Key, VOID *Value) {
  ASSERT(Map != nullptr);
  NET_ITEM_MAP_ENTRY *Item;
  LIST_ENTRY *Free = Map->Recycled.ForwardLink;
  if (Free != &Map->Recycled) {
    RemoveEntryList(Free);
    Item = BASE_CR(Free, NET_ITEM_MAP_ENTRY, Link);
  } else {
    Item = NetItemMapNewEntry(Map);
    if (Item == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Item->Key = Key;
  Item->Value = Value;
  InsertTailList(&Map->Used, &Item->Link);
  Map->Count++;
  return EFI_SUCCESS;
}

// Whether Item is one of the entries in use.
BOOLEAN NetItemInMap(const NET_ITEM_MAP *Map, const NET_ITEM_MAP_ENTRY *Item);

// The first entry in use whose key is Key; nullptr if there is none.
NET_ITEM_MAP_ENTRY *NetItemMapFind(const NET_ITEM_MAP *Map, const VOID *Key);

// Takes Item (which must be in use) out of the map for reuse; returns its key and hands out its
// value. The entry's memory is kept until NetItemMapClean.
VOID *NetItemMapRemove(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID **Value OPTIONAL);

// Moves Item, which is on Used, to Recycled and returns its key (and value).
inline VOID *NetItemMapUnlink(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID **Value OPTIONAL) {
  if (Map->WalkNext == &Item->Link) {
    Map->WalkNext = Item->Link.ForwardLink;
  }
  RemoveEntryList(&Item->Link);
  Map->Count--;
  InsertHeadList(&Map->Recycled, &Item->Link);
  if (Value != nullptr) {
    *Value = Item->Value;
  }
  return Item->Key;
}

// NetItemMapTakeFirst on an empty map: the caller's fault is reported; nullptr (and value).
VOID *NetItemMapTakeFromEmpty(NET_ITEM_MAP *Map, VOID **Value OPTIONAL);

// The same for the first entry; the map must not be empty (an empty one gives nullptr).
inline VOID *NetItemMapTakeFirst(NET_ITEM_MAP *Map, VOID **Value OPTIONAL) {
  ASSERT(Map != nullptr);
  LIST_ENTRY *First = Map->Used.ForwardLink;
  if (First == &Map->Used) {
    return NetItemMapTakeFromEmpty(Map, Value);
  }
  // The first entry of Used is in the map: no walk to find it there.
  return NetItemMapUnlink(Map, BASE_CR(First, NET_ITEM_MAP_ENTRY, Link), Value);
}

// Calls Callback for each entry from the first; stops at and returns the first error. The
// callback may remove any entries, its own included; entries it adds at the end are visited.
EFI_STATUS NetItemMapForEach(NET_ITEM_MAP *Map, NET_ITEM_MAP_CALLBACK Callback, VOID *Context);
