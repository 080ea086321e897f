// Where the kernel goes: loaded at the memory base + 0x80000 or, failing that, anywhere below the
// load limit, then moved to 0x80000 into a 2 MiB block when it did not land there. Relies on
// FetchImage and page allocation.
#pragma once

#include "uefi/protocol/device_path.h"

// The kernel's text offset inside its 2 MiB block.
inline constexpr UINT64 KERNEL_TEXT_OFFSET = 0x80000;
inline constexpr UINT64 KERNEL_BLOCK_ALIGNMENT = 0x200000;

// A placed kernel: Size bytes at Address, in pages the loader holds as one or two allocations
// (a move keeps the part of the first one the kernel still covers and reserves the rest):
// [Address, TailStart) of the load's pages and [TailStart, TailEnd) reserved for the move.
struct KERNEL_PLACEMENT {
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Size;
  EFI_PHYSICAL_ADDRESS TailStart;
  EFI_PHYSICAL_ADDRESS TailEnd;
};

// Loads the kernel and moves it where the boot protocol wants it. On failure nothing is held and
// the status is that of the last load attempt, or that of the reservation of the move's
// destination (a kernel that cannot be placed is one that cannot be loaded).
EFI_STATUS PlaceKernel(EFI_PHYSICAL_ADDRESS MemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelPath,
                       KERNEL_PLACEMENT *Kernel);

// Gives back every page PlaceKernel took.
VOID ReleaseKernel(const KERNEL_PLACEMENT *Kernel);
