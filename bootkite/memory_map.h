// Reading the UEFI memory map into pages of its own: the size asked first, then the map read
// into one page more than that, since the allocation itself can add a descriptor. Relies on the
// boot services.
#pragma once

#include "uefi/system_table.h"

struct LOADER_MEMORY_MAP {
  EFI_PHYSICAL_ADDRESS Pages;  // 0 when nothing is held
  UINTN PageCount;
  UINTN MapSize;
  UINTN MapKey;
  UINTN DescriptorSize;
  UINT32 DescriptorVersion;
};

// EFI_SUCCESS with the map in Map->Pages (boot-services data, the caller's to free with
// ReleaseMemoryMap); otherwise nothing is held and the status says why: that of the size query
// when it was not EFI_BUFFER_TOO_SMALL, EFI_OUT_OF_RESOURCES without pages, or that of the
// reading itself.
EFI_STATUS ReadMemoryMap(LOADER_MEMORY_MAP *Map);

VOID ReleaseMemoryMap(LOADER_MEMORY_MAP *Map);
