// MemoryRangeSource: a memory-mapped node (first in the rest of the path, else first in the whole
// path) names bytes already in memory, which are copied into the image pages. The end is
// exclusive here: a range whose end is its start plus 0x1000 is 0x1000 bytes. Relies on
// image_pages.h, path_nodes.h and load_refusals.h.
#include "bootkite/image_pages.h"
#include "bootkite/image_source.h"
#include "bootkite/load_refusals.h"
#include "bootkite/path_nodes.h"
#include "common/lib/memory.h"

namespace {

BOOLEAN MemoryRangeMatches(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  return IsMemoryMappedNode(RemainingPath) || IsMemoryMappedNode(DevicePath);
}

EFI_STATUS MemoryRangeLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                           EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Address,
                           UINTN *ImageSize) {
  const EFI_DEVICE_PATH_PROTOCOL *Node =
      IsMemoryMappedNode(RemainingPath) ? RemainingPath : *DevicePath;
  MEMMAP_DEVICE_PATH Range;
  CopyMem(&Range, Node, sizeof(Range));
  if (Range.EndingAddress == Range.StartingAddress) {
    return EFI_INVALID_PARAMETER;
  }
  if (Range.EndingAddress < Range.StartingAddress) {
    CountLoadRefusal(&ImageLoadRefusals()->BadMemoryRange,
                     "the memory range ends before it starts");
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = (UINTN)(Range.EndingAddress - Range.StartingAddress);
  EFI_STATUS Status = AllocateImagePages(AllocationType, Size, Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem((VOID *)(UINTN)*Address, (const VOID *)(UINTN)Range.StartingAddress, Size);
  *ImageSize = Size;
  return EFI_SUCCESS;
}

}  // namespace

extern const IMAGE_SOURCE kMemoryRangeSource = {"MemoryRangeSource", MemoryRangeMatches,
                                                MemoryRangeLoad};
