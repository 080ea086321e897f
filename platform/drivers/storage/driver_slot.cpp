// Driver slots (driver_slot.h). Relies on gBS and pool.h.
#include "platform/drivers/storage/driver_slot.h"

#include "common/lib/globals.h"
#include "common/lib/pool.h"

// Keeps one driver binding registered through a slot the caller owns. Install copies the template
// into the slot, publishes that copy and notes the boot services table it went into; uninstall
// goes ahead when that same table is still current. The slot must outlive the installation, since
// the firmware holds a pointer into it.
EFI_STATUS DriverSlotInstall(DRIVER_SLOT *Slot, const EFI_DRIVER_BINDING_PROTOCOL *Template,
                             EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle) {
  if (DriverBindingHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Slot->Installed && Slot->InstalledIn == gBS) {
    return EFI_ALREADY_STARTED;
  }
  Slot->Binding = *Template;
  Slot->Binding.ImageHandle = ImageHandle;
  EFI_STATUS Status = gBS->InstallProtocolInterface(
      DriverBindingHandle, &kEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Slot->Binding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Known after the install call, which creates a handle when none was given; uninstalling needs
  // it.
  Slot->Binding.DriverBindingHandle = *DriverBindingHandle;
  Slot->Installed = TRUE;
  Slot->InstalledIn = gBS;
  return EFI_SUCCESS;
}

EFI_STATUS DriverSlotUninstall(DRIVER_SLOT *Slot, const EFI_GUID *Managed) {
  if (!Slot->Installed || Slot->InstalledIn != gBS) {
    return EFI_NOT_STARTED;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Managed, nullptr, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      gBS->DisconnectController(Handles[Index], Slot->Binding.DriverBindingHandle, nullptr);
    }
    FreePool(Handles);
  }
  EFI_STATUS Status = gBS->UninstallProtocolInterface(
      Slot->Binding.DriverBindingHandle, &kEfiDriverBindingProtocolGuid, &Slot->Binding);
  // Installed stays TRUE on failure, so a later call can retry.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Slot->Installed = FALSE;
  return EFI_SUCCESS;
}
