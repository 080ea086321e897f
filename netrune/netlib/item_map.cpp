// The item map (item_map.h) apart from its inline adding and taking: entries are allocated one
// by one from the pool in batches and kept on Recycled after removal, so that a busy token map
// stops allocating once it has grown. Relies on common/lib/list.h, common/lib/pool.h and
// common/debug.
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

NET_ITEM_MAP_ENTRY *NetItemMapNewEntry(NET_ITEM_MAP *Map) {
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
  LIST_ENTRY *Link = Map->Recycled.ForwardLink;
  RemoveEntryList(Link);
  return BASE_CR(Link, NET_ITEM_MAP_ENTRY, Link);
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

VOID *NetItemMapTakeFromEmpty(NET_ITEM_MAP *Map, VOID **Value OPTIONAL) {
  ASSERT(!IsListEmpty(&Map->Used));
  if (Value != nullptr) {
    *Value = nullptr;
  }
  return nullptr;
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
