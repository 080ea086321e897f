// The loader's build settings: placement limits, device-tree alignment, secondary-core wake-up,
// the timing report switch and the largest TFTP download. The values come from the board chosen at
// configure time (boards/<BOARD>/board_settings.h); the shipped board carries the shipped
// configuration.
#pragma once

#include "board_settings.h"
#include "uefi/base.h"

// Highest address above the memory base for the kernel fallback, the RAM disk and a device tree
// read from a file.
inline constexpr UINT64 LOADER_LOAD_LIMIT = BOARD_LOAD_LIMIT;
// Highest address above the memory base to which the device tree is moved.
inline constexpr UINT64 LOADER_FDT_RELOCATION_LIMIT = BOARD_FDT_RELOCATION_LIMIT;
inline constexpr UINT64 LOADER_FDT_ALIGNMENT = BOARD_FDT_ALIGNMENT;
// Park secondary cores and fill "cpu-release-addr" in their device-tree nodes.
inline constexpr BOOLEAN LOADER_SPIN_TABLE_SUPPORT = BOARD_SPIN_TABLE_SUPPORT ? TRUE : FALSE;
inline constexpr UINT64 LOADER_GIC_DISTRIBUTOR_BASE = BOARD_GIC_DISTRIBUTOR_BASE;
inline constexpr UINT32 LOADER_WAKE_UP_SGI = BOARD_WAKE_UP_SGI;
// Print the firmware phase times on the serial port just before the hand-off.
inline constexpr BOOLEAN LOADER_PERFORMANCE_REPORT = BOARD_PERFORMANCE_REPORT ? TRUE : FALSE;
// Largest buffer a TFTP download takes: a server announcing more is refused.
inline constexpr UINT64 LOADER_TFTP_BUFFER_LIMIT = BOARD_TFTP_BUFFER_LIMIT;

static_assert((LOADER_FDT_ALIGNMENT & (LOADER_FDT_ALIGNMENT - 1)) == 0,
              "the device-tree alignment is a power of two");
static_assert(LOADER_TFTP_BUFFER_LIMIT >= 0x1000000 && LOADER_TFTP_BUFFER_LIMIT % 0x1000000 == 0,
              "the TFTP buffer limit is a whole number of the 16 MiB steps the buffer grows by");
static_assert(LOADER_WAKE_UP_SGI < 16, "software-generated interrupts are numbered 0 to 15");
