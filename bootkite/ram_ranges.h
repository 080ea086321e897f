// The system-memory range list: resource-descriptor HOBs of system memory merged into
// non-overlapping, non-touching ranges. Relies on the HOB walk and common/lib lists and pool.
#pragma once

#include "common/lib/list.h"
#include "uefi/pi/hob.h"

// One merged range; a pool allocation owned by the list it is linked into.
struct RAM_RANGE {
  LIST_ENTRY Link;
  UINT64 PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(RAM_RANGE) == 32, "a range entry is 32 bytes");

// Empties ListHead (it must be a fresh head: entries already linked are not freed) and fills it
// with the system-memory ranges of the HOB list. EFI_NOT_FOUND with an empty list when there is
// no system-memory resource; EFI_OUT_OF_RESOURCES when an entry cannot be allocated (the list
// then holds what was merged so far). A descriptor shorter than its record is passed over.
EFI_STATUS CollectRamRanges(LIST_ENTRY *ListHead);

// Adds the range of one resource-descriptor HOB to the list, joining it with every range it
// touches; a range that grows moves to the tail. The new range must not overlap a listed one.
// A range of length 0 adds nothing.
EFI_STATUS MergeRamRange(LIST_ENTRY *ListHead, const EFI_HOB_RESOURCE_DESCRIPTOR *Resource);

// Unlinks and frees every entry of the list; the head stays, empty.
VOID FreeRamRanges(LIST_ENTRY *ListHead);
