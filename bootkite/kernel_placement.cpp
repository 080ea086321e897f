// Kernel placement: the load at the preferred address with its fallback below the load limit, and
// the move into a 2 MiB block. The move's destination reaches up to 2.5 MiB beyond the loaded
// pages, so the pages past them are reserved before anything is copied; the pages below the new
// address are given back after the copy (the parking stub may want the block's first page).
// Relies on FetchImage, the loader settings and the boot services' page allocation.
#include "bootkite/kernel_placement.h"

#include "bootkite/fetch_image.h"
#include "bootkite/image_pages.h"
#include "bootkite/loader_settings.h"
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"

namespace {

EFI_PHYSICAL_ADDRESS PagesEnd(EFI_PHYSICAL_ADDRESS Start, UINTN Size) {
  return Start + EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(Size));
}

// Moves the kernel loaded at Kernel->Address to NewAddress (above it), reserving the pages the
// copy reaches beyond the load's own. Nothing is moved when the reservation fails.
EFI_STATUS MoveKernel(KERNEL_PLACEMENT *Kernel, EFI_PHYSICAL_ADDRESS NewAddress) {
  const EFI_PHYSICAL_ADDRESS Loaded = Kernel->Address;
  const EFI_PHYSICAL_ADDRESS LoadedEnd = PagesEnd(Loaded, Kernel->Size);
  const EFI_PHYSICAL_ADDRESS NewEnd = PagesEnd(NewAddress, Kernel->Size);
  EFI_PHYSICAL_ADDRESS Tail = NewAddress > LoadedEnd ? NewAddress : LoadedEnd;
  if (NewEnd > Tail) {
    EFI_STATUS Status = gBS->AllocatePages(AllocateAddress, EfiBootServicesCode,
                                           EFI_SIZE_TO_PAGES(NewEnd - Tail), &Tail);
    if (EFI_ERROR(Status)) {
      DEBUG_MSG(DEBUG_LEVEL_ERROR, "Kernel: no room to move it to 0x%lX (%r)\n", NewAddress,
                Status);
      return Status;
    }
  }
  CopyMem(reinterpret_cast<VOID *>(NewAddress), reinterpret_cast<const VOID *>(Loaded),
          Kernel->Size);
  // Everything of the load below the new address is free again.
  EFI_PHYSICAL_ADDRESS Below = NewAddress < LoadedEnd ? NewAddress : LoadedEnd;
  gBS->FreePages(Loaded, EFI_SIZE_TO_PAGES(Below - Loaded));
  Kernel->Address = NewAddress;
  Kernel->TailStart = Tail;
  Kernel->TailEnd = NewEnd > Tail ? NewEnd : Tail;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PlaceKernel(EFI_PHYSICAL_ADDRESS MemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelPath,
                       KERNEL_PLACEMENT *Kernel) {
  *Kernel = KERNEL_PLACEMENT{};
  EFI_PHYSICAL_ADDRESS Address = MemoryBase + KERNEL_TEXT_OFFSET;
  UINTN Size = 0;
  EFI_STATUS Status = FetchImage(KernelPath, AllocateAddress, &Address, &Size);
  if (EFI_ERROR(Status)) {
    Address = MemoryBase + LOADER_LOAD_LIMIT;
    Status = FetchImage(KernelPath, AllocateMaxAddress, &Address, &Size);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Kernel->Address = Address;
  Kernel->Size = Size;
  Kernel->TailStart = PagesEnd(Address, Size);
  Kernel->TailEnd = Kernel->TailStart;
  if (Address % KERNEL_BLOCK_ALIGNMENT == KERNEL_TEXT_OFFSET) {
    return EFI_SUCCESS;
  }
  EFI_PHYSICAL_ADDRESS Block =
      (Address + KERNEL_BLOCK_ALIGNMENT - 1) & ~(KERNEL_BLOCK_ALIGNMENT - 1);
  Status = MoveKernel(Kernel, Block + KERNEL_TEXT_OFFSET);
  if (EFI_ERROR(Status)) {
    FreeImagePages(Address, Size);
    *Kernel = KERNEL_PLACEMENT{};
  }
  return Status;
}

VOID ReleaseKernel(const KERNEL_PLACEMENT *Kernel) {
  if (Kernel->TailStart > Kernel->Address) {
    gBS->FreePages(Kernel->Address, EFI_SIZE_TO_PAGES(Kernel->TailStart - Kernel->Address));
  }
  if (Kernel->TailEnd > Kernel->TailStart) {
    gBS->FreePages(Kernel->TailStart, EFI_SIZE_TO_PAGES(Kernel->TailEnd - Kernel->TailStart));
  }
}
