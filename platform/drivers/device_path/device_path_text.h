// The platform's device-path services: EFI_DEVICE_PATH_TO_TEXT_PROTOCOL,
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL and EFI_DEVICE_PATH_UTILITIES_PROTOCOL, with the text forms
// of the node kinds the loader and the platform use and the generic forms for the rest. Relies
// on boot services and common/lib's device-path utilities.
#pragma once

#include "uefi/protocol/device_path.h"

// Protocol records (constant members; installed as they are).
extern EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gPlatformDevicePathToText;
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gPlatformDevicePathFromText;
extern EFI_DEVICE_PATH_UTILITIES_PROTOCOL gPlatformDevicePathUtilities;

// Bits of what DevicePathServicesInstall put in place.
#define DEVICE_PATH_SERVICE_TO_TEXT 0x1u
#define DEVICE_PATH_SERVICE_FROM_TEXT 0x2u
#define DEVICE_PATH_SERVICE_UTILITIES 0x4u

// Installs on *Handle (a new handle when none) each of the three protocols the firmware does
// not offer yet, so that a firmware's own services stay in charge where it has them. *Installed
// (optional) receives the DEVICE_PATH_SERVICE_* bits of what was installed; installing nothing
// is success.
EFI_STATUS DevicePathServicesInstall(EFI_HANDLE *Handle, UINT32 *Installed);

// Takes back what DevicePathServicesInstall installed (the bits it reported) from Handle.
EFI_STATUS DevicePathServicesUninstall(EFI_HANDLE Handle, UINT32 Installed);

// Texts the from-text service refused, by reason (each also said at DEBUG_LEVEL_INFO).
struct DEVICE_PATH_TEXT_REFUSALS {
  UINT64 Syntax;  // a known keyword with arguments that do not fit it, or an empty text
  UINT64 Size;    // a node or path larger than a device path may be, or a text too long
  UINT64 NoMemory;
};
const DEVICE_PATH_TEXT_REFUSALS *DevicePathTextRefusals();
