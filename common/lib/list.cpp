// Circular doubly linked list operations (see list.h). Pure pointer work: no allocation, no
// firmware services.
#include "common/lib/list.h"

LIST_ENTRY *InitializeListHead(LIST_ENTRY *ListHead) {
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

LIST_ENTRY *InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

LIST_ENTRY *InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead;
  Entry->BackLink = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

LIST_ENTRY *RemoveEntryList(const LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  LIST_ENTRY *Previous = Entry->BackLink;
  Previous->ForwardLink = Next;
  Next->BackLink = Previous;
  return Next;
}

BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) {
  return ListHead->ForwardLink == ListHead ? TRUE : FALSE;
}

LIST_ENTRY *GetFirstNode(const LIST_ENTRY *ListHead) {
  return ListHead->ForwardLink;
}

LIST_ENTRY *GetNextNode(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  (void)ListHead;
  return Node->ForwardLink;
}

LIST_ENTRY *GetPreviousNode(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  (void)ListHead;
  return Node->BackLink;
}

BOOLEAN IsNull(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  return Node == ListHead ? TRUE : FALSE;
}

BOOLEAN IsNodeAtEnd(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  return (Node != ListHead && Node->ForwardLink == ListHead) ? TRUE : FALSE;
}

namespace {

// Links Entry immediately in front of Anchor.
void LinkBefore(LIST_ENTRY *Anchor, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Anchor;
  Entry->BackLink = Anchor->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  Anchor->BackLink = Entry;
}

}  // namespace

LIST_ENTRY *SwapListEntries(LIST_ENTRY *FirstEntry, LIST_ENTRY *SecondEntry) {
  if (FirstEntry == SecondEntry) {
    return SecondEntry;
  }
  // The exchange is symmetric: order the pair so that an adjacent pair is always Earlier
  // directly followed by Later.
  LIST_ENTRY *Earlier = FirstEntry;
  LIST_ENTRY *Later = SecondEntry;
  if (Later->ForwardLink == Earlier) {
    Earlier = SecondEntry;
    Later = FirstEntry;
  }
  BOOLEAN Adjacent = Earlier->ForwardLink == Later ? TRUE : FALSE;
  LIST_ENTRY *AfterLater = Later->ForwardLink;
  RemoveEntryList(Later);
  LinkBefore(Earlier, Later);
  if (!Adjacent) {
    // Earlier still has to move to where Later was.
    RemoveEntryList(Earlier);
    LinkBefore(AfterLater, Earlier);
  }
  return SecondEntry;
}
