// PlatformSupport's image entry: on a firmware that has a simple network but nothing above it
// (U-Boot's UEFI) it adds the deferred procedure call service and the MNP and ARP drivers, and
// stays resident. Relies on dpc.h, mnp_driver.h, arp_driver.h and the library set-up.
#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "common/print/print.h"
#include "platform/drivers/arp_driver.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "uefi/base.h"

extern "C" const CHAR8 kModuleImageName[] = "PlatformSupport";

// The DPC service goes on a handle of its own, the MNP binding on the image handle (as a
// driver's first binding usually does) and the ARP binding on a new handle, since one handle
// carries one driver binding. When a step fails the earlier ones are taken back, so that a
// refused image leaves no protocol pointing into code the firmware unloads.
EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  EFI_HANDLE DpcHandle = nullptr;
  EFI_STATUS Status = InstallDpcProtocol(&DpcHandle);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"PlatformSupport: the DPC service cannot be installed: %r\r\n", Status);
    return Status;
  }
  EFI_HANDLE MnpHandle = ImageHandle;
  Status = MnpDriverInstall(ImageHandle, &MnpHandle);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"PlatformSupport: the MNP driver cannot be installed: %r\r\n", Status);
    UninstallDpcProtocol();
    return Status;
  }
  EFI_HANDLE ArpHandle = nullptr;
  Status = ArpDriverInstall(ImageHandle, &ArpHandle);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"PlatformSupport: the ARP driver cannot be installed: %r\r\n", Status);
    MnpDriverUninstall();
    UninstallDpcProtocol();
    return Status;
  }
  ConsolePrint(u"PlatformSupport: DPC, MNP and ARP installed\r\n");
  return EFI_SUCCESS;
}
