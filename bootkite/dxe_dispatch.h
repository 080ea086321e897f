// The PI dispatcher, reached through the DXE services table when the firmware publishes one
// (U-Boot does not). Relies on the configuration tables.
#pragma once

#include "uefi/base.h"

// Runs the DXE dispatcher once: EFI_SUCCESS when it dispatched a driver, EFI_NOT_FOUND when it
// had none to dispatch or the firmware has no DXE services.
EFI_STATUS RunDxeDispatcher();
