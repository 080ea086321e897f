// ConnectAllControllers (connect_all.h). The handle list is taken afresh each round: connecting
// makes new handles (partitions, children) and the dispatcher new drivers. Relies on gBS and
// dxe_dispatch.h.
#include "bootkite/connect_all.h"

#include "bootkite/dxe_dispatch.h"
#include "common/lib/globals.h"
#include "common/lib/pool.h"

EFI_STATUS ConnectAllControllers() {
  EFI_STATUS Dispatched;
  do {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
      return EFI_SUCCESS;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    }
    FreePool(Handles);
    Dispatched = RunDxeDispatcher();
  } while (!EFI_ERROR(Dispatched));
  return EFI_SUCCESS;
}
