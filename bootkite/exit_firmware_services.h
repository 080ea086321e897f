// Leaving the UEFI boot services for the kernel. Relies on the boot services' memory map and
// ExitBootServices.
#pragma once

#include "uefi/base.h"

// Reads the memory map into fresh pages and exits the boot services with its key, reading the
// map again whenever the key went stale. EFI_SUCCESS once the boot services are gone (from then
// on nothing may use them); an error only while they are still there (no map can be read or no
// pages for it can be had).
EFI_STATUS ExitFirmwareServices();
