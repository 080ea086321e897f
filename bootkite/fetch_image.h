// FetchImage: reads the whole file or image a device path names into pages allocated as the
// caller asks, through the first image source that recognises the resolved path. Relies on
// resolve_device_path.h and the sources of image_source.h.
#pragma once

#include "uefi/protocol/device_path.h"

// AllocationType and *Address as for AllocatePages: AllocateAddress places the image at
// *Address, AllocateMaxAddress at or below it, AllocateAnyPages anywhere (the file-system,
// firmware-volume and memory-range sources fall back to anywhere when the firmware is out of
// room at the place asked for). On success *Address is the image's start and *ImageSize its size;
// the caller owns the pages (EfiBootServicesCode) and frees them with FreePages. An expanded
// short-form path made on the way is freed here. EFI_UNSUPPORTED when no source recognises the
// path.
EFI_STATUS FetchImage(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE AllocationType,
                      EFI_PHYSICAL_ADDRESS *Address, UINTN *ImageSize);
