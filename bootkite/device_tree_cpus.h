// The processor nodes of the tree handed to the kernel, from the platform's processor table.
// Relies on the processor table, MPIDR_EL1 and libfdt.
#pragma once

#include "bootkite/core_table.h"

// Finds "cpus" under the root of Fdt (opened for editing) or creates it with its cell sizes and
// one "cpu@<mpidr>" node per entry of Table. With SpinTable set, every such node (found or
// created) whose enable-method is "spin-table" gets its entry's mailbox as "cpu-release-addr",
// and each core other than the one running this is marked "disabled". EFI_INVALID_PARAMETER when
// a node cannot be created (the tree then holds what was made so far).
EFI_STATUS DeviceTreeDescribeCores(VOID *Fdt, CORE_TABLE *Table, BOOLEAN SpinTable);
