// Host tests only: UseModel points the module globals (gST, gBS, gRT, gImageHandle,
// gModuleName) at a firmware model's tables, for tests of Netrune's code outside an image.
// Relies on the model outliving the globals' use.
#pragma once

#include "common/lib/globals.h"
#include "platform/core/firmware_model.h"

// Also used inside allocation sweeps, where every run has a model of its own.
inline void UseModel(FirmwareModel &Model) {
  gST = Model.SystemTable();
  gBS = Model.BootServices();
  gRT = Model.RuntimeServices();
  gImageHandle = Model.FirmwareImageHandle();
  gModuleName = "Netrune";
}
