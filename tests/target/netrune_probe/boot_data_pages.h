// How many pages of boot-services data the firmware's memory map holds: on a firmware whose pool
// allocations take whole pages (U-Boot's do), what a driver still holds after it stopped shows
// here. Relies on the boot services' memory map only.
#pragma once

#include "uefi/base.h"

// The count, or EFI_ERROR in *Status (the map could not be read).
UINT64 BootServicesDataPages(EFI_STATUS *Status);
