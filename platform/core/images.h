// Images: LoadImage/StartImage/Exit/UnloadImage for modules built as host shared objects (each
// load is a fresh copy, opened RTLD_LOCAL, so every image has its own globals) and for modules
// linked statically into a test. Each image gets a handle with EFI_LOADED_IMAGE_PROTOCOL (and
// the loaded-image device path when it came from one). StartImage keeps a jump buffer so that
// Exit, the kernel hand-off and a run that cannot go on unwind to it.
#pragma once

#include <csetjmp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/protocol/loaded_image.h"
#include "uefi/system_table.h"

class FirmwareModel;

// Image kinds (what add_host_image's SUBSYSTEM records in the image).
#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION 10
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12

class ImageManager {
 public:
  explicit ImageManager(FirmwareModel &Model);
  ~ImageManager();

  // ---- The services, with their UEFI semantics ----
  // SourceBuffer, when given, holds the bytes of a host shared object; otherwise DevicePath is
  // one the test mapped to a host file with MapDevicePath, or the path of a file on a handle
  // with EFI_SIMPLE_FILE_SYSTEM_PROTOCOL (read through that protocol).
  EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                       const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const void *SourceBuffer,
                       UINTN SourceSize, EFI_HANDLE *ImageHandle);
  EFI_STATUS StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                  CHAR16 *ExitData);
  EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle);

  // ---- Test API ----
  // LoadImage of a device path resolves through this table (exact device path bytes).
  void MapDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const std::string &File);
  // Loads a shared object straight from a host file (parent: the firmware image).
  EFI_STATUS LoadImageFile(const std::string &File, EFI_HANDLE *ImageHandle,
                           EFI_HANDLE ParentImageHandle = nullptr);
  // Sets LoadOptions/LoadOptionsSize of a loaded image (the model keeps the bytes).
  EFI_STATUS SetLoadOptions(EFI_HANDLE ImageHandle, const void *Options, UINT32 Size);
  EFI_STATUS SetLoadOptions(EFI_HANDLE ImageHandle, const std::u16string &Options);
  // Where the image says it came from (DeviceHandle, FilePath of its loaded image protocol),
  // for images a test loads from a host file or links in. The model keeps a copy of the path.
  EFI_STATUS SetImageSource(EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle,
                            const EFI_DEVICE_PATH_PROTOCOL *FilePath);
  // Runs a module linked into the test the way StartImage runs an image: a handle with the
  // loaded image protocol (LoadOptions as given, null-terminated CHAR16 text), Exit and EndRun
  // unwind to here. *ImageHandle (optional) receives the handle; the image stays loaded when
  // it returns success (a driver) and is unloaded otherwise.
  EFI_STATUS RunStaticImage(EFI_IMAGE_ENTRY_POINT Entry, const std::u16string &LoadOptions = u"",
                            EFI_HANDLE *ImageHandle = nullptr,
                            UINT32 Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  // A started image handle for module code linked into a test that is driven directly (no
  // entry point is run).
  EFI_HANDLE CreateStaticImageHandle(const std::u16string &LoadOptions = u"");

  bool IsImage(EFI_HANDLE Handle) const;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE Handle) const;
  // The image whose code is running (innermost StartImage), or null.
  EFI_HANDLE RunningImage() const;
  bool AnyRunning() const { return !Running_.empty(); }
  size_t ImageCount() const { return Images_.size(); }
  // Why the last LoadImage of a shared object failed (the dynamic loader's message).
  const std::string &LastLoadError() const { return LastLoadError_; }

  // The handle of the firmware itself (made once by the model).
  EFI_HANDLE CreateFirmwareImage();

  // EndRun/AbortRun unwind to the outermost running StartImage with this status.
  [[noreturn]] void UnwindRun(EFI_STATUS Status);

  struct Image;

 private:
  struct RunFrame;
  EFI_STATUS CreateImage(EFI_HANDLE Parent, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                         std::unique_ptr<Image> &Record);
  EFI_STATUS Launch(Image *Record, UINTN *ExitDataSize, CHAR16 **ExitData);
  void Destroy(Image *Record);
  Image *Find(EFI_HANDLE Handle) const;
  void SetKind(Image *Record, UINT32 Subsystem);
  EFI_STATUS ReadFromFileSystem(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                std::vector<char> &Bytes);
  bool CodeStillReferenced(const Image *Record, std::string *What) const;

  FirmwareModel &Model_;
  std::map<EFI_HANDLE, std::unique_ptr<Image>> Images_;
  std::vector<std::pair<std::vector<UINT8>, std::string>> PathMap_;
  std::vector<RunFrame *> Running_;
  // Images unloaded while something still pointed into their code: kept mapped until teardown.
  std::vector<std::unique_ptr<Image>> Zombies_;
  std::string LastLoadError_;
};
