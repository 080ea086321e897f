// The refused ATAG boot: a 64-bit Arm kernel only takes a device tree.
#include "bootkite/atag_launch.h"

EFI_STATUS LaunchWithAtags(EFI_PHYSICAL_ADDRESS MemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelPath,
                           EFI_DEVICE_PATH_PROTOCOL *InitrdPath, const CHAR8 *CommandLine,
                           UINTN MachineNumber) {
  return EFI_UNSUPPORTED;
}
