// Image loading and running for the firmware model: host shared objects copied into a fresh
// memory file per load (so a second load of the same module gets globals of its own), opened
// RTLD_LOCAL; statically linked modules run through the same start path. Relies on the protocol
// database for the image handle and its loaded-image protocols, and on setjmp/longjmp for Exit
// and for runs that end without returning (hand-off, reset, a wait that cannot end).
#include "platform/core/images.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/protocol_db.h"
#include "uefi/protocol/simple_file_system.h"

// Everything kept for one image handle. Images_ holds each record through a unique_ptr, so its
// address stays put: the protocol database stores a pointer to Loaded and another into FullPath.
// The struct has no destructor of its own, so Library and MemoryFile must be released by hand, in
// Destroy or in the manager's destructor.
struct ImageManager::Image {
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  std::vector<UINT8> FilePath;  // what Loaded.FilePath points to
  std::vector<UINT8> FullPath;  // the loaded-image device path
  std::vector<UINT8> Options;   // what Loaded.LoadOptions points to
  void *Library = nullptr;      // dlopen handle, null for static images
  // Stays open as long as the library is mapped. While it is open its descriptor number cannot be
  // given to another load, so the /proc/self/fd path names one loaded object only.
  int MemoryFile = -1;
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  UINT32 Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  // Set before the entry point runs and never cleared. It blocks a second StartImage and decides
  // how Exit and UnloadImage treat the image.
  bool Started = false;
  bool Firmware = false;
  std::string Name;
};

// One activation of Launch, living on that function's stack. Running_ holds pointers to these
// frames, outermost first, so Jump may be used only while its Launch call is still active. longjmp
// carries just an int, so Exit and UnwindRun leave their results here before they jump.
struct ImageManager::RunFrame {
  Image *Running = nullptr;
  jmp_buf Jump;
  EFI_TPL Tpl = TPL_APPLICATION;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  // Set by UnwindRun only; it tells the end of a whole run from an ordinary return or Exit.
  bool Unwound = false;
};

namespace {

// The bytes of a device path including its end node; empty when malformed.
std::vector<UINT8> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  size_t Size = ProtocolDatabase::DevicePathSize(Path);
  // The maximum value marks a malformed path. Otherwise the size leaves out the end node, which is
  // added below: one 24-byte node gives 24 + 4 = 28 bytes. A path that is just an end node still
  // gives 4 bytes, so an empty result means malformed and nothing else.
  if (Size == std::numeric_limits<size_t>::max()) {
    return {};
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(Bytes, Bytes + Size + sizeof(EFI_DEVICE_PATH_PROTOCOL));
}

// The file name that the file-path nodes after the device part spell, joined with backslashes;
// empty when something other than file-path nodes follows or a node is malformed.
std::u16string FileNameOf(const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  std::u16string Name;
  const UINT8 *P = reinterpret_cast<const UINT8 *>(Remaining);
  for (;;) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(P);
    // The length is stored low byte first and covers the 4-byte header: 0x1C, 0x00 is 28 bytes.
    size_t Length = Node->Length[0] | (static_cast<size_t>(Node->Length[1]) << 8);
    if (Node->Type == END_DEVICE_PATH_TYPE) {
      return Name;
    }
    // The minimum length also guarantees that P moves forward; a node of length 0 would otherwise
    // keep the loop on the same spot for ever.
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP ||
        Length < SIZE_OF_FILEPATH_DEVICE_PATH) {
      return u"";
    }
    std::u16string Part;
    // Characters are put together from single bytes, so the node needs no 2-byte alignment. The
    // name ends at a NUL or at the end of the node, whichever comes first, and an odd last byte is
    // ignored.
    for (size_t Offset = SIZE_OF_FILEPATH_DEVICE_PATH; Offset + 1 < Length; Offset += 2) {
      char16_t C = static_cast<char16_t>(P[Offset] | (P[Offset + 1] << 8));
      if (C == 0) {
        break;
      }
      Part += C;
    }
    // A separator is added only when neither side brings one: "\EFI" and "BOOT.EFI" become
    // "\EFI\BOOT.EFI", while "\EFI\" and "BOOT.EFI" are simply joined.
    if (!Name.empty() && Name.back() != u'\\' && !Part.empty() && Part.front() != u'\\') {
      Name += u'\\';
    }
    Name += Part;
    P += Length;
  }
}

}  // namespace

// The last source LoadImage tries, used when no buffer was passed and no mapped path matches.
// Failure to find or open the file gives EFI_NOT_FOUND; a read error or an empty file gives
// EFI_LOAD_ERROR.
EFI_STATUS ImageManager::ReadFromFileSystem(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                            std::vector<char> &Bytes) {
  // As the firmware does it: the device part names a handle with a simple file system, the rest
  // names the file on it.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
  EFI_HANDLE Device = nullptr;
  // The lookup moves Remaining past the part of the path that the device handle covers, so
  // afterwards it points at the file-path nodes. Only the local pointer moves; the caller's path
  // is unchanged.
  if (Model_.Protocols().LocateDevicePath(&kEfiSimpleFileSystemProtocolGuid, &Remaining, &Device) !=
      EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  std::u16string Name = FileNameOf(Remaining);
  // Also catches a path that stops at the device and names no file.
  if (Name.empty()) {
    return EFI_NOT_FOUND;
  }
  auto *FileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      Model_.Protocols().InterfaceOf(Device, kEfiSimpleFileSystemProtocolGuid));
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (FileSystem == nullptr || FileSystem->OpenVolume(FileSystem, &Root) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, Name.data(), EFI_FILE_MODE_READ, 0);
  // The root is closed before the status is looked at, so it is released whether or not the open
  // worked.
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  std::vector<char> Chunk(1 << 16);
  for (;;) {
    // Size goes in as the room in the buffer and comes back as the bytes read, so it must be set
    // again each round. With full reads, a 70000-byte file arrives as 65536, then 4464, then 0,
    // which ends the loop.
    UINTN Size = Chunk.size();
    Status = File->Read(File, &Size, Chunk.data());
    if (EFI_ERROR(Status)) {
      File->Close(File);
      return EFI_LOAD_ERROR;
    }
    if (Size == 0) {
      break;
    }
    Bytes.insert(Bytes.end(), Chunk.begin(), Chunk.begin() + static_cast<std::ptrdiff_t>(Size));
  }
  File->Close(File);
  return Bytes.empty() ? EFI_LOAD_ERROR : EFI_SUCCESS;
}

ImageManager::ImageManager(FirmwareModel &Model) : Model_(Model) {}

ImageManager::~ImageManager() {
  // The model is going away: no image code runs any more; only the libraries are closed.
  auto Close = [](Image &Record) {
    if (Record.Library != nullptr) {
      dlclose(Record.Library);
    }
    if (Record.MemoryFile >= 0) {
      close(Record.MemoryFile);
    }
  };
  for (auto &Entry : Images_) {
    Close(*Entry.second);
  }
  for (auto &Zombie : Zombies_) {
    Close(*Zombie);
  }
}

// Gives null for an unknown handle and never adds an entry. The pointer holds until Destroy takes
// the record out of the map.
ImageManager::Image *ImageManager::Find(EFI_HANDLE Handle) const {
  auto It = Images_.find(Handle);
  return It == Images_.end() ? nullptr : It->second.get();
}

bool ImageManager::IsImage(EFI_HANDLE Handle) const {
  return Find(Handle) != nullptr;
}

EFI_LOADED_IMAGE_PROTOCOL *ImageManager::LoadedImage(EFI_HANDLE Handle) const {
  Image *Record = Find(Handle);
  return Record == nullptr ? nullptr : &Record->Loaded;
}

// The innermost image: when one image has started another, this is the started one, not the one
// waiting for it.
EFI_HANDLE ImageManager::RunningImage() const {
  return Running_.empty() ? nullptr : Running_.back()->Running->Handle;
}

EFI_HANDLE ImageManager::CreateFirmwareImage() {
  FirmwareModel::InternalWork Internal(Model_);
  std::unique_ptr<Image> Record;
  if (EFI_ERROR(CreateImage(nullptr, nullptr, Record))) {
    std::fprintf(stderr, "firmware model: cannot create the firmware image handle\n");
    std::abort();
  }
  // Already started and without an entry point, so StartImage refuses this handle; the Firmware
  // flag makes UnloadImage refuse it too.
  Record->Started = true;
  Record->Firmware = true;
  Record->Name = "firmware";
  EFI_HANDLE Handle = Record->Handle;
  Images_.emplace(Handle, std::move(Record));
  return Handle;
}

// Builds the record and installs its protocols but does not enter it in Images_; the caller does
// that once the rest is filled in. On failure no protocol stays installed, so the caller can just
// drop the record.
EFI_STATUS ImageManager::CreateImage(EFI_HANDLE Parent, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                     std::unique_ptr<Image> &Record) {
  Record = std::make_unique<Image>();
  EFI_LOADED_IMAGE_PROTOCOL &Loaded = Record->Loaded;
  Loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Loaded.ParentHandle = Parent;
  Loaded.SystemTable = Model_.SystemTable();
  Loaded.ImageCodeType = EfiBootServicesCode;
  Loaded.ImageDataType = EfiBootServicesData;
  if (DevicePath != nullptr) {
    Record->FullPath = DevicePathBytes(DevicePath);
    // The device part names the handle the image came from; the rest is its file path.
    EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
    EFI_HANDLE Device = nullptr;
    if (Model_.Protocols().LocateDevicePath(&kEfiDevicePathProtocolGuid, &Remaining, &Device) ==
        EFI_SUCCESS) {
      Loaded.DeviceHandle = Device;
      Record->FilePath = DevicePathBytes(Remaining);
    } else {
      // No handle matches any leading part of the path, so the whole path is kept as the file path
      // and DeviceHandle stays null.
      Record->FilePath = Record->FullPath;
    }
    // A malformed path leaves the byte vector empty, and Loaded.FilePath then stays null.
    if (!Record->FilePath.empty()) {
      Loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Record->FilePath.data());
    }
  }
  EFI_HANDLE Handle = nullptr;
  // A null handle makes the database create a new one; the second install below adds to that same
  // handle.
  EFI_STATUS Status = Model_.Protocols().InstallProtocolInterface(
      &Handle, &kEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &Loaded);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (!Record->FullPath.empty()) {
    Status =
        Model_.Protocols().InstallProtocolInterface(&Handle, &kEfiLoadedImageDevicePathProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, Record->FullPath.data());
    if (EFI_ERROR(Status)) {
      // The first interface points into Record, which the caller is about to free, so it must not
      // stay in the database.
      Model_.Protocols().UninstallProtocolInterface(Handle, &kEfiLoadedImageProtocolGuid, &Loaded);
      return Status;
    }
  }
  Record->Handle = Handle;
  return EFI_SUCCESS;
}

// Sets the memory types reported for the image. Any other subsystem value is given the
// boot-service driver types. The stored value matters again in Launch, where an application is
// destroyed even after success.
void ImageManager::SetKind(Image *Record, UINT32 Subsystem) {
  Record->Subsystem = Subsystem;
  if (Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
    Record->Loaded.ImageCodeType = EfiLoaderCode;
    Record->Loaded.ImageDataType = EfiLoaderData;
  } else if (Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
    Record->Loaded.ImageCodeType = EfiRuntimeServicesCode;
    Record->Loaded.ImageDataType = EfiRuntimeServicesData;
  } else {
    Record->Loaded.ImageCodeType = EfiBootServicesCode;
    Record->Loaded.ImageDataType = EfiBootServicesData;
  }
}

void ImageManager::MapDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                 const std::string &File) {
  // A malformed path is stored as an empty key, which LoadImage never matches.
  PathMap_.emplace_back(DevicePathBytes(DevicePath), File);
}

// Takes the bytes from the buffer, a mapped host file or the model's file system, in that order,
// and opens them as a shared object. The image is registered but not started. A DevicePath passed
// along with a buffer is not read from, only recorded as the image's origin.
EFI_STATUS ImageManager::LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                   const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                   const void *SourceBuffer, UINTN SourceSize,
                                   EFI_HANDLE *ImageHandle) {
  (void)BootPolicy;
  if (ImageHandle == nullptr || !IsImage(ParentImageHandle)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<char> Bytes;
  std::string Name = "image";
  if (SourceBuffer != nullptr) {
    if (SourceSize == 0) {
      return EFI_LOAD_ERROR;
    }
    const char *Source = static_cast<const char *>(SourceBuffer);
    Bytes.assign(Source, Source + SourceSize);
  } else {
    if (DevicePath == nullptr) {
      return EFI_NOT_FOUND;
    }
    std::vector<UINT8> Wanted = DevicePathBytes(DevicePath);
    const std::string *File = nullptr;
    for (auto &Entry : PathMap_) {
      // The search runs on after a match, so the path mapped last wins when one was mapped twice.
      if (!Wanted.empty() && Entry.first == Wanted) {
        File = &Entry.second;
      }
    }
    if (File != nullptr) {
      std::ifstream In(*File, std::ios::binary);
      if (!In) {
        return EFI_NOT_FOUND;
      }
      Bytes.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
      Name = *File;
    } else {
      EFI_STATUS Status = ReadFromFileSystem(DevicePath, Bytes);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }

  // A fresh memory file per load: the dynamic loader then sees a new object every time, so no
  // two loads share code or globals, and the test's file may change or go away afterwards.
  int Fd = memfd_create("netrune-image", MFD_CLOEXEC);
  if (Fd < 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  size_t Written = 0;
  while (Written < Bytes.size()) {
    ssize_t N = write(Fd, Bytes.data() + Written, Bytes.size() - Written);
    // A short write is normal and the loop carries on from Written; only an error or no progress
    // gives up.
    if (N <= 0) {
      close(Fd);
      return EFI_OUT_OF_RESOURCES;
    }
    Written += static_cast<size_t>(N);
  }
  std::string FdPath = "/proc/self/fd/" + std::to_string(Fd);
  // RTLD_NOW resolves every function at load time, so a missing symbol fails here with a message
  // and not in the middle of a run.
  void *Library = dlopen(FdPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Library == nullptr) {
    LastLoadError_ = dlerror();
    close(Fd);
    return EFI_LOAD_ERROR;
  }
  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(Library, "_ModuleEntryPoint"));
  if (Entry == nullptr) {
    LastLoadError_ = "no _ModuleEntryPoint in " + Name;
    dlclose(Library);
    close(Fd);
    return EFI_LOAD_ERROR;
  }
  UINT32 Subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  // The marker is optional; a module without it counts as a boot-service driver.
  if (auto *Marker = static_cast<const UINT32 *>(dlsym(Library, "_ModuleSubsystem"))) {
    Subsystem = *Marker;
  }
  if (Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION &&
      Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER &&
      Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
    dlclose(Library);
    close(Fd);
    return EFI_UNSUPPORTED;
  }

  // The handle is created only after the library has passed every check, so the failures above
  // have just the library and its file to undo.
  std::unique_ptr<Image> Record;
  EFI_STATUS Status = CreateImage(ParentImageHandle, DevicePath, Record);
  if (EFI_ERROR(Status)) {
    dlclose(Library);
    close(Fd);
    return Status;
  }
  Record->Library = Library;
  Record->MemoryFile = Fd;
  Record->Entry = Entry;
  Record->Name = Name;
  SetKind(Record.get(), Subsystem);
  Dl_info Info{};
  // The load address that dladdr reports, which CodeStillReferenced later compares with the owner
  // of other pointers.
  if (dladdr(reinterpret_cast<void *>(Entry), &Info) != 0) {
    Record->Loaded.ImageBase = Info.dli_fbase;
  }
  // The size of the file's bytes, not of the mapped object.
  Record->Loaded.ImageSize = Bytes.size();
  *ImageHandle = Record->Handle;
  Images_.emplace(Record->Handle, std::move(Record));
  return EFI_SUCCESS;
}

EFI_STATUS ImageManager::LoadImageFile(const std::string &File, EFI_HANDLE *ImageHandle,
                                       EFI_HANDLE ParentImageHandle) {
  std::ifstream In(File, std::ios::binary);
  if (!In) {
    return EFI_NOT_FOUND;
  }
  std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  FirmwareModel::InternalWork Internal(Model_);
  EFI_STATUS Status = LoadImage(
      FALSE, ParentImageHandle != nullptr ? ParentImageHandle : Model_.FirmwareImageHandle(),
      nullptr, Bytes.data(), Bytes.size(), ImageHandle);
  if (Status == EFI_SUCCESS) {
    // LoadImage got a plain buffer and called the image "image"; the file name makes failure
    // messages useful.
    Find(*ImageHandle)->Name = File;
  }
  return Status;
}

EFI_STATUS ImageManager::SetLoadOptions(EFI_HANDLE ImageHandle, const void *Options, UINT32 Size) {
  Image *Record = Find(ImageHandle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Options);
  // A null pointer counts as no options whatever Size says. The bytes are copied, so the caller's
  // buffer may go away, and Loaded is updated next because the assignment can move the storage.
  Record->Options.assign(Bytes, Bytes + (Bytes == nullptr ? 0 : Size));
  Record->Loaded.LoadOptions = Record->Options.empty() ? nullptr : Record->Options.data();
  Record->Loaded.LoadOptionsSize = static_cast<UINT32>(Record->Options.size());
  return EFI_SUCCESS;
}

EFI_STATUS ImageManager::SetLoadOptions(EFI_HANDLE ImageHandle, const std::u16string &Options) {
  if (Options.empty()) {
    return SetLoadOptions(ImageHandle, nullptr, 0);
  }
  // The terminating NUL is counted: u"a=1" gives (3 + 1) * 2 = 8 bytes.
  return SetLoadOptions(ImageHandle, Options.c_str(),
                        static_cast<UINT32>((Options.size() + 1) * sizeof(CHAR16)));
}

// Sets or replaces the origin after loading, for instance for an image loaded without a device
// path. The loaded-image device path protocol is left as it was.
EFI_STATUS ImageManager::SetImageSource(EFI_HANDLE ImageHandle, EFI_HANDLE DeviceHandle,
                                        const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  Image *Record = Find(ImageHandle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Record->Loaded.DeviceHandle = DeviceHandle;
  Record->FilePath = FilePath != nullptr ? DevicePathBytes(FilePath) : std::vector<UINT8>{};
  Record->Loaded.FilePath =
      Record->FilePath.empty()
          ? nullptr
          : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Record->FilePath.data());
  return EFI_SUCCESS;
}

EFI_STATUS ImageManager::StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                    CHAR16 **ExitData) {
  Image *Record = Find(ImageHandle);
  if (Record == nullptr || Record->Started || Record->Entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Set before the entry point runs, so the image cannot be started again from inside itself and
  // its own Exit call takes the running path.
  Record->Started = true;
  return Launch(Record, ExitDataSize, ExitData);
}

// The common run path of StartImage and RunStaticImage. It pushes a frame, calls the entry point,
// and takes control back by return or by longjmp; then it restores the TPL, settles the exit data
// and decides whether the image stays.
EFI_STATUS ImageManager::Launch(Image *Record, UINTN *ExitDataSize, CHAR16 **ExitData) {
  if (ExitDataSize != nullptr) {
    *ExitDataSize = 0;
  }
  if (ExitData != nullptr) {
    *ExitData = nullptr;
  }
  RunFrame Frame;
  Frame.Running = Record;
  Frame.Tpl = Model_.Events().CurrentTpl();
  Running_.push_back(&Frame);
  EFI_HANDLE Handle = Record->Handle;
  EFI_STATUS Status;
  // Exit and the unwinding of a whole run come back here through longjmp; nothing in this frame
  // that lives across the call has a destructor that must run.
  if (setjmp(Frame.Jump) == 0) {
    Status = Record->Entry(Handle, Model_.SystemTable());
  } else {
    // Reached through longjmp; the status was put in the frame by Exit or UnwindRun.
    Status = Frame.ExitStatus;
  }
  // Drops the frames of nested images that were jumped over. If A started B and B ends the run,
  // Running_ is [A, B] when control arrives in A's Launch: B goes here and A just below. The
  // dropped frames' stack is already gone, so their pointers are compared but never followed.
  while (!Running_.empty() && Running_.back() != &Frame) {
    Running_.pop_back();
  }
  Running_.pop_back();
  if (Model_.Events().CurrentTpl() != Frame.Tpl) {
    // A run that was cut short left its TPL wherever it was; an image that returned normally
    // should have restored it.
    if (!Frame.Unwound && !Model_.BootServicesExited()) {
      Model_.ReportRunFailure("image " + Record->Name + " ended at TPL " +
                              std::to_string(Model_.Events().CurrentTpl()));
    }
    // The caller goes on at the TPL it had when it started the image.
    Model_.Events().ForceTpl(Frame.Tpl);
  }

  // The data is handed over only when both pointers are given; with one of them missing it counts
  // as not taken and is freed.
  if (ExitData != nullptr && ExitDataSize != nullptr) {
    *ExitData = Frame.ExitData;
    *ExitDataSize = Frame.ExitDataSize;
  } else if (Frame.ExitData != nullptr && !Model_.BootServicesExited()) {
    // Nobody takes the exit data: the firmware frees it.
    Model_.Memory().FreePool(Frame.ExitData);
  }
  if (Frame.Unwound || Model_.BootServicesExited()) {
    // The run ended (hand-off, reset, abort): the image stays as it was left.
    return Status;
  }
  // A driver that returns success stays loaded with its handle valid; an application goes away
  // even on success.
  if (EFI_ERROR(Status) || Record->Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
    // Applications, and drivers that failed, do not stay resident.
    if (Image *Still = Find(Handle)) {
      Destroy(Still);
    }
  }
  return Status;
}

EFI_STATUS ImageManager::Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                              CHAR16 *ExitData) {
  Image *Record = Find(ImageHandle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Record->Started) {
    // Exit of an image that was loaded but never started unloads it.
    Destroy(Record);
    return EFI_SUCCESS;
  }
  // Only the innermost running image may exit. If A started B, an Exit naming A while B runs is
  // refused, since jumping to A's frame would silently cut B off.
  if (Running_.empty() || Running_.back()->Running != Record) {
    return EFI_INVALID_PARAMETER;
  }
  RunFrame *Frame = Running_.back();
  Frame->ExitStatus = ExitStatus;
  Frame->ExitDataSize = ExitData != nullptr ? ExitDataSize : 0;
  Frame->ExitData = ExitData;
  longjmp(Frame->Jump, 1);
}

// Ends every running image at once by jumping to the outermost frame, where Exit uses the
// innermost. Launch sees Unwound there and leaves the images as they are.
void ImageManager::UnwindRun(EFI_STATUS Status) {
  if (Running_.empty()) {
    std::fprintf(stderr, "firmware model: a run ended with no image running\n");
    std::abort();
  }
  RunFrame *Outermost = Running_.front();
  Outermost->ExitStatus = Status;
  Outermost->Unwound = true;
  longjmp(Outermost->Jump, 1);
}

EFI_STATUS ImageManager::UnloadImage(EFI_HANDLE ImageHandle) {
  Image *Record = Find(ImageHandle);
  if (Record == nullptr || Record->Firmware) {
    return EFI_INVALID_PARAMETER;
  }
  // All frames are searched, not just the innermost: an image waiting for one it started still has
  // its code on the stack.
  for (RunFrame *Frame : Running_) {
    if (Frame->Running == Record) {
      Model_.ReportRunFailure("UnloadImage of the running image " + Record->Name);
      return EFI_ACCESS_DENIED;
    }
  }
  // A started image must agree through its Unload handler, and without one it stays. An image
  // never started has nothing to undo and goes straight to Destroy.
  if (Record->Started) {
    if (Record->Loaded.Unload == nullptr) {
      return EFI_UNSUPPORTED;
    }
    EFI_STATUS Status = Record->Loaded.Unload(ImageHandle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // The handler is image code and may have led to the record being destroyed, so the old pointer
    // is not used again.
    Record = Find(ImageHandle);
    if (Record == nullptr) {
      return EFI_SUCCESS;
    }
  }
  Destroy(Record);
  return EFI_SUCCESS;
}

// Finds leftovers that still point into the image's mapping: event notify functions, and protocol
// interfaces on other handles that lie in the image, as its globals do. Statically linked images
// have no library to unmap and are skipped. What is written only when the result is true.
bool ImageManager::CodeStillReferenced(const Image *Record, std::string *What) const {
  if (Record->Library == nullptr || Record->Loaded.ImageBase == nullptr) {
    return false;
  }
  auto InImage = [Record](const void *Pointer) {
    Dl_info Info{};
    return Pointer != nullptr && dladdr(Pointer, &Info) != 0 &&
           Info.dli_fbase == Record->Loaded.ImageBase;
  };
  for (void *Notify : Model_.Events().NotifyFunctions()) {
    if (InImage(Notify)) {
      *What = "an event whose notify function is in the image";
      return true;
    }
  }
  for (EFI_HANDLE H : Model_.Protocols().Handles()) {
    for (const EFI_GUID &Guid : Model_.Protocols().ProtocolsOn(H)) {
      if (H != Record->Handle && InImage(Model_.Protocols().InterfaceOf(H, Guid))) {
        *What = "protocol " + GuidText(Guid) + " whose interface is in the image";
        return true;
      }
    }
  }
  return false;
}

// Takes the image out of the database and the map, then unmaps its code if nothing found still
// points there. Record is normally freed on return, so callers must not use it afterwards.
void ImageManager::Destroy(Image *Record) {
  EFI_HANDLE Handle = Record->Handle;
  FirmwareModel::InternalWork Internal(Model_);
  Model_.Protocols().CloseAllOpensBy(Handle);
  // The records these interfaces point to go away now, whoever still has them open.
  if (!Record->FullPath.empty()) {
    Model_.Protocols().RemoveProtocol(Handle, kEfiLoadedImageDevicePathProtocolGuid);
  }
  Model_.Protocols().RemoveProtocol(Handle, kEfiLoadedImageProtocolGuid);
  // Ownership moves out of the map first: the handle is unknown from here on, while the record
  // lives on for the check below and can be handed to Zombies_.
  std::unique_ptr<Image> Owned = std::move(Images_[Handle]);
  Images_.erase(Handle);
  if (Owned->Library != nullptr) {
    std::string What;
    if (CodeStillReferenced(Owned.get(), &What)) {
      // Unmapping the code would turn the next call into a crash far from the cause; the image is
      // kept mapped and the mistake reported instead.
      Model_.ReportRunFailure("image " + Owned->Name + " went away leaving " + What);
      Zombies_.push_back(std::move(Owned));
      return;
    }
    // Allocations keep their callers' return addresses unnamed: name them while the code is
    // still mapped, so the leak report can say which function of the image it was.
    Model_.Memory().NameOutstandingCallers();
    dlclose(Owned->Library);
    close(Owned->MemoryFile);
  }
}

EFI_STATUS ImageManager::RunStaticImage(EFI_IMAGE_ENTRY_POINT Entry,
                                        const std::u16string &LoadOptions, EFI_HANDLE *ImageHandle,
                                        UINT32 Subsystem) {
  if (Entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::unique_ptr<Image> Record;
  {
    // The scope ends before Launch on purpose. Were it still open while the image runs, the
    // records the image makes would use host memory and be missing from the leak report.
    FirmwareModel::InternalWork Internal(Model_);
    EFI_STATUS Status = CreateImage(Model_.FirmwareImageHandle(), nullptr, Record);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Record->Entry = Entry;
  // This path does not go through StartImage, so the flag is set here.
  Record->Started = true;
  Record->Name = "static image";
  SetKind(Record.get(), Subsystem);
  Dl_info Info{};
  if (dladdr(reinterpret_cast<void *>(Entry), &Info) != 0) {
    Record->Loaded.ImageBase = Info.dli_fbase;
  }
  Image *Raw = Record.get();
  EFI_HANDLE Handle = Raw->Handle;
  Images_.emplace(Handle, std::move(Record));
  // The options must be in place before the entry point runs, since it may read them from the
  // loaded-image protocol.
  SetLoadOptions(Handle, LoadOptions);
  if (ImageHandle != nullptr) {
    *ImageHandle = Handle;
  }
  EFI_STATUS Status = Launch(Raw, nullptr, nullptr);
  // Launch destroys applications and failed drivers, so the handle written earlier is cleared when
  // it no longer names an image.
  if (ImageHandle != nullptr && !IsImage(Handle)) {
    *ImageHandle = nullptr;
  }
  return Status;
}

// Gives statically linked code an image handle without running anything. The record counts as
// started but has no entry point, so StartImage refuses it, and UnloadImage works only once an
// Unload handler has been set. Returns null when the handle cannot be created.
EFI_HANDLE ImageManager::CreateStaticImageHandle(const std::u16string &LoadOptions) {
  std::unique_ptr<Image> Record;
  FirmwareModel::InternalWork Internal(Model_);
  if (EFI_ERROR(CreateImage(Model_.FirmwareImageHandle(), nullptr, Record))) {
    return nullptr;
  }
  Record->Started = true;
  Record->Name = "static module";
  EFI_HANDLE Handle = Record->Handle;
  Images_.emplace(Handle, std::move(Record));
  SetLoadOptions(Handle, LoadOptions);
  return Handle;
}
