// A read-only volume over a host directory: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and the
// EFI_FILE_PROTOCOL handles it opens (files and directories, with their information records),
// installed on a handle of the firmware model. Names are resolved inside the directory only
// ('.' and '..' never lead out of it, nor do links). A few faults can be switched on for the
// users' error paths. Host code on the std library; relies on the firmware model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/core/firmware_model.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/simple_file_system.h"

struct DirectoryVolumeFaults {
  EFI_STATUS ReadStatus = EFI_SUCCESS;  // every file read fails with this when it is an error
  size_t ReadChunk = 0;                 // reads hand out at most this many bytes (0: no limit)
  UINT64 ExtraFileSize = 0;             // added to the file size the information reports
  bool ShortFileInfo = false;           // the file information asked for is shorter than its
                                        // fixed part
};

class DirectoryVolume {
 public:
  // Installs the simple file system on *Handle (a new handle when it is none) together with a
  // copy of DevicePath when one is given. Returns null (and why) when Root is no directory or
  // the protocols cannot be installed.
  static std::unique_ptr<DirectoryVolume> Install(FirmwareModel &Model, const std::string &Root,
                                                  const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                  EFI_HANDLE *Handle, std::string *Error);
  // Uninstalls what Install installed while the model is alive; handles still open go with it.
  ~DirectoryVolume();
  DirectoryVolume(const DirectoryVolume &) = delete;
  DirectoryVolume &operator=(const DirectoryVolume &) = delete;

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol();
  // File and directory handles open now (the root included while it is open).
  size_t OpenHandles() const;
  DirectoryVolumeFaults &Faults() { return Faults_; }

  struct Impl;

 private:
  DirectoryVolume(FirmwareModel &Model, std::string Root);

  FirmwareModel &Model_;
  std::unique_ptr<Impl> Impl_;
  EFI_HANDLE Handle_ = nullptr;
  std::vector<UINT8> DevicePath_;
  DirectoryVolumeFaults Faults_;
};
