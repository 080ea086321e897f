// The directory-volume driver (directory_volume_driver.h). Host code; relies on the firmware
// model's protocol database and boot services.
#include "platform/core/storage/directory_volume_driver.h"

#include <cstring>

#include "platform/core/protocol_db.h"
#include "platform/core/storage/model_link.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/disk_io.h"

namespace {

// Mounts host directories on partitions chosen by their GPT signature. Mount fills Directories_,
// which Supported and Start consult through DirectoryFor; Start puts the new volume into Volumes_
// and Stop takes it out. A directory must therefore be named before the controller is connected,
// and changing it later does not affect a volume already mounted. Disk I/O stays open for the
// driver from Start to Stop.
constexpr UINT32 kDriverVersion = 0x10;

}  // namespace

// The static callbacks find the object through Record_.Owner. If the binding cannot be installed,
// DriverBindingHandle stays null, which the destructor takes as nothing to undo.
DirectoryVolumeDriver::DirectoryVolumeDriver(FirmwareModel &Model) : Model_(Model) {
  Record_.Owner = this;
  Record_.Protocol.Supported = Supported;
  Record_.Protocol.Start = Start;
  Record_.Protocol.Stop = Stop;
  Record_.Protocol.Version = kDriverVersion;
  Record_.Protocol.ImageHandle = Model.FirmwareImageHandle();
  FirmwareModel::InternalWork Internal(Model);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Model.Protocols().InstallProtocolInterface(
          &Handle, &kEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Record_.Protocol))) {
    Model.ReportRunFailure("directory volume driver: binding not installed");
    return;
  }
  Record_.Protocol.DriverBindingHandle = Handle;
}

DirectoryVolumeDriver::~DirectoryVolumeDriver() {
  if (!StorageModelAlive(&Model_) || Record_.Protocol.DriverBindingHandle == nullptr) {
    return;
  }
  // The handles are copied first because disconnecting leads to Stop, which erases from Volumes_
  // and would invalidate an iterator over it.
  std::vector<EFI_HANDLE> Controllers;
  for (const auto &Entry : Volumes_) {
    Controllers.push_back(Entry.first);
  }
  for (EFI_HANDLE Controller : Controllers) {
    Model_.Protocols().DisconnectController(Controller, Record_.Protocol.DriverBindingHandle,
                                            nullptr);
  }
  // The binding goes last: disconnecting the controllers still needs it.
  Model_.Protocols().UninstallProtocolInterface(Record_.Protocol.DriverBindingHandle,
                                                &kEfiDriverBindingProtocolGuid, &Record_.Protocol);
}

// Naming a signature again replaces its directory.
void DirectoryVolumeDriver::Mount(const EFI_GUID &Signature, const std::string &Directory) {
  Directories_[GuidText(Signature)] = Directory;
}

DirectoryVolume *DirectoryVolumeDriver::VolumeOn(EFI_HANDLE Controller) const {
  auto It = Volumes_.find(Controller);
  return It == Volumes_.end() ? nullptr : It->second.get();
}

// Valid only while Protocol is the first member of BindingRecord.
DirectoryVolumeDriver *DirectoryVolumeDriver::Of(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return reinterpret_cast<BindingRecord *>(This)->Owner;
}

// Walks the controller's device path to its last node and looks up the signature found there.
// Every mismatch gives an empty string, which Supported turns into EFI_UNSUPPORTED.
std::string DirectoryVolumeDriver::DirectoryFor(EFI_HANDLE Controller) const {
  void *Path = nullptr;
  if (EFI_ERROR(
          Model_.Protocols().HandleProtocol(Controller, &kEfiDevicePathProtocolGuid, &Path))) {
    return "";
  }
  // The last node before the end must be a GPT hard-drive node.
  const UINT8 *Node = static_cast<const UINT8 *>(Path);
  const UINT8 *Last = nullptr;
  while (Node[0] != END_DEVICE_PATH_TYPE) {
    Last = Node;
    // The length is stored low byte first and includes the 4-byte node header: 0x2A 0x00 is 42. A
    // value below 4 is malformed, and 0 would keep the walk on the same node forever.
    size_t Length = Node[2] | (Node[3] << 8);
    if (Length < 4) {
      return "";
    }
    Node += Length;
  }
  // The exact size is required because sizeof(Hd) bytes are copied from the node below.
  if (Last == nullptr || Last[0] != MEDIA_DEVICE_PATH || Last[1] != MEDIA_HARDDRIVE_DP ||
      (Last[2] | (Last[3] << 8)) != sizeof(HARDDRIVE_DEVICE_PATH)) {
    return "";
  }
  HARDDRIVE_DEVICE_PATH Hd;
  // Copied out because nodes are packed one after another and need not be aligned.
  std::memcpy(&Hd, Last, sizeof(Hd));
  if (Hd.SignatureType != SIGNATURE_TYPE_GUID) {
    return "";
  }
  EFI_GUID Signature;
  std::memcpy(&Signature, Hd.Signature, sizeof(Signature));
  auto It = Directories_.find(GuidText(Signature));
  return It == Directories_.end() ? "" : It->second;
}

EFI_STATUS EFIAPI DirectoryVolumeDriver::Supported(EFI_DRIVER_BINDING_PROTOCOL *This,
                                                   EFI_HANDLE Controller,
                                                   EFI_DEVICE_PATH_PROTOCOL *) {
  DirectoryVolumeDriver *Driver = Of(This);
  ProtocolDatabase &Db = Driver->Model_.Protocols();
  if (Driver->Volumes_.count(Controller) != 0) {
    return EFI_ALREADY_STARTED;
  }
  // TEST_PROTOCOL only asks whether the protocol is there, so nothing has to be closed afterwards.
  if (EFI_ERROR(Db.OpenProtocol(Controller, &kEfiBlockIoProtocolGuid, nullptr,
                                This->DriverBindingHandle, Controller,
                                EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) ||
      EFI_ERROR(Db.OpenProtocol(Controller, &kEfiDiskIoProtocolGuid, nullptr,
                                This->DriverBindingHandle, Controller,
                                EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  return Driver->DirectoryFor(Controller).empty() ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI DirectoryVolumeDriver::Start(EFI_DRIVER_BINDING_PROTOCOL *This,
                                               EFI_HANDLE Controller,
                                               EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  // Repeats the whole test, so the driver neither mounts twice on a controller nor starts without
  // a directory.
  EFI_STATUS Status = Supported(This, Controller, Remaining);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DirectoryVolumeDriver *Driver = Of(This);
  ProtocolDatabase &Db = Driver->Model_.Protocols();
  void *DiskIo = nullptr;
  FirmwareModel::InternalWork Internal(Driver->Model_);
  // Opening BY_DRIVER claims the disk I/O, so another driver cannot claim it the same way while
  // the volume is mounted. Stop or the failure path below must close it.
  Status = Db.OpenProtocol(Controller, &kEfiDiskIoProtocolGuid, &DiskIo, This->DriverBindingHandle,
                           Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  std::string Error;
  // The file system goes onto the controller's own handle and no child is made. That handle
  // already carries a device path, so none is passed to Install.
  EFI_HANDLE Handle = Controller;
  std::unique_ptr<DirectoryVolume> Volume = DirectoryVolume::Install(
      Driver->Model_, Driver->DirectoryFor(Controller), nullptr, &Handle, &Error);
  if (Volume == nullptr) {
    Db.CloseProtocol(Controller, &kEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
    Driver->Model_.ReportRunFailure("directory volume driver: " + Error);
    return EFI_DEVICE_ERROR;
  }
  Driver->Volumes_[Controller] = std::move(Volume);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DirectoryVolumeDriver::Stop(EFI_DRIVER_BINDING_PROTOCOL *This,
                                              EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  DirectoryVolumeDriver *Driver = Of(This);
  auto It = Driver->Volumes_.find(Controller);
  if (It == Driver->Volumes_.end()) {
    return EFI_DEVICE_ERROR;
  }
  // Destroying the volume uninstalls its file system before the disk I/O is given back, the
  // reverse of Start. File handles still open on the volume are freed with it.
  Driver->Volumes_.erase(It);
  FirmwareModel::InternalWork Internal(Driver->Model_);
  Driver->Model_.Protocols().CloseProtocol(Controller, &kEfiDiskIoProtocolGuid,
                                           This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}
