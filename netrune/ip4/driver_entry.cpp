// Netrune's image entry: the name its assertion lines carry and ModuleEntry, which the library
// set-up (common/lib/image_entry.cpp) calls once the table pointers and the UART are ready.
#include "common/lib/image_entry.h"
#include "uefi/base.h"

extern "C" const CHAR8 kModuleImageName[] = "Netrune";

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return EFI_SUCCESS;
}
