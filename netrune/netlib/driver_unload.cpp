// NetDriverUnload (driver_unload.h). Relies on gBS, the driver binding and component name
// declarations and the pool (the handle buffer is the firmware's pool memory).
#include "netrune/netlib/driver_unload.h"

#include "common/lib/globals.h"
#include "common/lib/pool.h"
#include "uefi/protocol/component_name.h"
#include "uefi/protocol/driver_binding.h"

// Uninstalling takes the interface pointer as well as the GUID, so the pointer is looked up first;
// a handle without the protocol is left as it is, so a binding may carry both component names, one
// or neither.
static VOID NetUninstallIfPresent(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, Protocol, &Interface))) {
    gBS->UninstallProtocolInterface(Handle, Protocol, Interface);
  }
}

EFI_STATUS NetDriverUnload(EFI_HANDLE ImageHandle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  for (UINTN I = 0; I < Count; I++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    // The image recorded in the binding decides, not the handle it sits on, so a driver with
    // several bindings has each of them handled in turn.
    if (EFI_ERROR(
            gBS->HandleProtocol(Handles[I], &kEfiDriverBindingProtocolGuid, (VOID **)&Binding)) ||
        Binding->ImageHandle != ImageHandle) {
      continue;
    }
    for (UINTN J = 0; J < Count; J++) {
      // This has to precede the uninstall below, because the firmware reaches the driver's Stop
      // through the binding on DriverBindingHandle. The null child handle asks for the whole
      // controller to be released, not one child.
      gBS->DisconnectController(Handles[J], Binding->DriverBindingHandle, nullptr);
    }
    gBS->UninstallProtocolInterface(Handles[I], &kEfiDriverBindingProtocolGuid, Binding);
    NetUninstallIfPresent(Handles[I], &kEfiComponentNameProtocolGuid);
    NetUninstallIfPresent(Handles[I], &kEfiComponentName2ProtocolGuid);
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}
