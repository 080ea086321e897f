// Memory reservations of the tree handed to the kernel: every firmware region of the UEFI memory
// map that the kernel must not use. Relies on the boot services' memory map and libfdt.
#pragma once

#include "uefi/system_table.h"

// TRUE for the memory types the kernel must keep its hands off: reserved, runtime code and data,
// unusable, ACPI reclaim and ACPI NVS.
BOOLEAN MustReserveForKernel(UINT32 Type);

// Reads the UEFI memory map and adds one reservation to Fdt (opened for editing) for each region
// MustReserveForKernel accepts; a reservation that does not fit is reported on the console and
// skipped. EFI_OUT_OF_RESOURCES when no buffer for the map can be had; a map that cannot be read
// adds nothing and is not an error. Allocates and frees the map's pages.
EFI_STATUS DeviceTreeReserveFirmwareMemory(VOID *Fdt);
