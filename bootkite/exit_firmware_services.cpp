// The ExitBootServices loop. Between the map that is read and ExitBootServices nothing is
// allocated or printed, so the key can only have gone stale through the firmware itself (an
// event of the exit, a timer): then the pages go back and the map is read anew. Relies on gBS
// and gImageHandle.
#include "bootkite/exit_firmware_services.h"

#include "common/lib/globals.h"

EFI_STATUS ExitFirmwareServices() {
  for (;;) {
    UINTN MapSize = 0;
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    UINT32 DescriptorVersion = 0;
    EFI_PHYSICAL_ADDRESS Map = 0;
    UINTN Pages = 0;
    EFI_STATUS Status =
        gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Pages = EFI_SIZE_TO_PAGES(MapSize) + 1;
      Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Map);
      if (EFI_ERROR(Status)) {
        // Retrying could not get further: the caller still has the boot services to report it.
        return Status;
      }
      MapSize = EFI_PAGES_TO_SIZE(Pages);
      Status = gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &MapKey,
                                 &DescriptorSize, &DescriptorVersion);
    } else if (EFI_ERROR(Status)) {
      return Status;
    }
    if (!EFI_ERROR(Status)) {
      Status = gBS->ExitBootServices(gImageHandle, MapKey);
      if (!EFI_ERROR(Status)) {
        return EFI_SUCCESS;
      }
    }
    if (Map != 0) {
      gBS->FreePages(Map, Pages);
    }
  }
}
