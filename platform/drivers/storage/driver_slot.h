// The one driver binding of each storage driver: installed at most once per firmware (one left
// from a firmware that is gone, as a torn-down host model, is forgotten), and uninstalled after
// the driver was disconnected from every controller it may manage. Relies on boot services.
#pragma once

#include "uefi/protocol/driver_binding.h"

struct DRIVER_SLOT {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  BOOLEAN Installed;
  EFI_BOOT_SERVICES *InstalledIn;
};

// Installs Slot's binding (Supported, Start, Stop and Version from Template) on
// *DriverBindingHandle (a new handle when it is none), owned by ImageHandle.
// EFI_ALREADY_STARTED when the slot is installed already in this firmware.
EFI_STATUS DriverSlotInstall(DRIVER_SLOT *Slot, const EFI_DRIVER_BINDING_PROTOCOL *Template,
                             EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle);

// Disconnects the driver from every handle carrying Managed, then uninstalls the binding.
// EFI_NOT_STARTED when it is not installed in this firmware.
EFI_STATUS DriverSlotUninstall(DRIVER_SLOT *Slot, const EFI_GUID *Managed);
