// The platform's disk I/O driver: a driver binding that takes every controller with a block
// I/O protocol (opened BY_DRIVER) and puts EFI_DISK_IO_PROTOCOL beside it, reading and writing
// at any byte offset through whole blocks. U-Boot offers block I/O but no disk I/O, and the
// partition driver and the loader's partition short forms need it. Relies on boot services.
#pragma once

#include "uefi/protocol/block_io.h"
#include "uefi/protocol/disk_io.h"
#include "uefi/protocol/driver_binding.h"

#define DISK_IO_DRIVER_VERSION 0x10u

// Installs the driver binding on *DriverBindingHandle (a new handle when it is none), owned by
// ImageHandle. EFI_ALREADY_STARTED when it is installed already in this firmware.
EFI_STATUS DiskIoDriverInstall(EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle);

// Stops every controller the driver manages and uninstalls the binding.
EFI_STATUS DiskIoDriverUninstall();
