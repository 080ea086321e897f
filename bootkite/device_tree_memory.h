// The "memory" node for a tree that describes no RAM of its own. Relies on the system-memory
// range list and libfdt.
#pragma once

#include "uefi/base.h"

// When the root of Fdt (opened for editing) has no "memory" child (with or without a unit
// address), creates one describing the first system-memory range of the HOB list. A tree with a
// memory node, or a platform that reports no system memory, is left unchanged.
VOID DeviceTreeAddMemoryNode(VOID *Fdt);
