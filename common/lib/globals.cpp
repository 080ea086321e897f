// The module-wide table pointers and module name (see globals.h).
#include "common/lib/globals.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;
const CHAR8 *gModuleName = "";
