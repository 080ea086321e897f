// Device-tree preparation for the kernel: the loaded tree checked, copied low and aligned with
// room to grow, completed with the command line, RAM disk, memory, reservations and processor
// nodes, and packed. Relies on the device_tree_* helpers, libfdt and the loader settings.
#pragma once

#include "uefi/base.h"

// *Tree and *TreeSize name the tree as loaded: the pages a file was read into (that many bytes
// read) or the firmware's configuration-table tree. CommandLine may be NULL; InitrdSize 0 means
// no RAM disk.
//
// EFI_INVALID_PARAMETER (with a console message) when the bytes are no whole tree. Otherwise
// EFI_SUCCESS: *Tree and *TreeSize name the new packed tree in boot-services data pages that
// pass to the kernel, and a tree read from a file has been released; or, when the new tree
// could not be completed, *Tree is unchanged, *TreeSize is the tree's own total size and the
// kernel gets it as it came.
EFI_STATUS UpdateDeviceTree(EFI_PHYSICAL_ADDRESS MemoryBase, const CHAR8 *CommandLine,
                            EFI_PHYSICAL_ADDRESS InitrdStart, UINT64 InitrdSize,
                            EFI_PHYSICAL_ADDRESS *Tree, UINTN *TreeSize);

// UpdateDeviceTree for a caller that must give the new tree back when the hand-off fails: on
// EFI_SUCCESS *Allocation and *AllocationSize name the pages the new tree lies in (the tree
// starts at an aligned address inside them), or are 0 when the kernel gets the input tree.
EFI_STATUS UpdateDeviceTreeKeepingPages(EFI_PHYSICAL_ADDRESS MemoryBase, const CHAR8 *CommandLine,
                                        EFI_PHYSICAL_ADDRESS InitrdStart, UINT64 InitrdSize,
                                        EFI_PHYSICAL_ADDRESS *Tree, UINTN *TreeSize,
                                        EFI_PHYSICAL_ADDRESS *Allocation, UINTN *AllocationSize);
