// The secondary cores' wake-up: a single GICD_SGIR write. Relies on common/lib's MMIO access.
#include "bootkite/secondary_cores.h"

#include "common/lib/mmio.h"

VOID WakeSecondaryCores(UINT64 DistributorBase, UINT32 TargetFilter, UINT32 TargetList,
                        UINT32 SgiNumber) {
  UINT32 Value = ((TargetFilter & 3u) << GICD_SGIR_TARGET_FILTER_SHIFT) |
                 ((TargetList & 0xFFu) << GICD_SGIR_TARGET_LIST_SHIFT) |
                 (SgiNumber & GICD_SGIR_INTERRUPT_MASK);
  MmioWrite32((UINTN)(DistributorBase + GICD_SGIR_OFFSET), Value);
}
