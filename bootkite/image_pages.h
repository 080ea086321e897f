// Pages for a loaded image: whole 4 KiB pages of EfiBootServicesCode as the caller's allocation
// type and address ask, with the fallback to anywhere that the file-system, firmware-volume and
// memory-range sources use. Relies on boot services.
#pragma once

#include "uefi/system_table.h"

// Pages for Size bytes at *Address as AllocationType says. When the firmware has no room there
// (EFI_OUT_OF_RESOURCES, and only then) and the caller did not already ask for anywhere, the
// pages are taken anywhere instead. A Size of 0 is EFI_INVALID_PARAMETER: there is no image to
// place.
EFI_STATUS AllocateImagePages(EFI_ALLOCATE_TYPE AllocationType, UINTN Size,
                              EFI_PHYSICAL_ADDRESS *Address);

// The same without the fallback.
EFI_STATUS AllocateImagePagesExactly(EFI_ALLOCATE_TYPE AllocationType, UINTN Size,
                                     EFI_PHYSICAL_ADDRESS *Address);

// Gives back the pages of an image of Size bytes at Address.
VOID FreeImagePages(EFI_PHYSICAL_ADDRESS Address, UINTN Size);
