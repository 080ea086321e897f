// The loader's host platform (boot_platform.h). The platform's drivers are linked in and bound
// to the model directly, as a firmware's own drivers would be. Relies on the firmware model,
// the directory volume and the device-path, HII, collation, shell and shell-parameters drivers.
#include "platform/hosts/boot_platform.h"

#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/host/host_access.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/core/devices.h"
#include "platform/core/images.h"
#include "platform/drivers/device_path/device_path_text.h"
#include "platform/drivers/hii/hii_database.h"
#include "platform/drivers/shell.h"
#include "platform/drivers/shell_parameters.h"
#include "platform/drivers/unicode_collation.h"
#include "uefi/protocol/configuration_tables.h"

// Stands up a firmware model with the platform's drivers on it and runs loader images there. Both
// constructors end in SetUp, which points the process-wide globals and the host access at the
// model before it installs any service; a failure is only recorded, so SetUpError has to be read
// before further use. Volumes and the device tree are added next, then the shell if wanted, then
// an image is started. The destructor undoes this in reverse, except what a kernel hand-off has
// put out of reach. Owned_ is declared before Model_, which lets Model_ be initialised from it.
BootPlatform::BootPlatform(const ModelConfig &Config)
    : Owned_(std::make_unique<FirmwareModel>(Config)), Model_(Owned_.get()) {
  SetUp();
}

// Owned_ stays null here, so the destructor's reset leaves the caller's model alive.
BootPlatform::BootPlatform(FirmwareModel &Model) : Model_(&Model) {
  SetUp();
}

// The globals come before the installs, since the drivers reach boot services through gBS. The
// chain stops at the first failure, and the handles of later services stay null, which the
// destructor takes as nothing to remove.
void BootPlatform::SetUp() {
  PreviousAccess_ = HostAccessInstall(&Model_->Devices().Ops());
  gImageHandle = Model_->FirmwareImageHandle();
  gST = Model_->SystemTable();
  gBS = gST->BootServices;
  gRT = gST->RuntimeServices;
  gModuleName = "BootPlatform";
  if (EFI_ERROR(DevicePathServicesInstall(&PathServices_, &PathServicesInstalled_))) {
    SetUpError_ = "the device-path services cannot be installed";
  } else if (EFI_ERROR(HiiDatabaseInstall(&Hii_))) {
    SetUpError_ = "the HII database cannot be installed";
  } else if (EFI_ERROR(UnicodeCollationInstall(&Collation_))) {
    SetUpError_ = "the Unicode collation cannot be installed";
  }
}

BootPlatform::~BootPlatform() {
  // After the hand-off the model owns whatever is left; its teardown takes it all.
  if (!Model_->BootServicesExited()) {
    // The shell goes before the volumes it maps.
    if (Shell_ != nullptr) {
      ShellProtocolUninstall(Shell_);
    }
    if (TreePages_ != 0) {
      // The table entry is withdrawn before its pages are freed, so it never points at released
      // memory.
      Model_->InstallConfigurationTable(kEfiDtbTableGuid, nullptr);
      gBS->FreePages(TreePages_, TreePageCount_);
    }
    Volumes_.clear();
    if (Collation_ != nullptr) {
      UnicodeCollationUninstall(Collation_);
    }
    if (Hii_ != nullptr) {
      HiiDatabaseUninstall(Hii_);
    }
    if (PathServices_ != nullptr) {
      DevicePathServicesUninstall(PathServices_, PathServicesInstalled_);
    }
  }
  Owned_.reset();
  // Has an effect only after a hand-off, when the block above was skipped and the volume objects
  // are still held.
  Volumes_.clear();
  // The model's access operations stay in place until its teardown is done; only then does the
  // earlier set return.
  HostAccessInstall(static_cast<const HOST_ACCESS_OPS *>(PreviousAccess_));
  // The globals are cleared, not restored, so two platforms must not be alive at the same time.
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
}

// The volume object is kept in Volumes_ until teardown; the caller gets only the handle. Its
// device path likewise stays valid, being held in Paths_.
EFI_HANDLE BootPlatform::AddVolume(const std::string &Directory, const std::u16string &DeviceText,
                                   std::string *Why) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = Path(DeviceText);
  if (DevicePath == nullptr) {
    *Why = "the volume's device path is no device-path text";
    return nullptr;
  }
  EFI_HANDLE Handle = nullptr;
  auto Volume = DirectoryVolume::Install(*Model_, Directory, DevicePath, &Handle, Why);
  if (Volume == nullptr) {
    return nullptr;
  }
  Volumes_.push_back(std::move(Volume));
  return Handle;
}

EFI_DEVICE_PATH_PROTOCOL *BootPlatform::Path(const std::u16string &Text) {
  EFI_DEVICE_PATH_PROTOCOL *Parsed =
      gPlatformDevicePathFromText.ConvertTextToDevicePath(Text.c_str());
  if (Parsed == nullptr) {
    return nullptr;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Parsed);
  // The returned pointer is into the inner vector's buffer. When Paths_ grows, the inner vectors
  // are moved and keep their buffers, so paths returned earlier stay valid.
  Paths_.emplace_back(Bytes, Bytes + GetDevicePathSize(Parsed));
  FreePool(Parsed);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Paths_.back().data());
}

EFI_STATUS BootPlatform::PublishDeviceTree(const std::vector<UINT8> &Blob) {
  // One tree per platform: TreePages_ doubles as the flag that one is already published.
  if (TreePages_ != 0 || Blob.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  // Rounds up to whole 4 KiB pages, so a 5000-byte blob takes two.
  const UINTN Pages = EFI_SIZE_TO_PAGES(Blob.size());
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem(reinterpret_cast<VOID *>(Address), Blob.data(), Blob.size());
  Status = Model_->InstallConfigurationTable(kEfiDtbTableGuid, reinterpret_cast<void *>(Address));
  if (EFI_ERROR(Status)) {
    gBS->FreePages(Address, Pages);
    return Status;
  }
  // Recorded only after success; a failed attempt leaves the fields at zero and may be repeated.
  TreePages_ = Address;
  TreePageCount_ = Pages;
  return EFI_SUCCESS;
}

// A second call keeps the installed shell and only maps again, which picks up volumes added since
// the first.
EFI_STATUS BootPlatform::InstallShell() {
  if (Shell_ != nullptr) {
    return ShellMapFileSystems();
  }
  return ShellProtocolInstall(&Shell_);
}

EFI_STATUS BootPlatform::Load(const std::string &ImageFile, EFI_HANDLE *Image) {
  return Model_->Images().LoadImageFile(ImageFile, Image);
}

EFI_STATUS BootPlatform::StartFromShell(const std::string &ImageFile,
                                        const std::u16string &CommandLine) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Load(ImageFile, &Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Has to precede StartImage, so that the command line is on the image handle when the entry
  // point runs. If it fails, the loaded image is unloaded again.
  Status = ShellParametersInstall(Image, CommandLine.c_str());
  if (EFI_ERROR(Status)) {
    Model_->Images().UnloadImage(Image);
    return Status;
  }
  // The image's globals are its own; the platform's must be the model's again afterwards.
  Status = Model_->Images().StartImage(Image, nullptr, nullptr);
  // After a hand-off there are no boot services left to uninstall the parameters with.
  if (!Model_->BootServicesExited()) {
    ShellParametersUninstall(Image);
  }
  return Status;
}

EFI_STATUS BootPlatform::StartAsBootOption(const std::string &ImageFile,
                                           const std::u16string &LoadOptions) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Load(ImageFile, &Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The options are set between load and start, because the image handle does not exist earlier
  // and the image may read them as soon as it runs.
  Model_->Images().SetLoadOptions(Image, LoadOptions);
  return Model_->Images().StartImage(Image, nullptr, nullptr);
}

std::string BootPlatform::LastLoadError() const {
  return Model_->Images().LastLoadError();
}
