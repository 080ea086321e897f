// Starting a Linux kernel with a device tree: kernel, RAM disk and tree loaded and placed, the
// tree completed, the secondary cores parked when the board asks for it, and the hand-off.
// Relies on the kernel placement, FetchImage, the device-tree preparation, the spin table and
// JumpToKernel.
#pragma once

#include "uefi/protocol/device_path.h"

// Loads the kernel at MemoryBase + 0x80000 (else below MemoryBase + the load limit, moved to
// 0x80000 into a 2 MiB block), the RAM disk (optional; a legacy image header is skipped) and
// the device tree (from TreePath, or the firmware's configuration table when it is NULL), lets
// UpdateDeviceTree add CommandLine (may be NULL) and the rest, and enters the kernel. Returns
// only on failure, after a console message, with everything it loaded given back.
EFI_STATUS LaunchWithDeviceTree(EFI_PHYSICAL_ADDRESS MemoryBase,
                                EFI_DEVICE_PATH_PROTOCOL *KernelPath,
                                EFI_DEVICE_PATH_PROTOCOL *InitrdPath,
                                EFI_DEVICE_PATH_PROTOCOL *TreePath, const CHAR8 *CommandLine);
