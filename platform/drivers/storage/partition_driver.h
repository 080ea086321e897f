// The platform's partition driver: a driver binding that reads the GUID partition table of
// every disk (a controller with block I/O that is no partition itself, disk I/O and a device
// path) and makes one child handle per partition, with the disk's path followed by a
// hard-drive node and a block I/O protocol confined to the partition's blocks. The disk I/O
// driver then puts disk I/O on each child. Relies on boot services and gpt.h.
#pragma once

#include "platform/drivers/storage/gpt.h"
#include "uefi/protocol/driver_binding.h"

#define PARTITION_DRIVER_VERSION 0x10u

EFI_STATUS PartitionDriverInstall(EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle);
EFI_STATUS PartitionDriverUninstall();

// What the driver refused of the partition tables it read.
const GPT_REFUSALS *PartitionDriverRefusals();
