// The ATAG (32-bit style) boot, which this processor does not offer.
#pragma once

#include "uefi/system_table.h"

// Loads nothing and returns EFI_UNSUPPORTED; the loader entry reports it.
EFI_STATUS LaunchWithAtags(EFI_PHYSICAL_ADDRESS MemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelPath,
                           EFI_DEVICE_PATH_PROTOCOL *InitrdPath, const CHAR8 *CommandLine,
                           UINTN MachineNumber);
