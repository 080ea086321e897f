// The image entry point: the library set-up steps (module name, table pointers, on the host the
// model's access table, the UART) and then the module's ModuleEntry. Relies on globals.h,
// common/debug and, on the host, host/host_access.h.
#include "common/lib/image_entry.h"

#include "common/debug/debug.h"
#include "common/lib/globals.h"

#if defined(NETRUNE_HOST_BUILD)
#include "common/lib/host/host_access.h"
#include "common/lib/protocols.h"
#define NETRUNE_IMAGE_EXPORT __attribute__((visibility("default")))
#else
#define NETRUNE_IMAGE_EXPORT
#endif

extern "C" NETRUNE_IMAGE_EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                                                    EFI_SYSTEM_TABLE *SystemTable) {
  // The name comes first so that even an assertion in the set-up names the module.
  gModuleName = kModuleImageName;
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

#if defined(NETRUNE_HOST_BUILD)
  // Each image is its own shared object with its own access pointer: pick up the model's table
  // before anything touches a device. Without one, whatever is installed stays.
  const HOST_ACCESS_OPS *Ops = nullptr;
  if (EfiGetSystemConfigurationTable(&kHostAccessTableGuid, &Ops) == EFI_SUCCESS &&
      Ops != nullptr) {
    HostAccessInstall(Ops);
  }
#endif

  EFI_STATUS Status = UartSetUp();
  ASSERT_EFI_ERROR(Status);

  return ModuleEntry(ImageHandle, SystemTable);
}
