// Circular doubly linked lists with a sentinel head: records embed a LIST_ENTRY and are found
// again from it with BASE_CR/CR (containing_record.h). The primitives are inline: they are a
// few pointer moves, and the per-datagram paths use dozens of them. Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};

// A head that is empty from the start, for heads with static storage:
//   LIST_ENTRY gQueue = INITIALIZE_LIST_HEAD_VARIABLE(gQueue);
#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead) \
  { &(ListHead), &(ListHead) }

// Makes ListHead an empty list (both links point at the head). Returns ListHead.
inline LIST_ENTRY *InitializeListHead(LIST_ENTRY *ListHead) {
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

// Links Entry right after the head (the new first node). Returns ListHead.
inline LIST_ENTRY *InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

// Links Entry right before the head (the new last node). Returns ListHead.
inline LIST_ENTRY *InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead;
  Entry->BackLink = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

// Unlinks Entry from whatever list it is on and returns the link that followed it. The
// entry's own links are left pointing at its old neighbours. The head of an empty list links
// to itself, so "removing" it changes nothing and returns the head.
inline LIST_ENTRY *RemoveEntryList(const LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  LIST_ENTRY *Previous = Entry->BackLink;
  Previous->ForwardLink = Next;
  Next->BackLink = Previous;
  return Next;
}

// TRUE when the list has no node besides its head.
inline BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) {
  return ListHead->ForwardLink == ListHead ? TRUE : FALSE;
}

// The first node, or ListHead itself when the list is empty.
inline LIST_ENTRY *GetFirstNode(const LIST_ENTRY *ListHead) {
  return ListHead->ForwardLink;
}

// The node after Node, or ListHead when Node is the last one.
inline LIST_ENTRY *GetNextNode(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  (void)ListHead;
  return Node->ForwardLink;
}

// The node before Node, or ListHead when Node is the first one.
inline LIST_ENTRY *GetPreviousNode(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  (void)ListHead;
  return Node->BackLink;
}

// TRUE when Node is the head, i.e. a walk with GetNextNode has gone past the last node.
inline BOOLEAN IsNull(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  return Node == ListHead ? TRUE : FALSE;
}

// TRUE when Node is the last node of a non-empty list.
inline BOOLEAN IsNodeAtEnd(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node) {
  return (Node != ListHead && Node->ForwardLink == ListHead) ? TRUE : FALSE;
}

// Exchanges the positions of two nodes of the same list (adjacent or not). Returns SecondEntry.
LIST_ENTRY *SwapListEntries(LIST_ENTRY *FirstEntry, LIST_ENTRY *SecondEntry);

// Walks every node from first to last. The body must not unlink Entry.
#define LIST_FOR_EACH(Entry, ListHead) \
  for ((Entry) = (ListHead)->ForwardLink; (Entry) != (ListHead); (Entry) = (Entry)->ForwardLink)

// Walks every node from first to last with the successor read before the body runs, so that
// the body may unlink (and free) Entry. NextEntry must not be unlinked by the body.
#define LIST_FOR_EACH_SAFE(Entry, NextEntry, ListHead)                        \
  for ((Entry) = (ListHead)->ForwardLink, (NextEntry) = (Entry)->ForwardLink; \
       (Entry) != (ListHead); (Entry) = (NextEntry), (NextEntry) = (Entry)->ForwardLink)
