// The memory boot services of the table: argument passing to the current model's MemoryModel,
// plus the misuse a real firmware would not survive (freeing what was never allocated), which
// becomes a run failure of the model.
#include "platform/core/memory_services.h"

#include <cinttypes>
#include <cstdio>

#include "platform/core/caller_symbols.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"

namespace {

// The code that called the boot service (past the table's entries and library wrappers).
std::string CallerText() {
  // The first captured frame that is not allocation plumbing names the caller. Ten frames are
  // requested, so a caller buried deeper than that is reported as "unknown caller".
  for (void *Frame : CaptureReturnAddresses(10)) {
    std::string Name = SymbolizeAddress(Frame);
    if (!IsAllocationPlumbing(Name)) {
      return Name;
    }
  }
  return "unknown caller";
}

}  // namespace

// Like the other entries here, this asks EnterBootService first. When that refuses, the memory
// model is not touched and the caller gets EFI_UNSUPPORTED.
EFI_STATUS EFIAPI ModelAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  FirmwareModel &Model = FirmwareModel::Current();
  if (!Model.EnterBootService("AllocatePages")) {
    return EFI_UNSUPPORTED;
  }
  return Model.Memory().AllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI ModelFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  FirmwareModel &Model = FirmwareModel::Current();
  if (!Model.EnterBootService("FreePages")) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = Model.Memory().FreePages(Memory, Pages);
  // Only EFI_NOT_FOUND becomes a run failure here. Any other error status goes back to the caller
  // unreported.
  if (Status == EFI_NOT_FOUND) {
    // The longest text is 88 characters plus the terminator: 50 of fixed wording, 16 hex digits
    // and up to 20 decimal digits, with 2 for the separator. The caller's name is appended as a
    // std::string afterwards, so a long symbol is not cut off by this buffer.
    char Text[160];
    std::snprintf(Text, sizeof(Text),
                  "FreePages(0x%llx, %llu) of pages that are not allocated, by ", Memory, Pages);
    Model.ReportRunFailure(Text + CallerText());
  }
  return Status;
}

EFI_STATUS EFIAPI ModelGetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                    UINTN *MapKey, UINTN *DescriptorSize,
                                    UINT32 *DescriptorVersion) {
  FirmwareModel &Model = FirmwareModel::Current();
  if (!Model.EnterBootService("GetMemoryMap")) {
    return EFI_UNSUPPORTED;
  }
  return Model.Memory().GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize,
                                     DescriptorVersion);
}

EFI_STATUS EFIAPI ModelAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  FirmwareModel &Model = FirmwareModel::Current();
  if (!Model.EnterBootService("AllocatePool")) {
    return EFI_UNSUPPORTED;
  }
  return Model.Memory().AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI ModelFreePool(VOID *Buffer) {
  FirmwareModel &Model = FirmwareModel::Current();
  if (!Model.EnterBootService("FreePool")) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = Model.Memory().FreePool(Buffer);
  // Stricter than ModelFreePages: every status other than EFI_SUCCESS is reported, and the same
  // status is still returned to the caller.
  if (Status != EFI_SUCCESS) {
    char Text[96];
    std::snprintf(Text, sizeof(Text), "FreePool(%p) of a buffer that is not allocated, by ",
                  Buffer);
    Model.ReportRunFailure(Text + CallerText());
  }
  return Status;
}
