// The memory base: the range list first (what the platform says is RAM), the memory map second.
// In the map, RAM is what may be cached write-back and is no memory-mapped I/O: firmware keeps
// reserved regions of RAM (a tree or a table at the base of RAM) typed as reserved, and those
// still start the RAM. Relies on the range list, the memory map read and the containing-record
// helper.
#include "bootkite/memory_base.h"

#include "bootkite/memory_map.h"
#include "bootkite/ram_ranges.h"
#include "common/lib/containing_record.h"
#include "uefi/system_table.h"

namespace {

BOOLEAN LowestRange(EFI_PHYSICAL_ADDRESS *Base) {
  LIST_ENTRY Ranges;
  CollectRamRanges(&Ranges);
  BOOLEAN Found = FALSE;
  EFI_PHYSICAL_ADDRESS Lowest = ~(EFI_PHYSICAL_ADDRESS)0;
  for (LIST_ENTRY *Link = GetFirstNode(&Ranges); !IsNull(&Ranges, Link);
       Link = GetNextNode(&Ranges, Link)) {
    const RAM_RANGE *Range = BASE_CR(Link, RAM_RANGE, Link);
    if (Range->PhysicalStart < Lowest) {
      Lowest = Range->PhysicalStart;
    }
    Found = TRUE;
  }
  FreeRamRanges(&Ranges);
  *Base = Lowest;
  return Found;
}

BOOLEAN LowestMappedRam(EFI_PHYSICAL_ADDRESS *Base) {
  LOADER_MEMORY_MAP Map;
  if (EFI_ERROR(ReadMemoryMap(&Map))) {
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  EFI_PHYSICAL_ADDRESS Lowest = ~(EFI_PHYSICAL_ADDRESS)0;
  for (UINTN Offset = 0; Map.DescriptorSize != 0 && Offset + Map.DescriptorSize <= Map.MapSize;
       Offset += Map.DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *Descriptor =
        reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map.Pages + Offset);
    if ((Descriptor->Attribute & EFI_MEMORY_WB) == 0 || Descriptor->Type == EfiMemoryMappedIO ||
        Descriptor->Type == EfiMemoryMappedIOPortSpace || Descriptor->NumberOfPages == 0) {
      continue;
    }
    if (Descriptor->PhysicalStart < Lowest) {
      Lowest = Descriptor->PhysicalStart;
    }
    Found = TRUE;
  }
  ReleaseMemoryMap(&Map);
  *Base = Lowest;
  return Found;
}

}  // namespace

EFI_STATUS FindSystemMemoryBase(EFI_PHYSICAL_ADDRESS *Base) {
  if (LowestRange(Base) || LowestMappedRam(Base)) {
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
