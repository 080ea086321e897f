// FileSystemSource: a file-path node on a handle with a simple file system. The volume is opened
// as the loader's own (BY_DRIVER), the file read whole into the image pages, and everything
// opened is closed again on every path; the pages go back when the read fails. What the file
// system reports about the file is checked before it is used. Relies on gBS, image_pages.h,
// path_nodes.h and load_refusals.h.
#include "bootkite/image_pages.h"
#include "bootkite/image_source.h"
#include "bootkite/load_refusals.h"
#include "bootkite/path_nodes.h"
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

// The node's name as a terminated, aligned pool string: the node's own may lack the terminator
// and may lie at any address.
CHAR16 *CopyFileName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN NameBytes = DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH;
  UINTN Characters = NameBytes / sizeof(CHAR16);
  CHAR16 *Name = (CHAR16 *)AllocateZeroPool((Characters + 1) * sizeof(CHAR16));
  if (Name != nullptr) {
    CopyMem(Name, (const UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH, Characters * sizeof(CHAR16));
  }
  return Name;
}

EFI_STATUS ReadFileSize(EFI_FILE_PROTOCOL *File, UINT64 *FileSize) {
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &kEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_VOLUME_CORRUPTED;
  }
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) {
    CountLoadRefusal(&ImageLoadRefusals()->BadFileInfo, "the file information is too short");
    return EFI_VOLUME_CORRUPTED;
  }
  EFI_FILE_INFO *Info = (EFI_FILE_INFO *)AllocatePool(InfoSize);
  if (Info == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Asked = InfoSize;
  Status = File->GetInfo(File, &kEfiFileInfoGuid, &InfoSize, Info);
  if (!EFI_ERROR(Status) && InfoSize > Asked) {
    CountLoadRefusal(&ImageLoadRefusals()->ImpossibleSize,
                     "the file system wrote more information than asked for");
    Status = EFI_VOLUME_CORRUPTED;
  }
  if (!EFI_ERROR(Status)) {
    *FileSize = Info->FileSize;
  }
  FreePool(Info);
  return Status;
}

// Reads until Size bytes are in; a file system may hand out less per call.
EFI_STATUS ReadWholeFile(EFI_FILE_PROTOCOL *File, UINT8 *Buffer, UINTN Size) {
  UINTN Done = 0;
  while (Done < Size) {
    UINTN Chunk = Size - Done;
    EFI_STATUS Status = File->Read(File, &Chunk, Buffer + Done);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Chunk > Size - Done) {
      CountLoadRefusal(&ImageLoadRefusals()->ImpossibleSize,
                       "the file system read more than asked for");
      return EFI_VOLUME_CORRUPTED;
    }
    if (Chunk == 0) {
      CountLoadRefusal(&ImageLoadRefusals()->FileShorterThanInfo, "the file ended before its size");
      return EFI_VOLUME_CORRUPTED;
    }
    Done += Chunk;
  }
  return EFI_SUCCESS;
}

BOOLEAN FileSystemMatches(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE Handle,
                          EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  VOID *FileSystem = nullptr;
  return IsFilePathNode(RemainingPath) && Handle != nullptr &&
                 !EFI_ERROR(
                     gBS->HandleProtocol(Handle, &kEfiSimpleFileSystemProtocolGuid, &FileSystem))
             ? TRUE
             : FALSE;
}

EFI_STATUS FileSystemLoad(EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE Handle,
                          EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE AllocationType,
                          EFI_PHYSICAL_ADDRESS *Address, UINTN *ImageSize) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  CHAR16 *Name = nullptr;
  UINT64 FileSize = 0;
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, &kEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem,
                        gImageHandle, Handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Name = CopyFileName(RemainingPath);
  if (Name == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnCloseProtocol;
  }
  Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) {
    goto OnFreeName;
  }
  Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    goto OnCloseRoot;
  }
  Status = ReadFileSize(File, &FileSize);
  if (EFI_ERROR(Status)) {
    goto OnCloseFile;
  }
  *ImageSize = (UINTN)FileSize;
  Status = AllocateImagePages(AllocationType, (UINTN)FileSize, Address);
  if (EFI_ERROR(Status)) {
    goto OnCloseFile;
  }
  Status = ReadWholeFile(File, (UINT8 *)(UINTN)*Address, (UINTN)FileSize);
  if (EFI_ERROR(Status)) {
    FreeImagePages(*Address, (UINTN)FileSize);
  }

OnCloseFile:
  File->Close(File);
OnCloseRoot:
  Root->Close(Root);
OnFreeName:
  FreePool(Name);
OnCloseProtocol:
  gBS->CloseProtocol(Handle, &kEfiSimpleFileSystemProtocolGuid, gImageHandle, Handle);
  return Status;
}

}  // namespace

extern const IMAGE_SOURCE kFileSystemSource = {"FileSystemSource", FileSystemMatches,
                                               FileSystemLoad};
