// ConsolePrint: formats into a boot-services pool buffer and writes the text to the system
// table's console output. Relies on gST/gBS (common/lib/globals.h) and on WideVSPrint.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/print/print.h"

UINTN ConsolePrint(const CHAR16 *Format, ...) {
  ASSERT(Format != nullptr);
  ASSERT(((UINTN)Format & 1) == 0);
  ASSERT(gST != nullptr && gST->ConOut != nullptr);
  ASSERT(gBS != nullptr);
  if (Format == nullptr || ((UINTN)Format & 1) != 0 || gST == nullptr || gST->ConOut == nullptr ||
      gBS == nullptr) {
    return 0;
  }

  constexpr UINTN kBufferSize = (CONSOLE_PRINT_MAX_CHARACTERS + 1) * sizeof(CHAR16);
  VOID *Buffer = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, kBufferSize, &Buffer);
  if (EFI_ERROR(Status) || Buffer == nullptr) {
    return 0;
  }

  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = WideVSPrint(static_cast<CHAR16 *>(Buffer), kBufferSize, Format, Marker);
  VA_END(Marker);

  if (Count != 0) {
    Status = gST->ConOut->OutputString(gST->ConOut, static_cast<CHAR16 *>(Buffer));
    if (EFI_ERROR(Status)) {
      Count = 0;
    }
  }
  gBS->FreePool(Buffer);
  return Count;
}
