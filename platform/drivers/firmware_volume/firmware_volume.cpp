// The firmware-volume protocol (firmware_volume.h): one instance per installed volume, found
// from the protocol record by its signature. Reads hand out pool copies when the caller asks the
// volume to allocate, and cut what does not fit a caller's buffer (with the warning). Relies on
// gBS, pool.h, common/lib device_path.h and ffs_walk.h.
#include "platform/drivers/firmware_volume/firmware_volume.h"

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"

namespace {

// Serves reads of a firmware volume from a private copy and turns down writes.
// FirmwareVolumeInstall checks the caller's bytes, builds a FIRMWARE_VOLUME record around a copy
// and puts the record's Protocol on a new handle. Callers come back with that protocol pointer,
// which VolumeOf turns into the record. File and section lookups go through the ffs_walk
// functions, whose results point into the copy, and HandOut copies from there to the caller. The
// place of a GetNextFile walk lives in the caller's key. FirmwareVolumeUninstall takes the
// protocol off the handle before it frees anything.
constexpr UINT32 kVolumeSignature = SIGNATURE_32('F', 'V', 'O', 'L');
// The key of GetNextFile: the offset where the walk goes on, 0 before the first call.
constexpr UINT32 kKeySize = sizeof(UINT64);

// One allocation per installed volume. Protocol is embedded rather than pointed to, because its
// address is what VolumeOf works back from.
struct FIRMWARE_VOLUME {
  UINT32 Signature;
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // pool copy, or none
  UINT8 *Image;                          // pool copy
  FFS_VOLUME Volume;
  FFS_REFUSALS Refusals;
};

// Counts from the first check in FirmwareVolumeInstall, which runs before there is a record to
// keep them in.
FFS_REFUSALS mInstallRefusals;

// Steps back from the Protocol member to the record around it, so This must be a protocol
// installed here. The const is cast away because even a read may raise the record's refusal
// counters.
FIRMWARE_VOLUME *VolumeOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  return CR(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(This), FIRMWARE_VOLUME, Protocol,
            kVolumeSignature);
}

// The file attributes as the protocol reports them: the data alignment (as a power of two) and
// whether the file stays at a fixed place.
EFI_FV_FILE_ATTRIBUTES FileAttributesOf(EFI_FFS_FILE_ATTRIBUTES Attributes,
                                        UINT32 VolumeAttributes) {
  static const UINT8 kAlignmentPowers[] = {0, 4, 7, 9, 10, 12, 15, 16};
  // The alignment bits, shifted down, pick one of the eight entries: a field value of 3 on its own
  // gives 9, an alignment of 2^9 = 512 bytes.
  UINT32 Power = kAlignmentPowers[(Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
  if ((Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0) {
    Power += 17;  // the second range of alignments starts at 128 KiB
  }
  EFI_FV_FILE_ATTRIBUTES Result = Power & EFI_FV_FILE_ATTRIB_ALIGNMENT;
  if ((Attributes & FFS_ATTRIB_FIXED) != 0) {
    Result |= EFI_FV_FILE_ATTRIB_FIXED;
  }
  if ((VolumeAttributes & EFI_FVB2_MEMORY_MAPPED) != 0) {
    Result |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  }
  return Result;
}

// Hands Size bytes at Data to the caller: into a new pool buffer when *Buffer is none, else into
// the caller's buffer of *BufferSize bytes, cut to fit with EFI_WARN_BUFFER_TOO_SMALL.
EFI_STATUS HandOut(const UINT8 *Data, UINT64 Size, VOID **Buffer, UINTN *BufferSize) {
  if (*Buffer == nullptr) {
    // A pool buffer even for no data, so that the caller's FreePool always has one.
    *Buffer = AllocateCopyPool(Size == 0 ? 1 : (UINTN)Size, Data);
    if (*Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    *BufferSize = (UINTN)Size;
    return EFI_SUCCESS;
  }
  // A 100-byte buffer gets the first 100 bytes of a 300-byte file. The warning is no EFI_ERROR, so
  // callers must look for it by name.
  if (*BufferSize < Size) {
    CopyMem(*Buffer, Data, *BufferSize);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  CopyMem(*Buffer, Data, (UINTN)Size);
  *BufferSize = (UINTN)Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvGetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                  EFI_FV_ATTRIBUTES *Attributes) {
  if (This == nullptr || Attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The alignment bits pass through unshifted, as the header and the protocol keep them at the
  // same positions. No write bit is set.
  FIRMWARE_VOLUME *Fv = VolumeOf(This);
  *Attributes = EFI_FV2_READ_STATUS | EFI_FV2_READ_ENABLE_CAP | EFI_FV2_LOCK_STATUS |
                ((UINT64)(Fv->Volume.Attributes & EFI_FVB2_ALIGNMENT));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvSetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                  EFI_FV_ATTRIBUTES *Attributes) {
  if (This == nullptr || Attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_ACCESS_DENIED;  // the volume is locked: nothing of it changes
}

// Buffer has three forms: NULL asks for the size alone, a pointer to NULL asks for a pool copy,
// and a pointer to a buffer has that buffer filled. Type and attributes are set before the copy,
// so they hold even when HandOut fails.
EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                             VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                             EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus) {
  if (This == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      FileAttributes == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FIRMWARE_VOLUME *Fv = VolumeOf(This);
  FFS_FILE File;
  if (EFI_ERROR(FfsFindFile(&Fv->Volume, NameGuid, &File, &Fv->Refusals))) {
    return EFI_NOT_FOUND;
  }
  *FoundType = File.Type;
  *FileAttributes = FileAttributesOf(File.Attributes, Fv->Volume.Attributes);
  *AuthenticationStatus = 0;
  if (Buffer == nullptr) {
    *BufferSize = (UINTN)File.DataSize;
    return EFI_SUCCESS;
  }
  return HandOut(File.Data, File.DataSize, Buffer, BufferSize);
}

EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                                UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  if (This == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FIRMWARE_VOLUME *Fv = VolumeOf(This);
  FFS_FILE File;
  if (EFI_ERROR(FfsFindFile(&Fv->Volume, NameGuid, &File, &Fv->Refusals))) {
    return EFI_NOT_FOUND;
  }
  // A raw file has no sections.
  if (File.Type == EFI_FV_FILETYPE_RAW) {
    return EFI_NOT_FOUND;
  }
  *AuthenticationStatus = 0;
  // EFI_SECTION_ALL asks for the whole file body, section headers included, and SectionInstance
  // plays no part.
  if (SectionType == EFI_SECTION_ALL) {
    return HandOut(File.Data, File.DataSize, Buffer, BufferSize);
  }
  FFS_SECTION Section;
  if (EFI_ERROR(FfsFindSection(&File, SectionType, SectionInstance, &Section, &Fv->Refusals))) {
    return EFI_NOT_FOUND;
  }
  return HandOut(Section.Data, Section.DataSize, Buffer, BufferSize);
}

EFI_STATUS EFIAPI FvWriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32,
                              EFI_FV_WRITE_POLICY, EFI_FV_WRITE_FILE_DATA *FileData) {
  if (This == nullptr || FileData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_WRITE_PROTECTED;
}

// FileType goes in as the filter and comes out as the type found, so a caller walking with
// EFI_FV_FILETYPE_ALL has to set it again before each call.
EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  if (This == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr ||
      Attributes == nullptr || Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FIRMWARE_VOLUME *Fv = VolumeOf(This);
  UINT64 Cursor;
  CopyMem(&Cursor, Key, sizeof(Cursor));
  // Offset 0 holds the volume header and so cannot be a file's, which leaves it free to mean the
  // start of the walk.
  if (Cursor == 0) {
    Cursor = Fv->Volume.FirstFile;
  }
  EFI_FV_FILETYPE Wanted = *FileType;
  FFS_FILE File;
  // FfsNextFile moves Cursor past the file it returns, so a file of another type needs no more
  // than the continue.
  while (!EFI_ERROR(FfsNextFile(&Fv->Volume, &Cursor, &File, &Fv->Refusals))) {
    if (Wanted != EFI_FV_FILETYPE_ALL && File.Type != Wanted) {
      continue;
    }
    CopyMem(Key, &Cursor, sizeof(Cursor));
    *FileType = File.Type;
    CopyGuid(NameGuid, &File.Name);
    *Attributes = FileAttributesOf(File.Attributes, Fv->Volume.Attributes);
    *Size = (UINTN)File.DataSize;
    return EFI_SUCCESS;
  }
  CopyMem(Key, &Cursor, sizeof(Cursor));
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FvGetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Type,
                            UINTN *BufferSize, VOID *) {
  if (This == nullptr || Type == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FvSetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Type, UINTN,
                            const VOID *) {
  if (This == nullptr || Type == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_WRITE_PROTECTED;
}

// The volume of ours on Handle: found through the protocol it carries, so nothing outlives the
// firmware the volume was installed in.
FIRMWARE_VOLUME *FindVolume(EFI_HANDLE Handle) {
  // Other drivers may install this protocol too. Comparing a member with FvGetAttributes tells
  // ours apart, and has to come before VolumeOf, which would otherwise step back into memory that
  // is no FIRMWARE_VOLUME.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Protocol = nullptr;
  if (Handle == nullptr ||
      EFI_ERROR(
          gBS->HandleProtocol(Handle, &kEfiFirmwareVolume2ProtocolGuid, (VOID **)&Protocol)) ||
      Protocol->GetVolumeAttributes != FvGetAttributes) {
    return nullptr;
  }
  return VolumeOf(Protocol);
}

}  // namespace

EFI_STATUS FirmwareVolumeInstall(const VOID *Image, UINTN Size,
                                 const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE *Handle) {
  if (Image == nullptr || Handle == nullptr ||
      (DevicePath != nullptr && !IsDevicePathValid(DevicePath, 0))) {
    return EFI_INVALID_PARAMETER;
  }
  // A first pass over the caller's bytes, whose result is thrown away: a bad image is turned down
  // before memory is taken.
  FFS_VOLUME Check;
  if (EFI_ERROR(FfsOpenVolume((const UINT8 *)Image, Size, &Check, &mInstallRefusals))) {
    DEBUG_MSG(DEBUG_LEVEL_INFO, "FirmwareVolume: the image is no firmware volume, refused\n");
    return EFI_VOLUME_CORRUPTED;
  }
  // Both copies below leave with this value when they fail. It is set before the first goto
  // because C++ allows no jump past an initialisation.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  FIRMWARE_VOLUME *Fv = (FIRMWARE_VOLUME *)AllocateZeroPool(sizeof(FIRMWARE_VOLUME));
  if (Fv == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Fv->Signature = kVolumeSignature;
  Fv->Image = (UINT8 *)AllocateCopyPool(Size, Image);
  if (Fv->Image == nullptr) {
    goto OnFreeVolume;
  }
  if (DevicePath != nullptr) {
    Fv->DevicePath = DuplicateDevicePath(DevicePath);
    if (Fv->DevicePath == nullptr) {
      goto OnFreeImage;
    }
  }
  // Opened again on the copy: Volume keeps a Base pointer into its image, and the caller may free
  // its own once this function returns.
  FfsOpenVolume(Fv->Image, Size, &Fv->Volume, &Fv->Refusals);
  Fv->Protocol.GetVolumeAttributes = FvGetAttributes;
  Fv->Protocol.SetVolumeAttributes = FvSetAttributes;
  Fv->Protocol.ReadFile = FvReadFile;
  Fv->Protocol.ReadSection = FvReadSection;
  Fv->Protocol.WriteFile = FvWriteFile;
  Fv->Protocol.GetNextFile = FvGetNextFile;
  Fv->Protocol.KeySize = kKeySize;
  Fv->Protocol.ParentHandle = nullptr;
  Fv->Protocol.GetInfo = FvGetInfo;
  Fv->Protocol.SetInfo = FvSetInfo;
  // Fv->Handle is still NULL from the zeroed allocation, so the firmware makes a new handle. The
  // call for two protocols leaves neither behind if one fails.
  Status = Fv->DevicePath == nullptr
               ? gBS->InstallProtocolInterface(&Fv->Handle, &kEfiFirmwareVolume2ProtocolGuid,
                                               EFI_NATIVE_INTERFACE, &Fv->Protocol)
               : gBS->InstallMultipleProtocolInterfaces(
                     &Fv->Handle, &kEfiDevicePathProtocolGuid, Fv->DevicePath,
                     &kEfiFirmwareVolume2ProtocolGuid, &Fv->Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    goto OnFreeDevicePath;
  }
  *Handle = Fv->Handle;
  return EFI_SUCCESS;

// The labels fall through: a later failure enters higher up and frees more, in the reverse of the
// order of allocation.
OnFreeDevicePath:
  FreePool(Fv->DevicePath);
OnFreeImage:
  FreePool(Fv->Image);
OnFreeVolume:
  FreePool(Fv);
  return Status;
}

EFI_STATUS FirmwareVolumeUninstall(EFI_HANDLE Handle) {
  FIRMWARE_VOLUME *Fv = FindVolume(Handle);
  if (Fv == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status =
      Fv->DevicePath == nullptr
          ? gBS->UninstallProtocolInterface(Handle, &kEfiFirmwareVolume2ProtocolGuid, &Fv->Protocol)
          : gBS->UninstallMultipleProtocolInterfaces(
                Handle, &kEfiDevicePathProtocolGuid, Fv->DevicePath,
                &kEfiFirmwareVolume2ProtocolGuid, &Fv->Protocol, nullptr);
  // A driver that still holds the protocol open can make this fail. The record stays whole then,
  // because the handle still leads to it.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FreePool(Fv->DevicePath);
  FreePool(Fv->Image);
  FreePool(Fv);
  return EFI_SUCCESS;
}

// The pointer leads into the live record, not to a snapshot, so it must not be used after
// FirmwareVolumeUninstall. A handle without a volume of ours gives NULL.
const FFS_REFUSALS *FirmwareVolumeRefusals(EFI_HANDLE Handle) {
  if (Handle == nullptr) {
    return &mInstallRefusals;
  }
  FIRMWARE_VOLUME *Fv = FindVolume(Handle);
  return Fv == nullptr ? nullptr : &Fv->Refusals;
}
