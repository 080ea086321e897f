// Circular doubly linked lists with a sentinel head: records embed a LIST_ENTRY and are found
// again from it with BASE_CR/CR (containing_record.h). Relies on uefi/base.h only.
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
LIST_ENTRY *InitializeListHead(LIST_ENTRY *ListHead);

// Links Entry right after the head (the new first node). Returns ListHead.
LIST_ENTRY *InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry);

// Links Entry right before the head (the new last node). Returns ListHead.
LIST_ENTRY *InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry);

// Unlinks Entry from whatever list it is on and returns the link that followed it. The
// entry's own links are left pointing at its old neighbours. The head of an empty list links
// to itself, so "removing" it changes nothing and returns the head.
LIST_ENTRY *RemoveEntryList(const LIST_ENTRY *Entry);

// TRUE when the list has no node besides its head.
BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead);

// The first node, or ListHead itself when the list is empty.
LIST_ENTRY *GetFirstNode(const LIST_ENTRY *ListHead);

// The node after Node, or ListHead when Node is the last one.
LIST_ENTRY *GetNextNode(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node);

// The node before Node, or ListHead when Node is the first one.
LIST_ENTRY *GetPreviousNode(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node);

// TRUE when Node is the head, i.e. a walk with GetNextNode has gone past the last node.
BOOLEAN IsNull(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node);

// TRUE when Node is the last node of a non-empty list.
BOOLEAN IsNodeAtEnd(const LIST_ENTRY *ListHead, const LIST_ENTRY *Node);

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
