// The module-wide table pointers and identity that every image of ours carries. Each image has
// its own copy (on the host each image is a separate shared object), set by the library set-up
// before the module's entry runs.
#pragma once

#include "uefi/system_table.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// "Netrune" or "Bootkite": the name printed in assertion lines. Defined in common/lib; each
// module's entry sets it before anything else runs (unit tests set it themselves).
extern const CHAR8 *gModuleName;
