// FirmwareVolumeSource: a firmware-file node names a file by GUID in any firmware volume of the
// system. Its PE32 section is loaded when it has one, the raw file otherwise; volumes are tried
// in turn until one delivers. The volume's own buffer and the image pages of a failed attempt go
// back. Relies on gBS, image_pages.h, path_nodes.h and the debug output.
#include "bootkite/image_pages.h"
#include "bootkite/image_source.h"
#include "bootkite/path_nodes.h"
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "uefi/protocol/firmware_volume2.h"

namespace {

EFI_STATUS LoadFromVolume(const EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume, const EFI_GUID *Name,
                          EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Address,
                          UINTN *ImageSize) {
  VOID *Section = nullptr;
  UINTN SectionSize = 0;
  UINT32 Authentication = 0;
  EFI_STATUS Status = Volume->ReadSection(Volume, Name, EFI_SECTION_PE32, 0, &Section, &SectionSize,
                                          &Authentication);
  if (!EFI_ERROR(Status)) {
    Status = AllocateImagePages(AllocationType, SectionSize, Address);
    if (!EFI_ERROR(Status)) {
      CopyMem((VOID *)(UINTN)*Address, Section, SectionSize);
      *ImageSize = SectionSize;
    }
    FreePool(Section);
    return Status;
  }

  UINTN FileSize = 0;
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  Status = Volume->ReadFile(Volume, Name, nullptr, &FileSize, &Type, &Attributes, &Authentication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = AllocateImagePages(AllocationType, FileSize, Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Buffer = (VOID *)(UINTN)*Address;
  UINTN ReadSize = FileSize;
  Status = Volume->ReadFile(Volume, Name, &Buffer, &ReadSize, &Type, &Attributes, &Authentication);
  // A file that no longer fits (the warning: its data was cut) is no image either.
  if (Status == EFI_WARN_BUFFER_TOO_SMALL || ReadSize > FileSize) {
    Status = EFI_BUFFER_TOO_SMALL;
  }
  if (EFI_ERROR(Status)) {
    FreeImagePages(*Address, FileSize);
    return Status;
  }
  *ImageSize = ReadSize;
  return EFI_SUCCESS;
}

BOOLEAN FirmwareVolumeMatches(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE,
                              EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  return IsFirmwareFileNode(RemainingPath);
}

EFI_STATUS FirmwareVolumeLoad(EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE,
                              EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                              EFI_ALLOCATE_TYPE AllocationType, EFI_PHYSICAL_ADDRESS *Address,
                              UINTN *ImageSize) {
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node;
  CopyMem(&Node, RemainingPath, sizeof(Node));
  EFI_GUID Name = Node.FvFileName;

  UINTN Count = 0;
  EFI_HANDLE *Volumes = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &kEfiFirmwareVolume2ProtocolGuid, nullptr,
                                              &Count, &Volumes);
  if (EFI_ERROR(Status) || Count == 0) {
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "FAIL to find Firmware Volume\n");
    FreePool(Volumes);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
    Status =
        gBS->HandleProtocol(Volumes[Index], &kEfiFirmwareVolume2ProtocolGuid, (VOID **)&Volume);
    if (!EFI_ERROR(Status)) {
      Status = LoadFromVolume(Volume, &Name, AllocationType, Address, ImageSize);
    }
    if (!EFI_ERROR(Status)) {
      break;
    }
  }
  FreePool(Volumes);
  return Status;
}

}  // namespace

extern const IMAGE_SOURCE kFirmwareVolumeSource = {"FirmwareVolumeSource", FirmwareVolumeMatches,
                                                   FirmwareVolumeLoad};
