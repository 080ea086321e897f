// Copying a checked device tree into a larger, aligned buffer low in memory where the loader's
// additions fit. Relies on the loader settings, page allocation and libfdt.
#pragma once

#include "uefi/base.h"

// Extra room the loader's additions may take in the copy.
#define DEVICE_TREE_EXTRA_ROOM 768u

// Copies the tree at InputTree (InputTotalSize bytes, already checked) into new boot-services
// data pages below MemoryBase + the relocation limit, or anywhere when none are free there (with
// a warning). On success *NewTree is the copy (aligned to the loader's device-tree alignment),
// *AllocationAddress and *AllocationSize name the pages, which the caller owns and releases with
// FreePages; the copy never grows past them. EFI_OUT_OF_RESOURCES without pages,
// EFI_BAD_BUFFER_SIZE for a tree too large for libfdt to address, EFI_INVALID_PARAMETER when
// libfdt refuses the copy (nothing is kept then).
EFI_STATUS MoveDeviceTree(EFI_PHYSICAL_ADDRESS MemoryBase, const VOID *InputTree,
                          UINTN InputTotalSize, EFI_PHYSICAL_ADDRESS *NewTree,
                          UINTN *AllocationSize, EFI_PHYSICAL_ADDRESS *AllocationAddress);
