// The memory-map walk that counts boot-services data pages. The map's own buffer is loader
// data, so that reading the map does not change what it counts. Relies on common/lib globals.
#include "tests/target/netrune_probe/boot_data_pages.h"

#include "common/lib/globals.h"

UINT64 BootServicesDataPages(EFI_STATUS *Status) {
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  *Status = gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  if (*Status != EFI_BUFFER_TOO_SMALL) {
    return 0;
  }
  // Room for the descriptors the buffer's own allocation may add.
  Size += 4 * DescriptorSize;
  VOID *Map = nullptr;
  *Status = gBS->AllocatePool(EfiLoaderData, Size, &Map);
  if (EFI_ERROR(*Status)) {
    return 0;
  }
  UINT64 Pages = 0;
  *Status = gBS->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, &DescriptorSize, &Version);
  if (!EFI_ERROR(*Status)) {
    for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
      const EFI_MEMORY_DESCRIPTOR *Descriptor =
          (const EFI_MEMORY_DESCRIPTOR *)((const UINT8 *)Map + Offset);
      if (Descriptor->Type == EfiBootServicesData) {
        Pages += Descriptor->NumberOfPages;
      }
    }
  }
  gBS->FreePool(Map);
  return Pages;
}
