// The ExitBootServices loop. Between the map that is read and ExitBootServices nothing is
// allocated or printed, so the key can only have gone stale through the firmware itself (an
// event of the exit, a timer): then the pages go back and the map is read anew. Relies on the
// memory-map read, gBS and gImageHandle.
#include "bootkite/exit_firmware_services.h"

#include "bootkite/memory_map.h"
#include "common/lib/globals.h"

EFI_STATUS ExitFirmwareServices() {
  for (;;) {
    LOADER_MEMORY_MAP Map;
    EFI_STATUS Status = ReadMemoryMap(&Map);
    if (EFI_ERROR(Status)) {
      if (Status == EFI_OUT_OF_RESOURCES || Map.PageCount == 0) {
        // No pages, or no size: retrying could not get further, and the caller still has the
        // boot services to report it.
        return Status;
      }
      continue;  // the map outgrew its pages while it was read: read it again
    }
    if (!EFI_ERROR(gBS->ExitBootServices(gImageHandle, Map.MapKey))) {
      return EFI_SUCCESS;
    }
    ReleaseMemoryMap(&Map);
  }
}
