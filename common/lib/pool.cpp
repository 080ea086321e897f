// Pool and page allocation wrappers (see pool.h). Relies on gBS (globals.h) and memory.h.
#include "common/lib/pool.h"

#include "common/lib/globals.h"
#include "common/lib/memory.h"

namespace {

// Pages beyond this count cannot be expressed as a byte size in UINTN.
constexpr UINTN kMaxPages = ~(UINTN)0 >> EFI_PAGE_SHIFT;

// Memory carries the requested address in and the allocated address out. With AllocateAnyPages the
// firmware ignores the input, so callers pass 0.
VOID *PagesAt(EFI_ALLOCATE_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS Address) {
  EFI_PHYSICAL_ADDRESS Memory = Address;
  if (gBS->AllocatePages(Type, EfiBootServicesData, Pages, &Memory) != EFI_SUCCESS) {
    return nullptr;
  }
  return (VOID *)(UINTN)Memory;
}

}  // namespace

VOID *AllocatePool(UINTN AllocationSize) {
  VOID *Buffer = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer) != EFI_SUCCESS) {
    return nullptr;
  }
  return Buffer;
}

VOID *AllocateZeroPool(UINTN AllocationSize) {
  VOID *Buffer = AllocatePool(AllocationSize);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, AllocationSize);
  }
  return Buffer;
}

VOID *AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer) {
  if (Buffer == nullptr) {
    return nullptr;
  }
  VOID *Copy = AllocatePool(AllocationSize);
  if (Copy != nullptr) {
    CopyMem(Copy, Buffer, AllocationSize);
  }
  return Copy;
}

// The old buffer is released only after the new one exists and has been filled, so a failed
// allocation loses nothing. Growing from 10 to 16 bytes copies 10 and leaves 6 zeros.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer == nullptr) {
    return nullptr;
  }
  if (OldBuffer != nullptr) {
    CopyMem(NewBuffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID FreePool(VOID *Buffer) {
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}

VOID *AllocatePages(UINTN Pages) {
  if (Pages == 0) {
    return nullptr;
  }
  return PagesAt(AllocateAnyPages, Pages, 0);
}

VOID FreePages(VOID *Buffer, UINTN Pages) {
  if (Buffer != nullptr && Pages != 0) {
    gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Pages);
  }
}

VOID *AllocateAlignedPages(UINTN Pages, UINTN Alignment) {
  // A power of two has a single bit set, so the AND gives 0; Alignment 0 passes too and takes the
  // plain page path below.
  if (Pages == 0 || (Alignment & (Alignment - 1)) != 0) {
    return nullptr;
  }
  if (Alignment <= EFI_PAGE_SIZE) {
    return AllocatePages(Pages);
  }
  UINTN Surplus = Alignment >> EFI_PAGE_SHIFT;
  // Compared by subtraction so that Pages + Surplus cannot wrap and the total still fits in a byte
  // size.
  if (Pages > kMaxPages - Surplus) {
    return nullptr;
  }
  // Take Pages + one alignment's worth of pages: an aligned start is then inside, and the
  // pages before and after the aligned range are returned right away.
  UINTN Total = Pages + Surplus;
  UINT8 *Raw = (UINT8 *)PagesAt(AllocateAnyPages, Total, 0);
  if (Raw == nullptr) {
    return nullptr;
  }
  // Rounds Raw up to the next multiple of Alignment. For 2 pages aligned to 0x4000, Total is 6;
  // with Raw at 0x5000, Start is 0x8000, HeadPages 3 and TailPages 1.
  UINTN Start = ((UINTN)Raw + Alignment - 1) & ~(Alignment - 1);
  UINTN HeadPages = (Start - (UINTN)Raw) >> EFI_PAGE_SHIFT;
  // Raw is page aligned, so HeadPages is less than Surplus and this subtraction cannot go below
  // zero.
  UINTN TailPages = Total - Pages - HeadPages;
  if (HeadPages != 0) {
    gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Raw, HeadPages);
  }
  if (TailPages != 0) {
    gBS->FreePages((EFI_PHYSICAL_ADDRESS)(Start + EFI_PAGES_TO_SIZE(Pages)), TailPages);
  }
  return (VOID *)Start;
}

// The head and tail pages were returned at allocation, so only the aligned range is left and a
// plain page free is enough.
VOID FreeAlignedPages(VOID *Buffer, UINTN Pages) {
  FreePages(Buffer, Pages);
}
