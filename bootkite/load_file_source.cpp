// LoadFileSource: the end of a path on a handle with a PXE base code is a network boot through
// the handle's load file protocol, asked for the size first and then into pages of that size
// (no fallback: the caller's placement stands). A base code some other program left running
// is stopped and the load tried once more. Relies on gBS, image_pages.h and load_refusals.h.
#include "bootkite/image_pages.h"
#include "bootkite/image_source.h"
#include "bootkite/load_refusals.h"
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/pxe_base_code.h"

namespace {

EFI_STATUS LoadOnce(EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                    EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Address,
                    UINTN *ImageSize) {
  EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &kEfiLoadFileProtocolGuid, (VOID **)&LoadFile);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Size = 0;
  Status = LoadFile->LoadFile(LoadFile, RemainingPath, TRUE, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    UINTN Allocated = Size;
    Status = AllocateImagePagesExactly(AllocationType, Allocated, Address);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = LoadFile->LoadFile(LoadFile, RemainingPath, TRUE, &Size, (VOID *)(UINTN)*Address);
    if (!EFI_ERROR(Status) && Size > Allocated) {
      CountLoadRefusal(&ImageLoadRefusals()->ImpossibleSize,
                       "the load file protocol delivered more than its buffer held");
      Status = EFI_BAD_BUFFER_SIZE;
    }
    if (EFI_ERROR(Status)) {
      FreeImagePages(*Address, Allocated);
      return Status;
    }
    *ImageSize = Size;
    return EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    // Success without a buffer delivered nothing: reporting it as a load would hand the caller
    // an image that is not there.
    CountLoadRefusal(&ImageLoadRefusals()->NothingLoaded,
                     "the load file protocol succeeded without a buffer");
    Status = EFI_LOAD_ERROR;
  }
  return Status;
}

BOOLEAN LoadFileMatches(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE Handle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  VOID *Pxe = nullptr;
  return RemainingPath != nullptr && IsDevicePathEnd(RemainingPath) && Handle != nullptr &&
                 !EFI_ERROR(gBS->HandleProtocol(Handle, &kEfiPxeBaseCodeProtocolGuid, &Pxe))
             ? TRUE
             : FALSE;
}

EFI_STATUS LoadFileLoad(EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE Handle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE AllocationType,
                        EFI_PHYSICAL_ADDRESS *Address, UINTN *ImageSize) {
  EFI_STATUS Status = LoadOnce(Handle, RemainingPath, AllocationType, Address, ImageSize);
  if (Status != EFI_ALREADY_STARTED) {
    return Status;
  }
  // The base code of this very handle is busy: stop it and try once more (a base code that
  // stays busy does not keep the loader going round).
  EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &kEfiPxeBaseCodeProtocolGuid, (VOID **)&Pxe))) {
    return Status;
  }
  Pxe->Stop(Pxe);
  return LoadOnce(Handle, RemainingPath, AllocationType, Address, ImageSize);
}

}  // namespace

extern const IMAGE_SOURCE kLoadFileSource = {"LoadFileSource", LoadFileMatches, LoadFileLoad};
