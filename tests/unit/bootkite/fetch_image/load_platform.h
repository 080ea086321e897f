// The platform the image-loading tests run on: a firmware model with the loader's globals bound,
// the device-path services (paths are written as text), a scratch directory for host files, and
// the storage, volume, network-boot and USB handles a test adds; everything it added goes when
// it goes. Also usable inside allocation sweeps, one per run. Relies on the firmware model, the
// storage back-ends and the platform's drivers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/lib/pool.h"
#include "platform/core/storage/directory_volume.h"
#include "platform/core/storage/directory_volume_driver.h"
#include "platform/core/storage/disk_image.h"
#include "platform/drivers/device_path/device_path_text.h"
#include "platform/drivers/firmware_volume/firmware_volume.h"
#include "platform/drivers/network_boot/network_boot.h"
#include "platform/drivers/storage/disk_io.h"
#include "platform/drivers/storage/partition_driver.h"
#include "platform/drivers/usb_device/usb_device.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/static_module.h"
#include "tests/support/test_bytes.h"

class LoadPlatform {
 public:
  explicit LoadPlatform(FirmwareModel &Model) : Model_(Model), Binding_(Model, "Bootkite") {
    DevicePathServicesInstall(&Services_, &Installed_);
  }
  ~LoadPlatform() {
    for (EFI_HANDLE Handle : NetworkBoots_) {
      NetworkBootUninstall(Handle);
    }
    for (EFI_HANDLE Handle : Volumes_) {
      FirmwareVolumeUninstall(Handle);
    }
    Mounts_.reset();
    Directories_.clear();
    if (StorageDrivers_) {
      PartitionDriverUninstall();
      DiskIoDriverUninstall();
    }
    Disks_.clear();
    for (EFI_HANDLE Handle : UsbDevices_) {
      UsbDeviceUninstall(Handle);
    }
    DevicePathServicesUninstall(Services_, Installed_);
  }
  LoadPlatform(const LoadPlatform &) = delete;
  LoadPlatform &operator=(const LoadPlatform &) = delete;

  FirmwareModel &Model() { return Model_; }
  const ScratchDirectory &Scratch() const { return Scratch_; }

  // The path written as Text, kept until the platform goes (none when the text is refused).
  EFI_DEVICE_PATH_PROTOCOL *Path(const std::u16string &Text) {
    EFI_DEVICE_PATH_PROTOCOL *Parsed =
        gPlatformDevicePathFromText.ConvertTextToDevicePath(Text.c_str());
    if (Parsed == nullptr) {
      return nullptr;
    }
    Paths_.push_back(dp_bytes::PathImage(Parsed));
    FreePool(Parsed);
    return dp_bytes::AsPath(Paths_.back());
  }

  // A volume over a new scratch subdirectory holding Files, on *Handle (a new handle with the
  // path DeviceText when *Handle is none, or the handle given, which keeps its own path).
  DirectoryVolume *AddVolume(const std::u16string &DeviceText,
                             const std::vector<std::pair<std::string, Bytes>> &Files,
                             EFI_HANDLE *Handle = nullptr) {
    std::string Directory = Scratch_.Sub("volume" + std::to_string(Directories_.size()));
    for (const auto &File : Files) {
      Scratch_.Write(Directory.substr(Scratch_.Path().size() + 1) + "/" + File.first, File.second);
    }
    EFI_HANDLE Target = Handle != nullptr ? *Handle : nullptr;
    std::string Error;
    auto Volume = DirectoryVolume::Install(
        Model_, Directory, Target == nullptr ? Path(DeviceText) : nullptr, &Target, &Error);
    if (Volume == nullptr) {
      return nullptr;
    }
    if (Handle != nullptr) {
      *Handle = Target;
    }
    Directories_.push_back(std::move(Volume));
    return Directories_.back().get();
  }

  EFI_HANDLE AddFirmwareVolume(const Bytes &Image, const std::u16string &DeviceText) {
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(FirmwareVolumeInstall(Image.data(), Image.size(),
                                        DeviceText.empty() ? nullptr : Path(DeviceText),
                                        &Handle))) {
      return nullptr;
    }
    Volumes_.push_back(Handle);
    return Handle;
  }

  EFI_HANDLE AddNetworkBoot(const std::u16string &DeviceText, const Bytes &BootFile) {
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(
            NetworkBootInstall(Path(DeviceText), BootFile.data(), BootFile.size(), &Handle))) {
      return nullptr;
    }
    NetworkBoots_.push_back(Handle);
    return Handle;
  }

  EFI_HANDLE AddUsbDevice(const std::u16string &DeviceText, const USB_DEVICE_DESCRIPTION &Device) {
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(UsbDeviceInstall(Path(DeviceText), &Device, &Handle))) {
      return nullptr;
    }
    UsbDevices_.push_back(Handle);
    return Handle;
  }

  // A disk over the host image file, with the disk I/O and partition drivers installed (not
  // connected) and a file-system driver that mounts host directories on partitions.
  DiskImage *AddDisk(const std::string &File, const std::u16string &DeviceText) {
    std::string Error;
    auto Disk = DiskImage::Install(Model_, File, Path(DeviceText), 512, false, &Error);
    if (Disk == nullptr) {
      return nullptr;
    }
    if (!StorageDrivers_) {
      EFI_HANDLE DiskIo = nullptr;
      EFI_HANDLE Partition = nullptr;
      DiskIoDriverInstall(Model_.FirmwareImageHandle(), &DiskIo);
      PartitionDriverInstall(Model_.FirmwareImageHandle(), &Partition);
      StorageDrivers_ = true;
    }
    Disks_.push_back(std::move(Disk));
    return Disks_.back().get();
  }
  DirectoryVolumeDriver &Mounts() {
    if (!Mounts_) {
      Mounts_ = std::make_unique<DirectoryVolumeDriver>(Model_);
    }
    return *Mounts_;
  }

 private:
  FirmwareModel &Model_;
  StaticModuleBinding Binding_;
  EFI_HANDLE Services_ = nullptr;
  UINT32 Installed_ = 0;
  ScratchDirectory Scratch_;
  std::vector<Bytes> Paths_;
  std::vector<std::unique_ptr<DirectoryVolume>> Directories_;
  std::vector<EFI_HANDLE> Volumes_;
  std::vector<EFI_HANDLE> NetworkBoots_;
  std::vector<EFI_HANDLE> UsbDevices_;
  std::vector<std::unique_ptr<DiskImage>> Disks_;
  std::unique_ptr<DirectoryVolumeDriver> Mounts_;
  bool StorageDrivers_ = false;
};
