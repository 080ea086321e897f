// The platform's ARP driver: a driver-binding driver that takes every controller carrying the
// managed network service binding and publishes on it the ARP service binding, whose children
// each get an EFI_ARP_PROTOCOL; one MNP child (EtherType 0x0806) and one cache per controller.
// Relies on boot services and the MNP protocols only.
#pragma once

#include "uefi/protocol/arp.h"
#include "uefi/protocol/driver_binding.h"

#define ARP_DRIVER_VERSION 0x10u

// Installs the driver binding on *DriverBindingHandle (a new handle when it is none), with
// ImageHandle as the image that owns it. EFI_ALREADY_STARTED when it is installed already.
// Controllers are bound by the driver model (ConnectController).
EFI_STATUS ArpDriverInstall(EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle);

// Stops every controller the driver manages (children destroyed, service bindings
// uninstalled, MNP children given back) and uninstalls the driver binding. The error of the
// first controller that cannot be stopped is returned and the binding stays installed.
EFI_STATUS ArpDriverUninstall();

// The driver binding record while installed, else none.
EFI_DRIVER_BINDING_PROTOCOL *ArpDriverBinding();
