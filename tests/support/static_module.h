// For tests that link module code statically: binds the module's globals (gImageHandle, gST,
// gBS, gRT, gModuleName) and its host access table to the live model, and undoes it after.
// Included by tests only: it uses the `common` library, which the model itself never links.
#pragma once

#include "common/lib/globals.h"
#include "common/lib/host/host_access.h"
#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"

class StaticModuleBinding {
 public:
  explicit StaticModuleBinding(FirmwareModel &Model, const CHAR8 *ModuleName = "Test",
                               const std::u16string &LoadOptions = u"")
      : PreviousAccess_(HostAccessInstall(&Model.Devices().Ops())) {
    gImageHandle = Model.Images().CreateStaticImageHandle(LoadOptions);
    gST = Model.SystemTable();
    gBS = Model.SystemTable()->BootServices;
    gRT = Model.SystemTable()->RuntimeServices;
    gModuleName = ModuleName;
  }
  ~StaticModuleBinding() {
    HostAccessInstall(PreviousAccess_);
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
  }
  StaticModuleBinding(const StaticModuleBinding &) = delete;
  StaticModuleBinding &operator=(const StaticModuleBinding &) = delete;

  EFI_HANDLE ImageHandle() const { return gImageHandle; }

 private:
  const HOST_ACCESS_OPS *PreviousAccess_;
};

// Installs only the host access table (for tests that run the module's entry through
// RunStaticImage, which sets the globals itself).
inline const HOST_ACCESS_OPS *InstallStaticHostAccess(FirmwareModel &Model) {
  return HostAccessInstall(&Model.Devices().Ops());
}
