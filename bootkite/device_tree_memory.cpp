// Describing the RAM in a new "memory" node: name, device_type and one 64-bit base/size pair
// from the first merged system-memory range. Relies on the range list (built and freed here),
// libfdt and the debug output.
#include "bootkite/device_tree_memory.h"

#include <libfdt.h>

#include "bootkite/ram_ranges.h"
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"

VOID DeviceTreeAddMemoryNode(VOID *Fdt) {
  if (fdt_subnode_offset(Fdt, 0, "memory") >= 0) {
    return;
  }
  LIST_ENTRY Ranges;
  if (EFI_ERROR(CollectRamRanges(&Ranges)) || IsListEmpty(&Ranges)) {
    // A node without "reg" would tell the kernel of no memory at all.
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "No system memory to describe in a 'memory' node\n");
    FreeRamRanges(&Ranges);
    return;
  }
  const RAM_RANGE *First = BASE_CR(GetFirstNode(&Ranges), RAM_RANGE, Link);
  UINT64 Region[2] = {cpu_to_fdt64(First->PhysicalStart), cpu_to_fdt64(First->ResourceLength)};
  FreeRamRanges(&Ranges);

  INT32 Node = fdt_add_subnode(Fdt, 0, "memory");
  if (Node < 0) {
    return;
  }
  fdt_setprop_string(Fdt, Node, "name", "memory");
  fdt_setprop_string(Fdt, Node, "device_type", "memory");
  INT32 Code = fdt_setprop(Fdt, Node, "reg", Region, sizeof(Region));
  if (Code != 0) {
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "Fail to set new 'memory region' (err:%d)\n", Code);
  }
}
