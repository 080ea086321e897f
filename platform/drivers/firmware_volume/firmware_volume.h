// The platform's EFI_FIRMWARE_VOLUME2_PROTOCOL over a firmware volume image in memory (a copy of
// which the volume keeps): files found by name or in turn, read whole or by section, the volume
// read-only. Relies on boot services and ffs_walk.h.
#pragma once

#include "platform/drivers/firmware_volume/ffs_walk.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/firmware_volume2.h"

// Checks the Size bytes at Image as a volume, copies them and installs the protocol (with a copy
// of DevicePath, when given) on a new handle. EFI_VOLUME_CORRUPTED for an image that is no
// volume; nothing is installed then.
EFI_STATUS FirmwareVolumeInstall(const VOID *Image, UINTN Size,
                                 const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE *Handle);

// Uninstalls a volume installed by FirmwareVolumeInstall and frees its copy.
EFI_STATUS FirmwareVolumeUninstall(EFI_HANDLE Handle);

// What the volume on Handle passed over (also the header refusals of failed installs, on the
// handle none: NULL).
const FFS_REFUSALS *FirmwareVolumeRefusals(EFI_HANDLE Handle);
