// List helpers of the network code over the firmware's circular doubly linked lists: taking the
// first entry, inserting in front of an entry, draining a list through a callback, and looking
// a handle up in an array. Relies on common/lib/list.h.
#pragma once

#include "common/lib/list.h"
#include "uefi/base.h"

// Unlinks and returns the first entry; nullptr when the list is empty.
LIST_ENTRY *NetListTakeFirst(LIST_ENTRY *Head);

// Links NewEntry immediately in front of Entry (Entry may be the head: then at the tail).
VOID NetListInsertAhead(LIST_ENTRY *Entry, LIST_ENTRY *NewEntry);

// Destroys one entry of a list being drained. It may unlink (and free) Entry or leave it on the
// list (refuse it for now); an error stops the drain and is returned by NetListDrain.
typedef EFI_STATUS(EFIAPI *NET_LIST_DESTROY_CALLBACK)(LIST_ENTRY *Entry, VOID *Context);

// Offers the entries to Callback in passes until a pass removes nothing more; *ListLength gets
// the number of entries left. EFI_INVALID_PARAMETER without a list or a callback.
EFI_STATUS NetListDrain(LIST_ENTRY *List, NET_LIST_DESTROY_CALLBACK Callback, VOID *Context,
                        UINTN *ListLength OPTIONAL);

// Whether Handle is one of the Count handles of Handles; FALSE for an empty or missing array.
BOOLEAN NetHandleListed(EFI_HANDLE Handle, UINTN Count, const EFI_HANDLE *Handles);
