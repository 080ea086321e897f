// Compiles every UEFI and PI declaration with the AArch64 module flags (-mstrict-align among
// them), where packed records and alignment warnings differ from the host build.
#include "uefi/uefi.h"
