// PlatformSupport's image entry: on a firmware that lacks them (U-Boot's UEFI) it adds the
// deferred procedure call service, the MNP and ARP drivers, the device-path services the
// firmware does not offer (U-Boot has no device-path-from-text service) and the disk I/O
// driver (U-Boot has block I/O but no disk I/O), and stays resident; PlatformSupportUnload
// takes them back. Relies on the drivers' install routines and the library set-up.
#include "platform/drivers/support_image/platform_support.h"

#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "common/print/print.h"
#include "platform/drivers/arp_driver.h"
#include "platform/drivers/device_path/device_path_text.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "platform/drivers/storage/disk_io.h"
#include "uefi/base.h"

extern "C" const CHAR8 kModuleImageName[] = "PlatformSupport";

namespace {

// The set-up steps in order; each one's undo is in TakeBack.
enum SUPPORT_STEP : UINT32 {
  StepNone,
  StepDpc,
  StepMnp,
  StepArp,
  StepPaths,
  StepDiskIo,
};

UINT32 mDone = StepNone;
EFI_HANDLE mPathHandle;
UINT32 mPathServices;

// Takes back the steps done so far, last first; the first failure is returned.
EFI_STATUS TakeBack() {
  EFI_STATUS Result = EFI_SUCCESS;
  EFI_STATUS Status = EFI_SUCCESS;
  switch (mDone) {
    case StepDiskIo:
      Status = DiskIoDriverUninstall();
      Result = EFI_ERROR(Result) ? Result : Status;
      [[fallthrough]];
    case StepPaths:
      Status = DevicePathServicesUninstall(mPathHandle, mPathServices);
      Result = EFI_ERROR(Result) ? Result : Status;
      [[fallthrough]];
    case StepArp:
      Status = ArpDriverUninstall();
      Result = EFI_ERROR(Result) ? Result : Status;
      [[fallthrough]];
    case StepMnp:
      Status = MnpDriverUninstall();
      Result = EFI_ERROR(Result) ? Result : Status;
      [[fallthrough]];
    case StepDpc:
      Status = UninstallDpcProtocol();
      Result = EFI_ERROR(Result) ? Result : Status;
      [[fallthrough]];
    default:
      break;
  }
  mDone = StepNone;
  return Result;
}

}  // namespace

// The DPC service goes on a handle of its own, the MNP binding on the image handle (as a
// driver's first binding usually does) and the ARP and disk I/O bindings on new handles, since
// one handle carries one driver binding; the device-path services share a handle. When a step
// fails the earlier ones are taken back, so that a refused image leaves no protocol pointing
// into code the firmware unloads.
EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  EFI_HANDLE DpcHandle = nullptr;
  EFI_HANDLE MnpHandle = ImageHandle;
  EFI_HANDLE ArpHandle = nullptr;
  EFI_HANDLE DiskIoHandle = nullptr;
  const CHAR16 *Failed = nullptr;
  mDone = StepNone;
  mPathHandle = nullptr;
  mPathServices = 0;
  EFI_STATUS Status = InstallDpcProtocol(&DpcHandle);
  if (EFI_ERROR(Status)) {
    Failed = u"the DPC service";
    goto OnError;
  }
  mDone = StepDpc;
  Status = MnpDriverInstall(ImageHandle, &MnpHandle);
  if (EFI_ERROR(Status)) {
    Failed = u"the MNP driver";
    goto OnError;
  }
  mDone = StepMnp;
  Status = ArpDriverInstall(ImageHandle, &ArpHandle);
  if (EFI_ERROR(Status)) {
    Failed = u"the ARP driver";
    goto OnError;
  }
  mDone = StepArp;
  Status = DevicePathServicesInstall(&mPathHandle, &mPathServices);
  if (EFI_ERROR(Status)) {
    Failed = u"the device-path services";
    goto OnError;
  }
  mDone = StepPaths;
  Status = DiskIoDriverInstall(ImageHandle, &DiskIoHandle);
  if (EFI_ERROR(Status)) {
    Failed = u"the disk I/O driver";
    goto OnError;
  }
  mDone = StepDiskIo;
  ConsolePrint(u"PlatformSupport: DPC, MNP and ARP installed\r\n");
  ConsolePrint(u"PlatformSupport: device path%s%s%s, disk I/O installed\r\n",
               (mPathServices & DEVICE_PATH_SERVICE_TO_TEXT) != 0 ? u" to text" : u"",
               (mPathServices & DEVICE_PATH_SERVICE_FROM_TEXT) != 0 ? u" from text" : u"",
               (mPathServices & DEVICE_PATH_SERVICE_UTILITIES) != 0 ? u" utilities" : u"");
  return EFI_SUCCESS;

OnError:
  TakeBack();
  ConsolePrint(u"PlatformSupport: %s cannot be installed: %r\r\n", Failed, Status);
  return Status;
}

EFI_STATUS PlatformSupportUnload() {
  return TakeBack();
}
