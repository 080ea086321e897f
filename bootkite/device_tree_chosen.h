// The "chosen" node of the tree handed to the kernel: its command line and the RAM-disk range.
// Relies on libfdt and the debug output.
#pragma once

#include "uefi/base.h"

// Finds or creates "chosen" under the root of Fdt (opened for editing), sets "bootargs" to
// CommandLine when it is given and not empty, and "linux,initrd-start" / "linux,initrd-end" when
// InitrdSize is not 0. A property that cannot be set is reported and left as it was.
// EFI_NOT_FOUND when "chosen" can neither be found nor created.
EFI_STATUS DeviceTreeFillChosen(VOID *Fdt, const CHAR8 *CommandLine, UINT64 InitrdStart,
                                UINT64 InitrdSize);
