// LaunchWithDeviceTree's order and its unwinding: each step's undo is written once, in the
// ladder at the end, last loaded first. Relies on the kernel placement, FetchImage, the legacy
// image header check, UpdateDeviceTree, the spin table, JumpToKernel, the performance marks,
// the configuration tables and the console.
#include "bootkite/launch.h"

#include <libfdt.h>

#include "bootkite/device_tree.h"
#include "bootkite/fetch_image.h"
#include "bootkite/image_pages.h"
#include "bootkite/kernel_handoff.h"
#include "bootkite/kernel_placement.h"
#include "bootkite/legacy_image_header.h"
#include "bootkite/loader_settings.h"
#include "bootkite/performance.h"
#include "bootkite/spin_table.h"
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/protocols.h"
#include "common/print/print.h"
#include "uefi/protocol/configuration_tables.h"

namespace {

// Pages one image was loaded into: released at their load address, whatever part of them the
// kernel is handed.
struct LOADED_IMAGE_PAGES {
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Size;
};

EFI_STATUS LoadInitrd(EFI_PHYSICAL_ADDRESS MemoryBase, EFI_DEVICE_PATH_PROTOCOL *Path,
                      LOADED_IMAGE_PAGES *Pages) {
  Pages->Address = MemoryBase + LOADER_LOAD_LIMIT;
  EFI_STATUS Status = FetchImage(Path, AllocateMaxAddress, &Pages->Address, &Pages->Size);
  if (Status == EFI_OUT_OF_RESOURCES) {
    Status = FetchImage(Path, AllocateAnyPages, &Pages->Address, &Pages->Size);
  }
  return Status;
}

}  // namespace

EFI_STATUS LaunchWithDeviceTree(EFI_PHYSICAL_ADDRESS MemoryBase,
                                EFI_DEVICE_PATH_PROTOCOL *KernelPath,
                                EFI_DEVICE_PATH_PROTOCOL *InitrdPath,
                                EFI_DEVICE_PATH_PROTOCOL *TreePath, const CHAR8 *CommandLine) {
  KERNEL_PLACEMENT Kernel{};
  LOADED_IMAGE_PAGES Initrd{};
  LOADED_IMAGE_PAGES TreeFile{};
  EFI_PHYSICAL_ADDRESS InitrdStart = 0;
  UINT64 InitrdSize = 0;
  EFI_PHYSICAL_ADDRESS Tree = 0;
  UINTN TreeSize = 0;
  EFI_PHYSICAL_ADDRESS TreeAllocation = 0;
  UINTN TreeAllocationSize = 0;
  BOOLEAN Parked = FALSE;

  if (LOADER_PERFORMANCE_REPORT) {
    PerformanceMarkStart("BDS");
  }

  EFI_STATUS Status = PlaceKernel(MemoryBase, KernelPath, &Kernel);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"ERROR: Did not find Linux kernel (%r).\n", Status);
    return Status;
  }

  if (InitrdPath != nullptr) {
    Status = LoadInitrd(MemoryBase, InitrdPath, &Initrd);
    if (EFI_ERROR(Status)) {
      Initrd = LOADED_IMAGE_PAGES{};
      ConsolePrint(u"ERROR: Did not find initrd image (%r).\n", Status);
      goto OnReleaseKernel;
    }
    InitrdStart = Initrd.Address;
    InitrdSize = Initrd.Size;
    // A header alone (or less) is no header: the image is passed as it came.
    if (Initrd.Size >= LEGACY_IMAGE_HEADER_SIZE &&
        HasLegacyImageHeader(reinterpret_cast<const VOID *>(Initrd.Address))) {
      InitrdStart += LEGACY_IMAGE_HEADER_SIZE;
      InitrdSize -= LEGACY_IMAGE_HEADER_SIZE;
    }
  }

  if (TreePath == nullptr) {
    VOID *Firmware = nullptr;
    Status = EfiGetSystemConfigurationTable(&kEfiDtbTableGuid, &Firmware);
    if (EFI_ERROR(Status)) {
      ConsolePrint(u"ERROR: Did not get the Device Tree blob (%r).\n", Status);
      goto OnReleaseInitrd;
    }
    Tree = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Firmware);
    TreeSize = fdt_totalsize(Firmware);
  } else {
    TreeFile.Address = MemoryBase + LOADER_LOAD_LIMIT;
    Status = FetchImage(TreePath, AllocateMaxAddress, &TreeFile.Address, &TreeFile.Size);
    if (EFI_ERROR(Status)) {
      TreeFile = LOADED_IMAGE_PAGES{};
      ConsolePrint(u"ERROR: Did not find Device Tree blob (%r).\n", Status);
      goto OnReleaseInitrd;
    }
    Tree = TreeFile.Address;
    TreeSize = TreeFile.Size;
  }

  if (LOADER_SPIN_TABLE_SUPPORT) {
    Parked = ParkSecondaryCores(Kernel.Address);
  }

  Status = UpdateDeviceTreeKeepingPages(MemoryBase, CommandLine, InitrdStart, InitrdSize, &Tree,
                                        &TreeSize, &TreeAllocation, &TreeAllocationSize);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"ERROR: Can not load Linux kernel with Device Tree. Status=0x%X\n", Status);
    goto OnReleaseParking;
  }
  // A file tree that UpdateDeviceTree copied is gone now; one it handed on unchanged is not.
  if (TreeAllocation != 0) {
    TreeFile = LOADED_IMAGE_PAGES{};
  }

  Status = JumpToKernel(Kernel.Address, Kernel.Size, Tree, TreeSize);
  // Only a firmware that would not let go comes back here, with its boot services still there.
  DEBUG_MSG(DEBUG_LEVEL_ERROR, "Kernel hand-off failed: %r\n", Status);
  if (TreeAllocation != 0) {
    gBS->FreePages(TreeAllocation, EFI_SIZE_TO_PAGES(TreeAllocationSize));
  }
  // The cores were sent their wake-up: a parking stub they may run stays where it is.
  Parked = FALSE;

OnReleaseParking:
  if (Parked) {
    gBS->FreePages(Kernel.Address - CORE_PARKING_KERNEL_OFFSET, 1);
  }
  if (TreeFile.Size != 0) {
    FreeImagePages(TreeFile.Address, TreeFile.Size);
  }
OnReleaseInitrd:
  if (Initrd.Size != 0) {
    FreeImagePages(Initrd.Address, Initrd.Size);
  }
OnReleaseKernel:
  ReleaseKernel(&Kernel);
  return Status;
}
