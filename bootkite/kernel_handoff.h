// The hand-off to a placed kernel: secondary cores woken, boot services left, processor
// prepared, timing report, branch. Relies on the secondary-core wake-up, the boot-services exit,
// the CPU hand-off and the timing report.
#pragma once

#include "uefi/base.h"

// Hands the processor to the kernel at KernelAddress (entered 64 bytes further on when it starts
// with the legacy image header) with the device tree at TreeAddress in x0. Returns only when the
// boot services could not be left, with them still in place.
EFI_STATUS JumpToKernel(EFI_PHYSICAL_ADDRESS KernelAddress, UINTN KernelSize,
                        EFI_PHYSICAL_ADDRESS TreeAddress, UINTN TreeSize);
