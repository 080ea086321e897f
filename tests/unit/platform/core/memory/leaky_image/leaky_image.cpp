// An application image for the memory tests of the firmware model: it says it runs on the debug
// UART, allocates pool through the library wrapper from a function of its own that only its
// symbol table names, and frees it or not as its load options say. Relies on common/lib and
// common/debug.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "common/lib/pool.h"
#include "common/lib/strings.h"
#include "uefi/protocol/loaded_image.h"

extern "C" const CHAR8 kModuleImageName[] = "LeakyImage";

namespace {

__attribute__((noinline)) VOID *AllocateInsideTheLeakyImage() {
  VOID *Buffer = AllocatePool(48);
  __asm__ volatile("" ::: "memory");
  return Buffer;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &kEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DEBUG_MSG(DEBUG_LEVEL_WARNING, "leaky image: %a\n", "running");
  VOID *Buffer = AllocateInsideTheLeakyImage();
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const CHAR16 *Options = static_cast<const CHAR16 *>(Loaded->LoadOptions);
  if (Options == nullptr || StrCmp(Options, u"leak") != 0) {
    FreePool(Buffer);
  }
  return EFI_SUCCESS;
}
