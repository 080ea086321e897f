// Putting the three device-path protocols in place where the firmware lacks them (U-Boot has
// no device-path-from-text service, the host model none at all) and taking them back. Relies
// on boot services.
#include "common/lib/globals.h"
#include "platform/drivers/device_path/device_path_text.h"

namespace {

// Installs and removes protocols by walking one table, with a bit mask recording which rows were
// added. Installing skips a protocol that is already present and undoes its own additions if a
// later row fails. The caller passes the same handle and the reported mask back to uninstall.
struct SERVICE {
  UINT32 Bit;
  const EFI_GUID *Guid;
  VOID *Interface;
};

const SERVICE kServices[] = {
    {DEVICE_PATH_SERVICE_TO_TEXT, &kEfiDevicePathToTextProtocolGuid, &gPlatformDevicePathToText},
    {DEVICE_PATH_SERVICE_FROM_TEXT, &kEfiDevicePathFromTextProtocolGuid,
     &gPlatformDevicePathFromText},
    {DEVICE_PATH_SERVICE_UTILITIES, &kEfiDevicePathUtilitiesProtocolGuid,
     &gPlatformDevicePathUtilities},
};

}  // namespace

EFI_STATUS DevicePathServicesInstall(EFI_HANDLE *Handle, UINT32 *Installed) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (const SERVICE &Service : kServices) {
    VOID *Existing = nullptr;
    // A row found here leaves its bit clear, so uninstall won't touch it: if only to-text exists,
    // Done ends as 0x2 | 0x4 = 0x6.
    if (!EFI_ERROR(gBS->LocateProtocol(Service.Guid, nullptr, &Existing))) {
      continue;
    }
    // When *Handle is null, the first install stores a new handle there, and later rows join it.
    Status = gBS->InstallProtocolInterface(Handle, Service.Guid, EFI_NATIVE_INTERFACE,
                                           Service.Interface);
    if (EFI_ERROR(Status)) {
      goto OnInstallError;
    }
    Done |= Service.Bit;
  }
  if (Installed != nullptr) {
    *Installed = Done;
  }
  return EFI_SUCCESS;

OnInstallError:
  // Done excludes the failed row; *Installed stays unwritten.
  DevicePathServicesUninstall(*Handle, Done);
  return Status;
}

EFI_STATUS DevicePathServicesUninstall(EFI_HANDLE Handle, UINT32 Installed) {
  EFI_STATUS Result = EFI_SUCCESS;
  for (const SERVICE &Service : kServices) {
    if ((Installed & Service.Bit) == 0) {
      continue;
    }
    EFI_STATUS Status = gBS->UninstallProtocolInterface(Handle, Service.Guid, Service.Interface);
    if (EFI_ERROR(Status)) {
      // The loop goes on so the remaining rows are still tried; the last error wins.
      Result = Status;
    }
  }
  return Result;
}
