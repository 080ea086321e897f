// Walking the UEFI memory map into memory-reservation entries, stepped by the descriptor size the
// firmware reports. Relies on the memory-map read, the console print, the debug output and
// libfdt.
#include "bootkite/device_tree_reservations.h"

#include <libfdt.h>

#include "bootkite/memory_map.h"
#include "common/debug/debug.h"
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
  LOADER_MEMORY_MAP Map;
  EFI_STATUS Status = ReadMemoryMap(&Map);
  if (Status == EFI_OUT_OF_RESOURCES) {
    return Status;
  }
  // A map that cannot be read reserves nothing. A descriptor size below the record's would
  // have the walk read fields of the next one (or, at 0, never move).
  if (EFI_ERROR(Status) || Map.DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    ReleaseMemoryMap(&Map);
    return EFI_SUCCESS;
  }
  UINTN Count = Map.MapSize / Map.DescriptorSize;
  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_MEMORY_DESCRIPTOR *Descriptor =
        reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map.Pages + Index * Map.DescriptorSize);
    if (!MustReserveForKernel(Descriptor->Type)) {
      continue;
    }
    UINT64 Length = EFI_PAGES_TO_SIZE(Descriptor->NumberOfPages);
    DEBUG_MSG(DEBUG_LEVEL_VERBOSE, "Reserved region of type %d [0x%lX, 0x%lX]\n", Descriptor->Type,
              Descriptor->PhysicalStart, Descriptor->PhysicalStart + Length);
    INT32 Code = fdt_add_mem_rsv(Fdt, Descriptor->PhysicalStart, Length);
    if (Code != 0) {
      ConsolePrint(u"Warning: Fail to add 'memreserve' (err:%d)\n", Code);
    }
  }
  ReleaseMemoryMap(&Map);
  return EFI_SUCCESS;
}
