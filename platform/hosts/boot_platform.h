// The platform Bootkite runs on in the firmware model, for the host front end and the tests: a
// model with the device-path services, the HII database and string services, the Unicode
// collation, read-only volumes over host directories and, when asked, the shell with its fs0:,
// fs1:, ... mappings; and the loader's image started in shell mode or in boot-option mode. Its
// teardown copes with a run that ended in the kernel hand-off: the boot services are gone then,
// so nothing is taken back through them. Host code on the std library; relies on the firmware
// model, the storage back-end and the platform's drivers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/firmware_model.h"
#include "platform/core/storage/directory_volume.h"
#include "uefi/protocol/device_path.h"

class BootPlatform {
 public:
  explicit BootPlatform(const ModelConfig &Config = {});
  // The same on a model someone else owns (an allocation sweep's), which must outlive this.
  explicit BootPlatform(FirmwareModel &Model);
  ~BootPlatform();
  BootPlatform(const BootPlatform &) = delete;
  BootPlatform &operator=(const BootPlatform &) = delete;

  FirmwareModel &Model() { return *Model_; }
  // Empty when every service is in place; otherwise what failed.
  const std::string &SetUpError() const { return SetUpError_; }

  // A volume over the host Directory on a new handle whose device path is DeviceText; null with
  // *Why when either cannot be had.
  EFI_HANDLE AddVolume(const std::string &Directory, const std::u16string &DeviceText,
                       std::string *Why);
  // The path written as Text (kept until the platform goes), or null when the text is refused.
  EFI_DEVICE_PATH_PROTOCOL *Path(const std::u16string &Text);
  // Publishes a copy of Blob as the firmware's device tree (the configuration table U-Boot
  // fills), in pages the platform holds until it goes.
  EFI_STATUS PublishDeviceTree(const std::vector<UINT8> &Blob);
  // The shell, mapping the volumes present now as fs0:, fs1:, ... (fs0: current).
  EFI_STATUS InstallShell();

  // Loads the image file and starts it with CommandLine as a shell would (its first word is the
  // application's name), or with LoadOptions as a boot option does. The status is the image's;
  // a run that reached the kernel returns with Model().LastHandOff() set.
  EFI_STATUS StartFromShell(const std::string &ImageFile, const std::u16string &CommandLine);
  EFI_STATUS StartAsBootOption(const std::string &ImageFile, const std::u16string &LoadOptions);
  // Why the last image could not be loaded, when it could not.
  std::string LastLoadError() const;

 private:
  void SetUp();
  EFI_STATUS Load(const std::string &ImageFile, EFI_HANDLE *Image);

  std::unique_ptr<FirmwareModel> Owned_;
  FirmwareModel *Model_;
  const void *PreviousAccess_ = nullptr;
  std::string SetUpError_;
  EFI_HANDLE PathServices_ = nullptr;
  UINT32 PathServicesInstalled_ = 0;
  EFI_HANDLE Hii_ = nullptr;
  EFI_HANDLE Collation_ = nullptr;
  EFI_HANDLE Shell_ = nullptr;
  EFI_PHYSICAL_ADDRESS TreePages_ = 0;
  UINTN TreePageCount_ = 0;
  std::vector<std::vector<UINT8>> Paths_;
  std::vector<std::unique_ptr<DirectoryVolume>> Volumes_;
};
