// A file-system driver of the firmware model: a driver binding that mounts a host directory
// (as a DirectoryVolume) on every partition whose GPT signature the test named, the way a FAT
// driver would mount the file system it finds there. It binds to controllers with disk I/O and
// block I/O whose device path ends in the matching hard-drive node. Host code; relies on the
// firmware model and directory_volume.h.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/core/storage/directory_volume.h"
#include "uefi/protocol/driver_binding.h"

class DirectoryVolumeDriver {
 public:
  // Installs the driver binding on a new handle of Model (owned by the firmware image).
  explicit DirectoryVolumeDriver(FirmwareModel &Model);
  // Stops every mount and uninstalls the binding while the model is alive.
  ~DirectoryVolumeDriver();
  DirectoryVolumeDriver(const DirectoryVolumeDriver &) = delete;
  DirectoryVolumeDriver &operator=(const DirectoryVolumeDriver &) = delete;

  // Partitions whose signature is Signature get Directory.
  void Mount(const EFI_GUID &Signature, const std::string &Directory);
  // The volume mounted on Controller, or null.
  DirectoryVolume *VolumeOn(EFI_HANDLE Controller) const;
  size_t MountCount() const { return Volumes_.size(); }

 private:
  struct BindingRecord {
    EFI_DRIVER_BINDING_PROTOCOL Protocol;
    DirectoryVolumeDriver *Owner;
  };
  static DirectoryVolumeDriver *Of(EFI_DRIVER_BINDING_PROTOCOL *This);
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
  // The directory for Controller's partition, or empty.
  std::string DirectoryFor(EFI_HANDLE Controller) const;

  FirmwareModel &Model_;
  BindingRecord Record_{};
  std::map<std::string, std::string> Directories_;  // by signature text
  std::map<EFI_HANDLE, std::unique_ptr<DirectoryVolume>> Volumes_;
};
