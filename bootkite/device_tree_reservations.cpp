// Walking the UEFI memory map into memory-reservation entries. The map is read twice (its size,
// then its content into pages one larger than asked, since the allocation itself can grow it)
// and stepped by the descriptor size the firmware reports. Relies on the boot services, the
// console print, the debug output and libfdt.
#include "bootkite/device_tree_reservations.h"

#include <libfdt.h>

#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/print/print.h"

BOOLEAN MustReserveForKernel(UINT32 Type) {
  switch (Type) {
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiUnusableMemory:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
      return TRUE;
    default:
      return FALSE;
  }
}

EFI_STATUS DeviceTreeReserveFirmwareMemory(VOID *Fdt) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status =
      gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_SUCCESS;
  }
  UINTN Pages = EFI_SIZE_TO_PAGES(MapSize) + 1;
  EFI_PHYSICAL_ADDRESS Map = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Map))) {
    return EFI_OUT_OF_RESOURCES;
  }
  MapSize = EFI_PAGES_TO_SIZE(Pages);
  Status = gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &MapKey,
                             &DescriptorSize, &DescriptorVersion);
  // A descriptor size below the record's would have the walk read fields of the next one (or,
  // at 0, never move).
  if (!EFI_ERROR(Status) && DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    UINTN Count = MapSize / DescriptorSize;
    for (UINTN Index = 0; Index < Count; Index++) {
      const EFI_MEMORY_DESCRIPTOR *Descriptor =
          reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map + Index * DescriptorSize);
      if (!MustReserveForKernel(Descriptor->Type)) {
        continue;
      }
      UINT64 Length = EFI_PAGES_TO_SIZE(Descriptor->NumberOfPages);
      DEBUG_MSG(DEBUG_LEVEL_VERBOSE, "Reserved region of type %d [0x%lX, 0x%lX]\n",
                Descriptor->Type, Descriptor->PhysicalStart, Descriptor->PhysicalStart + Length);
      INT32 Code = fdt_add_mem_rsv(Fdt, Descriptor->PhysicalStart, Length);
      if (Code != 0) {
        ConsolePrint(u"Warning: Fail to add 'memreserve' (err:%d)\n", Code);
      }
    }
  }
  gBS->FreePages(Map, Pages);
  return EFI_SUCCESS;
}
