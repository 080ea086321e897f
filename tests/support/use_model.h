// Host tests only: UseModel points the module globals (gST, gBS, gRT, gImageHandle,
// gModuleName) at a firmware model's tables, for tests of Netrune's code outside an image, and
// has the model take back the packet buffer's record cache before it reports leaks. Relies on
// the model outliving the globals' use.
#pragma once

#include "common/lib/globals.h"
#include "netrune/netlib/packet.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"

// Records the packet buffer keeps for reuse are not leaks: the model gives them back before
// every leak report and at its teardown (a test that binds the globals some other way, such as
// through StaticModuleBinding, calls this itself).
inline void ReleaseNetruneCachesBeforeReports(FirmwareModel &Model) {
  Model.Memory().AddCacheRelease(NetPacketReleaseCache);
}

// Also used inside allocation sweeps, where every run has a model of its own.
inline void UseModel(FirmwareModel &Model) {
  gST = Model.SystemTable();
  gBS = Model.BootServices();
  gRT = Model.RuntimeServices();
  gImageHandle = Model.FirmwareImageHandle();
  gModuleName = "Netrune";
  ReleaseNetruneCachesBeforeReports(Model);
}
