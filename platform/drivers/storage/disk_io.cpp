// The disk I/O driver (disk_io.h). A request is split into a partial first block, whole blocks
// and a partial last block; partial blocks (and whole ones when the caller's buffer does not
// meet the device's alignment) go through a bounce block, writes to them read the block first.
// Offsets and sizes are checked against the medium before any block is touched. Relies on gBS,
// pool.h and containing_record.h.
#include "platform/drivers/storage/disk_io.h"

#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/drivers/storage/driver_slot.h"

namespace {

constexpr UINT32 kDiskIoSignature = SIGNATURE_32('D', 'S', 'K', 'I');

struct DISK_IO {
  UINT32 Signature;
  EFI_DISK_IO_PROTOCOL DiskIo;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
};

DRIVER_SLOT mSlot;

DISK_IO *DiskOf(EFI_DISK_IO_PROTOCOL *This) {
  return CR(This, DISK_IO, DiskIo, kDiskIoSignature);
}

BOOLEAN Aligned(const VOID *Buffer, UINT32 IoAlign) {
  return IoAlign <= 1 || ((UINTN)Buffer & (IoAlign - 1)) == 0 ? TRUE : FALSE;
}

// A bounce buffer of one block that meets the device's alignment (pages for large alignments).
VOID *AllocateBounce(const EFI_BLOCK_IO_MEDIA *Media) {
  if (Media->IoAlign <= 8) {
    return AllocatePool(Media->BlockSize);
  }
  return AllocateAlignedPages(EFI_SIZE_TO_PAGES(Media->BlockSize), Media->IoAlign);
}

VOID FreeBounce(const EFI_BLOCK_IO_MEDIA *Media, VOID *Bounce) {
  if (Media->IoAlign <= 8) {
    FreePool(Bounce);
  } else {
    FreeAlignedPages(Bounce, EFI_SIZE_TO_PAGES(Media->BlockSize));
  }
}

// One transfer of Size bytes at Offset, Write saying which way.
EFI_STATUS Transfer(DISK_IO *Disk, UINT32 MediaId, UINT64 Offset, UINTN Size, UINT8 *Buffer,
                    BOOLEAN Write) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Disk->BlockIo;
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  if (MediaId != Media->MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (!Media->MediaPresent) {
    return EFI_NO_MEDIA;
  }
  if (Write && Media->ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  UINT32 BlockSize = Media->BlockSize;
  if (BlockSize == 0) {
    return EFI_DEVICE_ERROR;
  }
  // The medium's size in bytes, without overflowing for the largest LastBlock values.
  UINT64 Blocks = Media->LastBlock + 1;
  if (Blocks == 0 || Blocks > ~(UINT64)0 / BlockSize) {
    return EFI_DEVICE_ERROR;
  }
  UINT64 DiskBytes = Blocks * BlockSize;
  if (Offset > DiskBytes || Size > DiskBytes - Offset) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size == 0) {
    return EFI_SUCCESS;
  }
  VOID *Bounce = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Done = 0;
  while (Done < Size) {
    EFI_LBA Lba = (Offset + Done) / BlockSize;
    UINTN Within = (UINTN)((Offset + Done) % BlockSize);
    UINTN Left = Size - Done;
    UINT8 *Here = Buffer + Done;
    if (Within == 0 && Left >= BlockSize && Aligned(Here, Media->IoAlign)) {
      UINTN Whole = Left - Left % BlockSize;
      Status = Write ? BlockIo->WriteBlocks(BlockIo, MediaId, Lba, Whole, Here)
                     : BlockIo->ReadBlocks(BlockIo, MediaId, Lba, Whole, Here);
      if (EFI_ERROR(Status)) {
        break;
      }
      Done += Whole;
      continue;
    }
    if (Bounce == nullptr) {
      Bounce = AllocateBounce(Media);
      if (Bounce == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
    }
    UINTN Part = BlockSize - Within < Left ? BlockSize - Within : Left;
    Status = BlockIo->ReadBlocks(BlockIo, MediaId, Lba, BlockSize, Bounce);
    if (EFI_ERROR(Status)) {
      break;
    }
    if (Write) {
      CopyMem((UINT8 *)Bounce + Within, Here, Part);
      Status = BlockIo->WriteBlocks(BlockIo, MediaId, Lba, BlockSize, Bounce);
      if (EFI_ERROR(Status)) {
        break;
      }
    } else {
      CopyMem(Here, (UINT8 *)Bounce + Within, Part);
    }
    Done += Part;
  }
  if (Bounce != nullptr) {
    FreeBounce(Media, Bounce);
  }
  return Status;
}

// Both members: the arguments checked, then one transfer.
EFI_STATUS Request(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                   VOID *Buffer, BOOLEAN Write) {
  if (This == nullptr || (Buffer == nullptr && BufferSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  return Transfer(DiskOf(This), MediaId, Offset, BufferSize, (UINT8 *)Buffer, Write);
}

EFI_STATUS EFIAPI DiskRead(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                           UINTN BufferSize, VOID *Buffer) {
  return Request(This, MediaId, Offset, BufferSize, Buffer, FALSE);
}

EFI_STATUS EFIAPI DiskWrite(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                            UINTN BufferSize, VOID *Buffer) {
  return Request(This, MediaId, Offset, BufferSize, Buffer, TRUE);
}

// The controller's block I/O, opened as this driver's (BY_DRIVER): the open also says whether
// someone, this driver included, holds it already.
EFI_STATUS OpenBlockIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                       EFI_BLOCK_IO_PROTOCOL **BlockIo) {
  if (This == nullptr || Controller == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return gBS->OpenProtocol(Controller, &kEfiBlockIoProtocolGuid, (VOID **)BlockIo,
                           This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

EFI_STATUS EFIAPI DiskIoSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = OpenBlockIo(This, Controller, &BlockIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, &kEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskIoStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = OpenBlockIo(This, Controller, &BlockIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DISK_IO *Disk = (DISK_IO *)AllocateZeroPool(sizeof(DISK_IO));
  if (Disk == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnCloseBlockIo;
  }
  Disk->Signature = kDiskIoSignature;
  Disk->BlockIo = BlockIo;
  Disk->DiskIo.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  Disk->DiskIo.ReadDisk = DiskRead;
  Disk->DiskIo.WriteDisk = DiskWrite;
  Status = gBS->InstallProtocolInterface(&Controller, &kEfiDiskIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Disk->DiskIo);
  if (EFI_ERROR(Status)) {
    goto OnFreeDisk;
  }
  return EFI_SUCCESS;

OnFreeDisk:
  FreePool(Disk);
OnCloseBlockIo:
  gBS->CloseProtocol(Controller, &kEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Status;
}

EFI_STATUS EFIAPI DiskIoStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                             EFI_HANDLE *) {
  if (This == nullptr || Controller == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &kEfiDiskIoProtocolGuid, (VOID **)&DiskIo,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || DiskIo->ReadDisk != DiskRead) {
    return EFI_DEVICE_ERROR;
  }
  DISK_IO *Disk = DiskOf(DiskIo);
  // The disk I/O goes first: its users are asked to let go, and a refusal leaves all as it was.
  Status = gBS->UninstallProtocolInterface(Controller, &kEfiDiskIoProtocolGuid, &Disk->DiskIo);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, &kEfiBlockIoProtocolGuid, This->DriverBindingHandle, Controller);
  FreePool(Disk);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DiskIoDriverInstall(EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle) {
  const EFI_DRIVER_BINDING_PROTOCOL Template = {DiskIoSupported,        DiskIoStart, DiskIoStop,
                                                DISK_IO_DRIVER_VERSION, nullptr,     nullptr};
  return DriverSlotInstall(&mSlot, &Template, ImageHandle, DriverBindingHandle);
}

EFI_STATUS DiskIoDriverUninstall() {
  return DriverSlotUninstall(&mSlot, &kEfiDiskIoProtocolGuid);
}
