// List helpers of the network code (net_list.h). Relies on common/lib/list.h and the debug
// predicates of common/debug.
#include "netrune/netlib/net_list.h"

#include "common/debug/debug.h"

LIST_ENTRY *NetListTakeFirst(LIST_ENTRY *Head) {
  ASSERT(Head != nullptr);

  if (IsListEmpty(Head)) {
    return nullptr;
  }
  LIST_ENTRY *First = Head->ForwardLink;
  RemoveEntryList(First);
  // A taken entry that is walked or unlinked again by mistake then fails at once.
  if (DebugOnlyCodeEnabled()) {
    First->ForwardLink = nullptr;
    First->BackLink = nullptr;
  }
  return First;
}

VOID NetListInsertAhead(LIST_ENTRY *Entry, LIST_ENTRY *NewEntry) {
  ASSERT(Entry != nullptr && NewEntry != nullptr);

  NewEntry->ForwardLink = Entry;
  NewEntry->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = NewEntry;
  Entry->BackLink = NewEntry;
}

// Compares addresses only: Entry may already have been freed by the callback.
static BOOLEAN NetListHolds(const LIST_ENTRY *List, const LIST_ENTRY *Entry) {
  for (const LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    if (Link == Entry) {
      return TRUE;
    }
  }
  return FALSE;
}

static UINTN NetListLength(const LIST_ENTRY *List) {
  UINTN Length = 0;
  for (const LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    Length++;
  }
  return Length;
}

EFI_STATUS NetListDrain(LIST_ENTRY *List, NET_LIST_DESTROY_CALLBACK Callback, VOID *Context,
                        UINTN *ListLength OPTIONAL) {
  if (List == nullptr || Callback == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // A callback may remove entries other than the one it is given, so after a removal the walk
  // starts again from the first entry; the passes end when one leaves as many as the last.
  UINTN Previous = 0;
  UINTN Length = 0;
  for (;;) {
    LIST_ENTRY *Entry = List->ForwardLink;
    while (Entry != List) {
      EFI_STATUS Status = Callback(Entry, Context);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Entry = NetListHolds(List, Entry) ? Entry->ForwardLink : List->ForwardLink;
    }
    Length = NetListLength(List);
    if (Length == Previous) {
      break;
    }
    Previous = Length;
  }
  if (ListLength != nullptr) {
    *ListLength = Length;
  }
  return EFI_SUCCESS;
}

BOOLEAN NetHandleListed(EFI_HANDLE Handle, UINTN Count, const EFI_HANDLE *Handles) {
  if (Count == 0 || Handles == nullptr) {
    return FALSE;
  }
  for (UINTN I = 0; I < Count; I++) {
    if (Handles[I] == Handle) {
      return TRUE;
    }
  }
  return FALSE;
}
