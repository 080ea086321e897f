// Waking the secondary cores from the firmware's holding loop with a software-generated
// interrupt through the GICv2 distributor. Relies on the MMIO accessors.
#pragma once

#include "uefi/base.h"

// GICD_SGIR: the distributor's software-generated-interrupt register and its fields.
#define GICD_SGIR_OFFSET 0xF00u
#define GICD_SGIR_TARGET_FILTER_SHIFT 24
#define GICD_SGIR_TARGET_LIST_SHIFT 16
#define GICD_SGIR_INTERRUPT_MASK 0xFu
// Target filters: the listed cores, every core but the sender, the sender only.
#define GICD_SGIR_FILTER_LIST 0u
#define GICD_SGIR_FILTER_ALL_BUT_SELF 1u
#define GICD_SGIR_FILTER_SELF 2u

// The cores the loader wakes: the list names cores 1 to 3, for a filter that uses it.
#define SECONDARY_CORES_TARGET_LIST 0x0Eu

// One 32-bit write of GICD_SGIR at DistributorBase: the filter (2 bits), the target list (8 bits)
// and the interrupt number (4 bits).
VOID WakeSecondaryCores(UINT64 DistributorBase, UINT32 TargetFilter, UINT32 TargetList,
                        UINT32 SgiNumber);
