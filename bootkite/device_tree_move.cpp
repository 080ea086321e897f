// Placement of the device-tree copy: below the relocation limit when possible, aligned, and
// opened by libfdt over exactly the room between the aligned start and the end of the pages.
// Relies on the boot services' page allocation, the loader settings and libfdt.
#include "bootkite/device_tree_move.h"

#include <libfdt.h>

#include "bootkite/loader_settings.h"
#include "common/debug/debug.h"
#include "common/lib/globals.h"

namespace {

// libfdt sizes are int: the room handed to it must stay below 2 GiB.
constexpr UINT64 kLargestRoom = 0x7FFFFFFFull;

}  // namespace

EFI_STATUS MoveDeviceTree(EFI_PHYSICAL_ADDRESS MemoryBase, const VOID *InputTree,
                          UINTN InputTotalSize, EFI_PHYSICAL_ADDRESS *NewTree,
                          UINTN *AllocationSize, EFI_PHYSICAL_ADDRESS *AllocationAddress) {
  UINT64 Size = (UINT64)InputTotalSize + DEVICE_TREE_EXTRA_ROOM;
  if (LOADER_FDT_ALIGNMENT != 0) {
    Size += LOADER_FDT_ALIGNMENT;  // slack for rounding the start up
  }
  if (Size > kLargestRoom - EFI_PAGE_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINTN Pages = EFI_SIZE_TO_PAGES(Size);

  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status = EFI_NOT_STARTED;
  if (LOADER_FDT_RELOCATION_LIMIT != 0) {
    // The last byte of the pages may be the maximum address: one below the limit keeps the
    // whole tree under it.
    EFI_PHYSICAL_ADDRESS Limit = MemoryBase + LOADER_FDT_RELOCATION_LIMIT;
    Address = Limit - 1;
    Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, Pages, &Address);
    if (EFI_ERROR(Status)) {
      DEBUG_MSG(DEBUG_LEVEL_WARNING,
                "Warning: Failed to load FDT below address 0x%lX (%r). Will try again at a random "
                "address anywhere.\n",
                Limit, Status);
    }
  }
  if (EFI_ERROR(Status)) {
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address);
    if (EFI_ERROR(Status)) {
      return EFI_OUT_OF_RESOURCES;
    }
    DEBUG_MSG(DEBUG_LEVEL_WARNING,
              "WARNING: Loaded FDT at random address 0x%lX.\nWARNING: There is a risk of "
              "accidental overwriting by other code/data.\n",
              Address);
  }

  EFI_PHYSICAL_ADDRESS Tree = Address;
  if (LOADER_FDT_ALIGNMENT != 0) {
    Tree = (Address + LOADER_FDT_ALIGNMENT - 1) & ~(LOADER_FDT_ALIGNMENT - 1);
  }
  // Only what lies between the aligned start and the end of the pages is ours to grow into.
  UINT64 Room = Address + EFI_PAGES_TO_SIZE((UINT64)Pages) - Tree;
  INT32 Code = fdt_open_into(InputTree, reinterpret_cast<VOID *>(Tree), (INT32)Room);
  if (Code != 0) {
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "fdt_open_into(): %a\n", fdt_strerror(Code));
    gBS->FreePages(Address, Pages);
    return EFI_INVALID_PARAMETER;
  }
  *NewTree = Tree;
  *AllocationSize = EFI_PAGES_TO_SIZE(Pages);
  *AllocationAddress = Address;
  return EFI_SUCCESS;
}
