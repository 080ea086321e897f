// The item map (item_map.h). Entries are allocated one by one from the pool in batches and kept
// on Recycled after removal, so that a busy token map stops allocating once it has grown.
// Relies on common/lib/list.h, common/lib/pool.h and common/debug.
#include "netrune/netlib/item_map.h"

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/pool.h"

VOID NetItemMapInit(NET_ITEM_MAP *Map) {
  ASSERT(Map != nullptr);

  InitializeListHead(&Map->Used);
  InitializeListHead(&Map->Recycled);
  Map->Count = 0;
  Map->WalkNext = nullptr;
}

static VOID NetItemMapFreeAll(LIST_ENTRY *List) {
  while (!IsListEmpty(List)) {
    LIST_ENTRY *Link = List->ForwardLink;
    RemoveEntryList(Link);
    FreePool(BASE_CR(Link, NET_ITEM_MAP_ENTRY, Link));
  }
}

VOID NetItemMapClean(NET_ITEM_MAP *Map) {
  ASSERT(Map != nullptr);

  NetItemMapFreeAll(&Map->Used);
  Map->Count = 0;
  // A walk in progress ends at its next step.
  if (Map->WalkNext != nullptr) {
    Map->WalkNext = &Map->Used;
  }
  NetItemMapFreeAll(&Map->Recycled);
}

BOOLEAN NetItemMapIsEmpty(const NET_ITEM_MAP *Map) {
  ASSERT(Map != nullptr);
  return Map->Count == 0;
}

// A free entry, allocating a batch when none is left; nullptr when not even one can be had.
static NET_ITEM_MAP_ENTRY *NetItemMapFreeEntry(NET_ITEM_MAP *Map) {
  if (IsListEmpty(&Map->Recycled)) {
    for (UINTN I = 0; I < NET_ITEM_MAP_BATCH; I++) {
      NET_ITEM_MAP_ENTRY *Item = (NET_ITEM_MAP_ENTRY *)AllocatePool(sizeof(NET_ITEM_MAP_ENTRY));
      if (Item == nullptr) {
        break;
      }
      InsertHeadList(&Map->Recycled, &Item->Link);
    }
    if (IsListEmpty(&Map->Recycled)) {
      return nullptr;
    }
  }
  LIST_ENTRY *Link = Map->Recycled.ForwardLink;
  RemoveEntryList(Link);
  return BASE_CR(Link, NET_ITEM_MAP_ENTRY, Link);
}

EFI_STATUS NetItemMapAdd(NET_ITEM_MAP *Map, VOID *Key, VOID *Value) {
  ASSERT(Map != nullptr);

  NET_ITEM_MAP_ENTRY *Item = NetItemMapFreeEntry(Map);
  if (Item == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Item->Key = Key;
  Item->Value = Value;
  InsertTailList(&Map->Used, &Item->Link);
  Map->Count++;
  return EFI_SUCCESS;
}

BOOLEAN NetItemInMap(const NET_ITEM_MAP *Map, const NET_ITEM_MAP_ENTRY *Item) {
  ASSERT(Map != nullptr && Item != nullptr);

  for (const LIST_ENTRY *Link = Map->Used.ForwardLink; Link != &Map->Used;
       Link = Link->ForwardLink) {
    if (Link == &Item->Link) {
      return TRUE;
    }
  }
  return FALSE;
}

NET_ITEM_MAP_ENTRY *NetItemMapFind(const NET_ITEM_MAP *Map, const VOID *Key) {
  ASSERT(Map != nullptr);

  for (LIST_ENTRY *Link = Map->Used.ForwardLink; Link != &Map->Used; Link = Link->ForwardLink) {
    NET_ITEM_MAP_ENTRY *Item = BASE_CR(Link, NET_ITEM_MAP_ENTRY, Link);
    if (Item->Key == Key) {
      return Item;
    }
  }
  return nullptr;
}

// Moves Item, which is on Used, to Recycled and returns its key (and value).
static inline VOID *NetItemMapUnlink(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item,
                                     VOID **Value OPTIONAL) {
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

VOID *NetItemMapRemove(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID **Value OPTIONAL) {
  ASSERT(Map != nullptr && Item != nullptr);
  // Unlinking an entry that is not on Used would corrupt whatever list it is on (or none).
  BOOLEAN InMap = NetItemInMap(Map, Item);
  ASSERT(InMap);
  if (!InMap) {
    if (Value != nullptr) {
      *Value = nullptr;
    }
    return nullptr;
  }
  return NetItemMapUnlink(Map, Item, Value);
}

VOID *NetItemMapTakeFirst(NET_ITEM_MAP *Map, VOID **Value OPTIONAL) {
  ASSERT(Map != nullptr);
  ASSERT(!IsListEmpty(&Map->Used));

  if (IsListEmpty(&Map->Used)) {
    if (Value != nullptr) {
      *Value = nullptr;
    }
    return nullptr;
  }
  // The first entry of Used is in the map: no walk to find it there.
  return NetItemMapUnlink(Map, BASE_CR(Map->Used.ForwardLink, NET_ITEM_MAP_ENTRY, Link), Value);
}

EFI_STATUS NetItemMapForEach(NET_ITEM_MAP *Map, NET_ITEM_MAP_CALLBACK Callback, VOID *Context) {
  ASSERT(Map != nullptr && Callback != nullptr);

  // The successor is kept in the map, where a removal of it during the callback moves it on. A
  // walk inside a callback's walk puts the outer one's place back when it ends.
  LIST_ENTRY *Outer = Map->WalkNext;
  EFI_STATUS Status = EFI_SUCCESS;
  for (LIST_ENTRY *Link = Map->Used.ForwardLink; Link != &Map->Used; Link = Map->WalkNext) {
    Map->WalkNext = Link->ForwardLink;
    Status = Callback(Map, BASE_CR(Link, NET_ITEM_MAP_ENTRY, Link), Context);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  Map->WalkNext = Outer;
  return Status;
}
