// The order of the device-tree preparation and its fallback: any failure after the header check
// drops the copy and hands the kernel the input tree unchanged. A tree is known to come from a
// file when it is not the firmware's configuration-table tree. Relies on the device_tree_*
// helpers, the processor table, page allocation and libfdt.
#include "bootkite/device_tree.h"

#include <libfdt.h>

#include "bootkite/core_table.h"
#include "bootkite/device_tree_chosen.h"
#include "bootkite/device_tree_cpus.h"
#include "bootkite/device_tree_header.h"
#include "bootkite/device_tree_memory.h"
#include "bootkite/device_tree_move.h"
#include "bootkite/device_tree_reservations.h"
#include "bootkite/loader_settings.h"
#include "common/lib/globals.h"
#include "common/lib/protocols.h"
#include "uefi/protocol/configuration_tables.h"

namespace {

// The firmware's own tree stays where the firmware put it; only pages a file was read into are
// the loader's to release.
BOOLEAN IsFirmwareTree(EFI_PHYSICAL_ADDRESS Tree) {
  VOID *Firmware = nullptr;
  return EfiGetSystemConfigurationTable(&kEfiDtbTableGuid, &Firmware) == EFI_SUCCESS &&
                 reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Firmware) == Tree
             ? TRUE
             : FALSE;
}

}  // namespace

EFI_STATUS UpdateDeviceTree(EFI_PHYSICAL_ADDRESS MemoryBase, const CHAR8 *CommandLine,
                            EFI_PHYSICAL_ADDRESS InitrdStart, UINT64 InitrdSize,
                            EFI_PHYSICAL_ADDRESS *Tree, UINTN *TreeSize) {
  EFI_PHYSICAL_ADDRESS Allocation = 0;
  UINTN AllocationSize = 0;
  return UpdateDeviceTreeKeepingPages(MemoryBase, CommandLine, InitrdStart, InitrdSize, Tree,
                                      TreeSize, &Allocation, &AllocationSize);
}

EFI_STATUS UpdateDeviceTreeKeepingPages(EFI_PHYSICAL_ADDRESS MemoryBase, const CHAR8 *CommandLine,
                                        EFI_PHYSICAL_ADDRESS InitrdStart, UINT64 InitrdSize,
                                        EFI_PHYSICAL_ADDRESS *Tree, UINTN *TreeSize,
                                        EFI_PHYSICAL_ADDRESS *KeptAllocation,
                                        UINTN *KeptAllocationSize) {
  *KeptAllocation = 0;
  *KeptAllocationSize = 0;
  const VOID *Input = reinterpret_cast<const VOID *>(*Tree);
  UINTN LoadedSize = *TreeSize;
  EFI_STATUS Status = CheckDeviceTreeBlob(Input, LoadedSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN TotalSize = fdt_totalsize(Input);

  EFI_PHYSICAL_ADDRESS NewTree = 0;
  EFI_PHYSICAL_ADDRESS Allocation = 0;
  UINTN AllocationSize = 0;
  Status = MoveDeviceTree(MemoryBase, Input, TotalSize, &NewTree, &AllocationSize, &Allocation);
  if (EFI_ERROR(Status)) {
    goto OnFallback;
  }
  {
    VOID *Fdt = reinterpret_cast<VOID *>(NewTree);
    Status = DeviceTreeFillChosen(Fdt, CommandLine, InitrdStart, InitrdSize);
    if (EFI_ERROR(Status)) {
      goto OnReleaseCopy;
    }
    DeviceTreeAddMemoryNode(Fdt);
    Status = DeviceTreeReserveFirmwareMemory(Fdt);
    if (EFI_ERROR(Status)) {
      goto OnReleaseCopy;
    }
    CORE_TABLE *Cores = FindCoreTable();
    if (Cores != nullptr) {
      Status = DeviceTreeDescribeCores(Fdt, Cores, LOADER_SPIN_TABLE_SUPPORT);
      if (EFI_ERROR(Status)) {
        goto OnReleaseCopy;
      }
    }

    if (!IsFirmwareTree(*Tree)) {
      gBS->FreePages(*Tree, EFI_SIZE_TO_PAGES(LoadedSize));
    }
    fdt_pack(Fdt);
    *Tree = NewTree;
    *TreeSize = fdt_totalsize(Fdt);
    *KeptAllocation = Allocation;
    *KeptAllocationSize = AllocationSize;
    return EFI_SUCCESS;
  }

OnReleaseCopy:
  gBS->FreePages(Allocation, EFI_SIZE_TO_PAGES(AllocationSize));
OnFallback:
  *TreeSize = TotalSize;
  return EFI_SUCCESS;
}
