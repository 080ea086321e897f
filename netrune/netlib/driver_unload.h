// The driver's default unload: disconnects every driver binding of this image from every
// controller and uninstalls the binding and its component names. Relies on the boot services.
#pragma once

#include "uefi/system_table.h"

// EFI_SUCCESS, or the failure of LocateHandleBuffer.
EFI_STATUS NetDriverUnload(EFI_HANDLE ImageHandle);
