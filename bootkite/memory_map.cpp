// The two-call memory-map read shared by the reservations walk and the boot-services exit.
// Relies on gBS.
#include "bootkite/memory_map.h"

#include "common/lib/globals.h"
#include "common/lib/memory.h"

// Asks for the size with no buffer, then reads the map into freshly allocated pages; after a
// failure Map holds none.
EFI_STATUS ReadMemoryMap(LOADER_MEMORY_MAP *Map) {
  ZeroMem(Map, sizeof(*Map));
  EFI_STATUS Status = gBS->GetMemoryMap(&Map->MapSize, nullptr, &Map->MapKey, &Map->DescriptorSize,
                                        &Map->DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // A size query that succeeds still yields no map, so it becomes an error.
    return EFI_ERROR(Status) ? Status : EFI_BUFFER_TOO_SMALL;
  }
  // A 0x1800-byte map rounds up to 2 pages and gets 3.
  Map->PageCount = EFI_SIZE_TO_PAGES(Map->MapSize) + 1;
  if (EFI_ERROR(
          gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Map->PageCount, &Map->Pages))) {
    Map->Pages = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  // MapSize goes in as the buffer's capacity, spare page included, and comes back as the map's
  // real size.
  Map->MapSize = EFI_PAGES_TO_SIZE(Map->PageCount);
  Status = gBS->GetMemoryMap(&Map->MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map->Pages),
                             &Map->MapKey, &Map->DescriptorSize, &Map->DescriptorVersion);
  if (EFI_ERROR(Status)) {
    ReleaseMemoryMap(Map);
  }
  return Status;
}

VOID ReleaseMemoryMap(LOADER_MEMORY_MAP *Map) {
  if (Map->Pages != 0) {
    gBS->FreePages(Map->Pages, Map->PageCount);
    // Makes a second release do nothing.
    Map->Pages = 0;
  }
}
