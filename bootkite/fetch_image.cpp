// FetchImage and the image-source table (fetch_image.h): sources are tried in table order and
// the first that recognises the path loads it. Relies on resolve_device_path.h, image_source.h
// and pool.h.
#include "bootkite/fetch_image.h"

#include "bootkite/image_source.h"
#include "bootkite/resolve_device_path.h"
#include "common/lib/pool.h"

namespace {

const IMAGE_SOURCE *const kImageSources[] = {
    &kFileSystemSource, &kFirmwareVolumeSource, &kMemoryRangeSource, &kLoadFileSource, &kTftpSource,
};

}  // namespace

EFI_STATUS FetchImage(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE AllocationType,
                      EFI_PHYSICAL_ADDRESS *Address, UINTN *ImageSize) {
  if (Address == nullptr || ImageSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePath;
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_STATUS Status = ResolveDevicePath(&Path, &Handle, &Remaining);
  if (!EFI_ERROR(Status)) {
    Status = EFI_UNSUPPORTED;
    for (const IMAGE_SOURCE *Source : kImageSources) {
      if (Source->Matches(Path, Handle, Remaining)) {
        Status = Source->Load(&Path, Handle, Remaining, AllocationType, Address, ImageSize);
        break;
      }
    }
  }
  if (Path != DevicePath) {
    FreePool(Path);
  }
  return Status;
}
