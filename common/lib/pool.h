// Pool and page allocation over the boot services of gBS: pool as EfiBootServicesData, pages
// as EfiBootServicesData anywhere in memory. Every routine returns NULL when the firmware
// refuses; nothing is ever half allocated.
#pragma once

#include "uefi/base.h"

VOID *AllocatePool(UINTN AllocationSize);
VOID *AllocateZeroPool(UINTN AllocationSize);
// A pool copy of the AllocationSize bytes at Buffer (NULL when Buffer is NULL).
VOID *AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer);
// A new pool buffer of NewSize bytes holding the first min(OldSize, NewSize) bytes of
// OldBuffer (which may be NULL) and zeros after them; OldBuffer is freed on success and kept
// as it was on failure.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
// NULL is accepted and ignored.
VOID FreePool(VOID *Buffer);

// Pages of 4 KiB; 0 pages gives NULL.
VOID *AllocatePages(UINTN Pages);
VOID FreePages(VOID *Buffer, UINTN Pages);
// Pages whose start is a multiple of Alignment (a power of two; 0 or anything up to a page
// means page alignment). The surplus taken to find the aligned start is given back at once,
// so the result is freed with FreeAlignedPages (or FreePages) and the same page count.
VOID *AllocateAlignedPages(UINTN Pages, UINTN Alignment);
VOID FreeAlignedPages(VOID *Buffer, UINTN Pages);
