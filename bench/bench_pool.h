// The boot-services pool of the benchmarks that drive module code without a firmware model: the
// host allocator behind a table of the benchmark's own (the model's tracking pool would be
// measured instead of the module otherwise), counting the allocations so that a benchmark can
// report pool allocations per operation and check that an operation gave back what it took.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "common/lib/globals.h"

namespace bench_pool {

inline uint64_t gAllocations = 0;
inline int64_t gOutstanding = 0;  // allocations not yet freed
inline EFI_BOOT_SERVICES gBootServices;
inline EFI_SYSTEM_TABLE gSystemTable;

inline EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  ++gAllocations;
  ++gOutstanding;
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

inline EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  --gOutstanding;
  std::free(Buffer);
  return EFI_SUCCESS;
}

// Points the module globals at the table.
inline void Install(const CHAR8 *ModuleName) {
  gBootServices.AllocatePool = AllocatePool;
  gBootServices.FreePool = FreePool;
  gSystemTable.BootServices = &gBootServices;
  gST = &gSystemTable;
  gBS = &gBootServices;
  gModuleName = ModuleName;
}

}  // namespace bench_pool
