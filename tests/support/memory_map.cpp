// The model's memory map read through its memory part, stepped by the descriptor size it reports.
#include "tests/support/memory_map.h"

#include <cstring>

#include "platform/core/memory.h"

// Asks twice: the first call passes no buffer and is there to learn the size, the second fills
// Raw. An empty list means the second call failed.
std::vector<EFI_MEMORY_DESCRIPTOR> ModelMemoryMap(FirmwareModel &Model) {
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  Model.Memory().GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  std::vector<UINT8> Raw(Size);
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  if (Model.Memory().GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Raw.data()),
                                  &Key, &DescriptorSize, &Version) != EFI_SUCCESS) {
    return Map;
  }
  // The step may exceed sizeof(D): with Size 96 and a step of 48, descriptors are copied from
  // offsets 0 and 48.
  for (UINTN At = 0; At + DescriptorSize <= Size; At += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR D;
    std::memcpy(&D, Raw.data() + At, sizeof(D));
    Map.push_back(D);
  }
  return Map;
}

EFI_MEMORY_DESCRIPTOR DescriptorAt(FirmwareModel &Model, EFI_PHYSICAL_ADDRESS Address) {
  for (const EFI_MEMORY_DESCRIPTOR &D : ModelMemoryMap(Model)) {
    // Subtracting avoids overflow in start plus length. Two pages at 0x1000 hold 0x2FFF but not
    // 0x3000.
    if (Address >= D.PhysicalStart &&
        Address - D.PhysicalStart < EFI_PAGES_TO_SIZE(D.NumberOfPages)) {
      return D;
    }
  }
  EFI_MEMORY_DESCRIPTOR None{};
  None.Type = ~0u;
  return None;
}

bool FreeBootServicesPagesAt(FirmwareModel &Model, EFI_PHYSICAL_ADDRESS Address) {
  EFI_MEMORY_DESCRIPTOR D = DescriptorAt(Model, Address);
  if (D.Type != EfiBootServicesData && D.Type != EfiBootServicesCode) {
    return false;
  }
  // Frees from the descriptor's start, even when Address lies further in.
  return Model.Memory().FreePages(D.PhysicalStart, D.NumberOfPages) == EFI_SUCCESS;
}
