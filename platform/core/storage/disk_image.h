// A disk over a host image file: EFI_BLOCK_IO_PROTOCOL with its media record on a handle of the
// firmware model, together with the device path the test gives it. Reads and writes go to the
// file with pread/pwrite after the checks the protocol asks for (media, alignment of the size,
// blocks inside the disk). Host code on the std library; relies on the firmware model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/firmware_model.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/device_path.h"

class DiskImage {
 public:
  // Installs EFI_DEVICE_PATH_PROTOCOL (a copy of DevicePath) and EFI_BLOCK_IO_PROTOCOL on a new
  // handle. Null (and why) when the file cannot be opened or holds no whole block.
  static std::unique_ptr<DiskImage> Install(FirmwareModel &Model, const std::string &File,
                                            const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                            UINT32 BlockSize, bool Writable, std::string *Error);
  // Uninstalls the protocols while the model is alive (drivers holding them are asked to stop
  // first) and closes the file.
  ~DiskImage();
  DiskImage(const DiskImage &) = delete;
  DiskImage &operator=(const DiskImage &) = delete;

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_BLOCK_IO_PROTOCOL *Protocol() { return &Record_.Protocol; }
  EFI_BLOCK_IO_MEDIA &Media() { return Media_; }
  UINT64 ReadCalls() const { return ReadCalls_; }

 private:
  struct BlockIoRecord {
    EFI_BLOCK_IO_PROTOCOL Protocol;
    DiskImage *Owner;
  };
  DiskImage(FirmwareModel &Model, int Fd);
  static DiskImage *Of(EFI_BLOCK_IO_PROTOCOL *This);
  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                      UINTN BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                       UINTN BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This);
  EFI_STATUS Check(UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, const VOID *Buffer) const;

  FirmwareModel &Model_;
  int Fd_;
  EFI_HANDLE Handle_ = nullptr;
  BlockIoRecord Record_{};
  EFI_BLOCK_IO_MEDIA Media_{};
  std::vector<UINT8> DevicePath_;
  UINT64 ReadCalls_ = 0;
};
