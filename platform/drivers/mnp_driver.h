// The platform's managed network driver (MNP): a driver-binding driver that takes every
// controller carrying EFI_SIMPLE_NETWORK_PROTOCOL and publishes on it the MNP service binding,
// whose children each get an EFI_MANAGED_NETWORK_PROTOCOL. Relies on boot services only.
#pragma once

#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/managed_network.h"

#define MNP_DRIVER_VERSION 0x10u

// Installs the driver binding on *DriverBindingHandle (a new handle when it is none), with
// ImageHandle as the image that owns it. EFI_ALREADY_STARTED when it is installed already.
// Controllers are bound by the driver model (ConnectController).
EFI_STATUS MnpDriverInstall(EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle);

// Disconnects the driver from every controller it manages (children destroyed, service
// bindings uninstalled, cards given back) and uninstalls the driver binding. The error of the
// first disconnect that fails is returned and the binding stays installed.
EFI_STATUS MnpDriverUninstall();

// The driver binding record while installed, else none.
EFI_DRIVER_BINDING_PROTOCOL *MnpDriverBinding();
