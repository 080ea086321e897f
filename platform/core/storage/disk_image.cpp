// The disk image (disk_image.h). Host code; relies on the firmware model's protocol database.
#include "platform/core/storage/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/protocol_db.h"
#include "platform/core/storage/model_link.h"

// Presents a host file as a block device. Install opens the file, describes it in Media_ and
// publishes the device path and block I/O record; the callbacks get back to the object through
// Record_.Owner. Reads and writes pass Check before they reach the file at Lba times the block
// size. The object owns Fd from here on, and since the published pointers lead into it, it must
// outlive the installation.
DiskImage::DiskImage(FirmwareModel &Model, int Fd) : Model_(Model), Fd_(Fd) {
  Record_.Owner = this;
  Record_.Protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  Record_.Protocol.Media = &Media_;
  Record_.Protocol.Reset = Reset;
  Record_.Protocol.ReadBlocks = ReadBlocks;
  Record_.Protocol.WriteBlocks = WriteBlocks;
  Record_.Protocol.FlushBlocks = FlushBlocks;
}

// Until the DiskImage exists, each failure has to close Fd by hand. After that, returning null
// destroys the object, which closes it.
std::unique_ptr<DiskImage> DiskImage::Install(FirmwareModel &Model, const std::string &File,
                                              const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                              UINT32 BlockSize, bool Writable, std::string *Error) {
  int Fd = open(File.c_str(), (Writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  struct stat St;
  if (Fd < 0 || fstat(Fd, &St) != 0) {
    *Error = "cannot open " + File;
    if (Fd >= 0) {
      close(Fd);
    }
    return nullptr;
  }
  // At least one whole block is needed, or the LastBlock computation below would wrap under zero.
  if (BlockSize == 0 || static_cast<UINT64>(St.st_size) < BlockSize) {
    *Error = File + " holds no whole block";
    close(Fd);
    return nullptr;
  }
  std::unique_ptr<DiskImage> Disk(new DiskImage(Model, Fd));
  EFI_BLOCK_IO_MEDIA &Media = Disk->Media_;
  Media.MediaId = 1;
  Media.MediaPresent = TRUE;
  Media.ReadOnly = Writable ? FALSE : TRUE;
  Media.BlockSize = BlockSize;
  Media.IoAlign = 0;
  // An index, not a count: 1300 bytes in blocks of 512 make two whole blocks, so LastBlock is 1
  // and the last 276 bytes cannot be reached.
  Media.LastBlock = static_cast<UINT64>(St.st_size) / BlockSize - 1;
  Media.LogicalBlocksPerPhysicalBlock = 1;
  Disk->DevicePath_ = DevicePathBytes(DevicePath);
  FirmwareModel::InternalWork Internal(Model);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Model.Protocols().InstallMultiple(
          &Handle, {{&kEfiDevicePathProtocolGuid, Disk->DevicePath_.data()},
                    {&kEfiBlockIoProtocolGuid, &Disk->Record_.Protocol}}))) {
    *Error = "the disk's protocols were not installed";
    return nullptr;
  }
  // Set last, so that a disk whose installation failed does not try to uninstall.
  Disk->Handle_ = Handle;
  return Disk;
}

DiskImage::~DiskImage() {
  if (Handle_ != nullptr && StorageModelAlive(&Model_)) {
    if (EFI_ERROR(Model_.Protocols().UninstallMultiple(
            Handle_, {{&kEfiDevicePathProtocolGuid, DevicePath_.data()},
                      {&kEfiBlockIoProtocolGuid, &Record_.Protocol}}))) {
      Model_.ReportRunFailure("disk image: a driver kept the disk's protocols");
    }
  }
  // The descriptor is closed even when the model is gone or the uninstall failed.
  close(Fd_);
}

DiskImage *DiskImage::Of(EFI_BLOCK_IO_PROTOCOL *This) {
  return reinterpret_cast<BlockIoRecord *>(This)->Owner;
}

// The order of the tests decides which status a caller with several mistakes sees. A BufferSize of
// 0 passes if the media id, Buffer and Lba are valid, and then nothing is transferred.
EFI_STATUS DiskImage::Check(UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                            const VOID *Buffer) const {
  if (MediaId != Media_.MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (BufferSize % Media_.BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Blocks = BufferSize / Media_.BlockSize;
  // Written as a subtraction so that a huge Lba or count cannot overflow a sum; the first test
  // keeps it from wrapping. With LastBlock 99 and Lba 98, at most 2 blocks fit.
  if (Lba > Media_.LastBlock || Blocks > Media_.LastBlock - Lba + 1) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskImage::Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskImage::ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                        UINTN BufferSize, VOID *Buffer) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DiskImage *Disk = Of(This);
  EFI_STATUS Status = Disk->Check(MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Counts the reads that passed Check, including empty ones and ones that fail below.
  Disk->ReadCalls_++;
  UINT64 Done = 0;
  while (Done < BufferSize) {
    ssize_t Got = pread(Disk->Fd_, static_cast<UINT8 *>(Buffer) + Done, BufferSize - Done,
                        static_cast<off_t>(Lba * Disk->Media_.BlockSize + Done));
    // 0 means the file ends early, for example because it was shortened after Install. Part of
    // Buffer may already be filled when the error is returned.
    if (Got <= 0) {
      return EFI_DEVICE_ERROR;
    }
    Done += static_cast<UINT64>(Got);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskImage::WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                         UINTN BufferSize, VOID *Buffer) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DiskImage *Disk = Of(This);
  // Tested before Check, so a read-only disk answers EFI_WRITE_PROTECTED whatever the other
  // arguments are.
  if (Disk->Media_.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  EFI_STATUS Status = Disk->Check(MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Done = 0;
  while (Done < BufferSize) {
    ssize_t Put = pwrite(Disk->Fd_, static_cast<const UINT8 *>(Buffer) + Done, BufferSize - Done,
                         static_cast<off_t>(Lba * Disk->Media_.BlockSize + Done));
    // Blocks written before a failure stay written; nothing is rolled back.
    if (Put <= 0) {
      return EFI_DEVICE_ERROR;
    }
    Done += static_cast<UINT64>(Put);
  }
  return EFI_SUCCESS;
}

// WriteBlocks passes its bytes to pwrite at once and the object buffers none, so it has nothing of
// its own to flush.
EFI_STATUS EFIAPI DiskImage::FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
