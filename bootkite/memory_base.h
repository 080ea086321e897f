// The system-memory base all placement is relative to: the lowest start of the system-memory
// ranges the platform describes, or, on a firmware that publishes no HOB list (U-Boot), the
// lowest RAM the UEFI memory map shows. Relies on the range list and the memory map.
#pragma once

#include "uefi/base.h"

// EFI_SUCCESS with *Base set; EFI_NOT_FOUND when neither source names any RAM.
EFI_STATUS FindSystemMemoryBase(EFI_PHYSICAL_ADDRESS *Base);
