// Parking the secondary cores on a spin table for the kernel: the parking stub copied into the
// page below the kernel, one mailbox slot per core after it, and the processor table pointed at
// the slots. Relies on the processor table, page allocation, the console and cache maintenance.
#pragma once

#include "uefi/base.h"

// The parking stub (bootkite/arch/aarch64/core_parking_stub.S): code, then at offset 72 the
// 64-bit address of the first mailbox slot, filled in when the stub is copied.
#define CORE_PARKING_STUB_SIZE 80u
#define CORE_PARKING_MAILBOX_OFFSET 72u
extern "C" const UINT8 CoreParkingStub[CORE_PARKING_STUB_SIZE];

// Where the stub goes: the start of the kernel's 2 MiB block, the kernel being at offset 0x80000.
#define CORE_PARKING_KERNEL_OFFSET 0x80000u

// Reserves the page at KernelAddress - 0x80000 as runtime-services code, copies the stub there
// with the mailbox base after it, empties one slot per processor-table entry and points the
// entry at it, writes the page's address to each core's own firmware mailbox so that the core
// runs the stub once woken, and cleans the data cache. When the page cannot be reserved it
// prints a warning and parks nothing: the cores then follow the firmware's own protocol.
// Returns whether the page was reserved (the caller releases it if the boot is abandoned).
BOOLEAN ParkSecondaryCores(EFI_PHYSICAL_ADDRESS KernelAddress);
