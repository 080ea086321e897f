// Processor nodes: names from each core's MPIDR (cluster in Aff1, core in Aff0), new nodes only
// when the tree had no "cpus" of its own, the spin-table properties on nodes that ask for that
// enable method. Relies on the processor table, MPIDR_EL1, NarrowSPrint, libfdt and the debug
// output.
#include "bootkite/device_tree_cpus.h"

#include <libfdt.h>

#include "common/debug/debug.h"
#include "common/lib/cpu.h"
#include "common/lib/memory.h"
#include "common/print/print.h"

namespace {

// "cpu@" and up to five hexadecimal digits: every MPIDR an eight-bit cluster and core give.
constexpr UINTN kNodeNameBytes = 10;

const CHAR8 kSpinTable[] = "spin-table";

BOOLEAN UsesSpinTable(const VOID *Fdt, INT32 Node) {
  INT32 Length = 0;
  const VOID *Method = fdt_getprop(Fdt, Node, "enable-method", &Length);
  return Method != nullptr && Length == (INT32)sizeof(kSpinTable) &&
                 CompareMem(Method, kSpinTable, sizeof(kSpinTable)) == 0
             ? TRUE
             : FALSE;
}

INT32 CreateCpusNode(VOID *Fdt) {
  INT32 Node = fdt_add_subnode(Fdt, 0, "cpus");
  if (Node < 0) {
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "Error on creating '%a' node\n", "cpus");
    return Node;
  }
  fdt_setprop_string(Fdt, Node, "name", "cpus");
  fdt_setprop_u32(Fdt, Node, "#address-cells", 2);
  fdt_setprop_u32(Fdt, Node, "#size-cells", 0);
  return Node;
}

}  // namespace

EFI_STATUS DeviceTreeDescribeCores(VOID *Fdt, CORE_TABLE *Table, BOOLEAN SpinTable) {
  UINT64 Mpidr = ReadMpidr();
  UINT32 BootCluster = (UINT32)((Mpidr >> 8) & 0xFF);
  UINT32 BootCore = (UINT32)(Mpidr & 0xFF);

  BOOLEAN Created = FALSE;
  INT32 Cpus = fdt_subnode_offset(Fdt, 0, "cpus");
  if (Cpus < 0) {
    Cpus = CreateCpusNode(Fdt);
    if (Cpus < 0) {
      return EFI_INVALID_PARAMETER;
    }
    Created = TRUE;
  }

  UINTN Count = CoreTableCount(Table);
  for (UINTN Index = 0; Index < Count; Index++) {
    CORE_ENTRY *Entry = CoreTableEntry(Table, Index);
    UINT64 CoreMpidr = ((UINT64)Entry->ClusterId << 8) | Entry->CoreId;
    CHAR8 Name[kNodeNameBytes];
    NarrowSPrint(Name, sizeof(Name), "cpu@%lx", CoreMpidr);
    INT32 Node;
    if (Created) {
      Node = fdt_add_subnode(Fdt, Cpus, Name);
      if (Node < 0) {
        // The name is ASCII: %a, where a wide-string conversion would read past it.
        DEBUG_MSG(DEBUG_LEVEL_ERROR, "Error on creating '%a' node\n", Name);
        return EFI_INVALID_PARAMETER;
      }
      fdt_setprop_string(Fdt, Node, "device_type", "cpu");
      fdt_setprop_u64(Fdt, Node, "reg", CoreMpidr);
    } else {
      Node = fdt_subnode_offset(Fdt, Cpus, Name);
    }
    if (Node < 0 || !SpinTable || !UsesSpinTable(Fdt, Node)) {
      continue;
    }
    fdt_setprop_u64(Fdt, Node, "cpu-release-addr", Entry->ReleaseAddress);
    if (Entry->ClusterId != BootCluster || Entry->CoreId != BootCore) {
      fdt_setprop_string(Fdt, Node, "status", "disabled");
    }
  }
  return EFI_SUCCESS;
}
