// The directory volume (directory_volume.h): one record per open handle, names resolved
// component by component below the volume's root and checked again after links are followed,
// file data read with pread, directory entries listed in name order when a listing starts.
// Host code on the std library; relies on the firmware model's protocol database.
#include "platform/core/storage/directory_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "platform/core/protocol_db.h"
#include "platform/core/storage/model_link.h"

namespace fs = std::filesystem;

namespace {

// Serves a host directory as a read-only EFI file system. OpenVolume finds the Impl through the
// record it is called on and has NewHandle make a root handle, from which FileOpen derives further
// ones. A handle stores only name components, and the host path is rebuilt from them when needed,
// so no host descriptor stays open between calls. The Open set in Impl is shared by all handles:
// NewHandle adds to it, FileClose removes, and the destructor frees the rest. Handles point into
// Impl, so none may be used once the volume is destroyed.
constexpr UINT64 kReadOnlyModes = EFI_FILE_MODE_READ;
constexpr UINT32 kBlockSize = 512;
const char16_t kVolumeLabel[] = u"HOSTDIR";

// Protocol has to stay the first member: FileOf casts the protocol pointer a caller passes in
// straight to FileRecord and reads Owner behind it.
struct FileRecord {
  EFI_FILE_PROTOCOL Protocol;
  void *Owner;
};

// The same layout rule as FileRecord. Owner here is the Impl, not the DirectoryVolume; VolumeOpen
// relies on that.
struct VolumeRecord {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;
  void *Owner;
};

// Each 16-bit unit is encoded by its size in one, two or three bytes. For example 0x00E9 lies
// below 0x800 and gives 0xC3 0xA9.
std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out.push_back(static_cast<char>(C));
    } else if (C < 0x800) {
      Out.push_back(static_cast<char>(0xC0 | (C >> 6)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      Out.push_back(static_cast<char>(0xE0 | (C >> 12)));
      Out.push_back(static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
      Out.push_back(static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return Out;
}

// The way back from Utf8: 0xC3 0xA9 gives 0x00E9 again. A byte that starts no complete sequence of
// up to three bytes becomes '?' and is stepped over alone, so the loop always advances; a
// four-byte sequence therefore ends up as four question marks.
std::u16string Utf16(const std::string &Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size();) {
    unsigned char C = static_cast<unsigned char>(Text[I]);
    if (C < 0x80) {
      Out.push_back(C);
      I += 1;
    } else if ((C & 0xE0) == 0xC0 && I + 1 < Text.size()) {
      Out.push_back(static_cast<char16_t>(((C & 0x1F) << 6) | (Text[I + 1] & 0x3F)));
      I += 2;
    } else if ((C & 0xF0) == 0xE0 && I + 2 < Text.size()) {
      Out.push_back(static_cast<char16_t>(((C & 0x0F) << 12) | ((Text[I + 1] & 0x3F) << 6) |
                                          (Text[I + 2] & 0x3F)));
      I += 3;
    } else {
      Out.push_back(u'?');
      I += 1;
    }
  }
  return Out;
}

// Converts to UTC. tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and
// January as 1. Fields not set here stay zero from the memset.
EFI_TIME TimeOf(time_t Seconds) {
  struct tm Parts;
  gmtime_r(&Seconds, &Parts);
  EFI_TIME Time;
  std::memset(&Time, 0, sizeof(Time));
  Time.Year = static_cast<UINT16>(Parts.tm_year + 1900);
  Time.Month = static_cast<UINT8>(Parts.tm_mon + 1);
  Time.Day = static_cast<UINT8>(Parts.tm_mday);
  Time.Hour = static_cast<UINT8>(Parts.tm_hour);
  Time.Minute = static_cast<UINT8>(Parts.tm_min);
  Time.Second = static_cast<UINT8>(Parts.tm_sec);
  Time.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return Time;
}

// Hands a record of Size bytes to a caller's buffer with the usual size protocol.
EFI_STATUS GiveRecord(const std::vector<UINT8> &Record, UINTN *BufferSize, VOID *Buffer) {
  // A null Buffer counts as too small whatever size is claimed, so a caller can learn the needed
  // size first and then call again with a buffer of that size.
  if (*BufferSize < Record.size() || Buffer == nullptr) {
    *BufferSize = Record.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Record.data(), Record.size());
  *BufferSize = Record.size();
  return EFI_SUCCESS;
}

}  // namespace

// The state behind one open handle. The protocol record is embedded, so the pointer a caller holds
// is valid exactly as long as this object. Components are UTF-8 host names and are empty for the
// root.
struct VolumeFile {
  FileRecord Record;
  DirectoryVolume::Impl *Volume;
  std::vector<std::string> Components;  // below the root
  bool Directory;
  UINT64 Position = 0;               // bytes, or the next directory entry
  std::vector<std::string> Entries;  // the listing being read
};

// Root must be canonical because FileOpen compares canonical paths with it as a text prefix. Owner
// is the way from a handle to the fault switches.
struct DirectoryVolume::Impl {
  DirectoryVolume *Owner;
  fs::path Root;  // canonical
  VolumeRecord Record;
  // Handles not closed yet. The volume owns them: whatever is still in here at destruction is
  // deleted.
  std::set<VolumeFile *> Open;

  // No components gives Root itself. FileOpen lets no component through that contains '/' or is
  // "..", which matters because appending an absolute path with /= would replace Root instead of
  // extending it.
  fs::path HostPath(const std::vector<std::string> &Components) const {
    fs::path Path = Root;
    for (const std::string &C : Components) {
      Path /= C;
    }
    return Path;
  }
  VolumeFile *NewHandle(std::vector<std::string> Components, bool Directory);
};

namespace {

VolumeFile *FileOf(EFI_FILE_PROTOCOL *This) {
  return static_cast<VolumeFile *>(reinterpret_cast<FileRecord *>(This)->Owner);
}

// Builds the fixed part followed by the name and its terminator; a five-letter name adds 6 * 2 =
// 12 bytes. stat follows links, so a link is described by its target. St is cleared first because
// a failing stat, as on a dangling link in a listing, is not reported: the record then shows an
// empty file dated 1970.
std::vector<UINT8> FileInfoOf(const fs::path &Path, const std::u16string &Name, UINT64 Extra) {
  struct stat St;
  std::memset(&St, 0, sizeof(St));
  stat(Path.c_str(), &St);
  bool Directory = S_ISDIR(St.st_mode);
  std::vector<UINT8> Record(SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16), 0);
  EFI_FILE_INFO Info;
  std::memset(&Info, 0, sizeof(Info));
  Info.Size = Record.size();
  Info.FileSize = Directory ? 0 : static_cast<UINT64>(St.st_size) + Extra;
  // Rounds up to whole blocks: 513 bytes give 1024 / 512 * 512 = 1024, and 0 stays 0.
  Info.PhysicalSize = (Info.FileSize + kBlockSize - 1) / kBlockSize * kBlockSize;
  Info.CreateTime = TimeOf(St.st_ctime);
  Info.LastAccessTime = TimeOf(St.st_atime);
  Info.ModificationTime = TimeOf(St.st_mtime);
  Info.Attribute = EFI_FILE_READ_ONLY | (Directory ? EFI_FILE_DIRECTORY : 0);
  // The name has to begin right behind the fixed part, so this many bytes are copied and not
  // sizeof(Info), which may include name space or padding.
  std::memcpy(Record.data(), &Info, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(Record.data() + SIZE_OF_EFI_FILE_INFO, Name.c_str(),
              (Name.size() + 1) * sizeof(CHAR16));
  return Record;
}

// Works in two stages: the name is reduced to a list of components without touching the host, then
// the resulting host path is checked for existence and for staying in the volume. *NewHandle is
// written only on success.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                           UINT64 OpenMode, UINT64) {
  if (This == nullptr || NewHandle == nullptr || FileName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // These are the three valid mode combinations. Anything else is a caller error, while a valid
  // mode that asks for writing gets EFI_WRITE_PROTECTED below.
  if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) {
    return EFI_INVALID_PARAMETER;
  }
  if (OpenMode != kReadOnlyModes) {
    return EFI_WRITE_PROTECTED;
  }
  VolumeFile *From = FileOf(This);
  std::u16string Name(FileName);
  std::vector<std::string> Components;
  // A leading backslash starts at the root; other names are relative to the handle. A file handle
  // drops its own name first, so the new name is looked up beside the file.
  if (Name.empty() || Name[0] != u'\\') {
    Components = From->Components;
    if (!From->Directory && !Components.empty()) {
      Components.pop_back();
    }
  }
  size_t Start = 0;
  // The last part sets Start to Name.size() + 1, which ends the loop. "\a\b" yields "", "a" and
  // "b"; the empty parts from leading, doubled or trailing backslashes are skipped below.
  while (Start <= Name.size()) {
    size_t End = Name.find(u'\\', Start);
    if (End == std::u16string::npos) {
      End = Name.size();
    }
    std::u16string Part = Name.substr(Start, End - Start);
    Start = End + 1;
    if (Part.empty() || Part == u".") {
      continue;
    }
    // Resolved on the names alone, without following links: "link\.." is the directory that holds
    // the link, not the parent of its target.
    if (Part == u"..") {
      if (Components.empty()) {
        return EFI_NOT_FOUND;  // above the root of the volume
      }
      Components.pop_back();
      continue;
    }
    if (Part.find(u'/') != std::u16string::npos) {
      return EFI_NOT_FOUND;  // would name something else on the host
    }
    Components.push_back(Utf8(Part));
  }
  fs::path Path = From->Volume->HostPath(Components);
  std::error_code Error;
  fs::file_status Status = fs::status(Path, Error);
  // fs::status follows links, so a dangling link counts as not found.
  if (Error || !fs::exists(Status)) {
    return EFI_NOT_FOUND;
  }
  // A link may point anywhere: only what stays below the root is part of the volume.
  fs::path Real = fs::canonical(Path, Error);
  std::string RootText = From->Volume->Root.string();
  // The added "/" keeps siblings out: with the root /srv/vol, /srv/vol2/x must not pass as lying
  // below it. The root itself has no such suffix and is compared separately.
  if (Error || (Real != From->Volume->Root && Real.string().rfind(RootText + "/", 0) != 0)) {
    return EFI_NOT_FOUND;
  }
  // The handle keeps the components as asked for, not the resolved path. FileGetInfo thus reports
  // the link's name, and later reads follow the link again.
  VolumeFile *File = From->Volume->NewHandle(Components, fs::is_directory(Status));
  *NewHandle = &File->Record.Protocol;
  return EFI_SUCCESS;
}

// The handle leaves the Open set before it is deleted, otherwise the volume's destructor would
// delete it a second time. This is dangling afterwards.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeFile *File = FileOf(This);
  File->Volume->Open.erase(File);
  delete File;
  return EFI_SUCCESS;
}

// The handle is closed in any case and must not be used again. The file stays, which the caller
// learns from a warning status; EFI_ERROR does not treat warnings as errors.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  EFI_STATUS Status = FileClose(This);
  return EFI_ERROR(Status) ? Status : EFI_WARN_DELETE_FAILURE;
}

// A directory handle gives one information record per call, a file handle gives bytes from
// Position on. A null Buffer is accepted with size 0, which lets a caller ask for the size of the
// next directory record.
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeFile *File = FileOf(This);
  fs::path Path = File->Volume->HostPath(File->Components);
  if (File->Directory) {
    // The listing is taken as a snapshot at position 0, so entries added or removed on the host
    // later do not shift a listing in progress. The iterator leaves out "." and "..", and a
    // directory that cannot be opened gives an empty listing. Sorting makes the order independent
    // of the host file system.
    if (File->Position == 0) {
      File->Entries.clear();
      std::error_code Error;
      for (const fs::directory_entry &Entry : fs::directory_iterator(Path, Error)) {
        File->Entries.push_back(Entry.path().filename().string());
      }
      std::sort(File->Entries.begin(), File->Entries.end());
    }
    // Success with size 0 marks the end of the listing.
    if (File->Position >= File->Entries.size()) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    const std::string &Name = File->Entries[File->Position];
    EFI_STATUS Status = GiveRecord(FileInfoOf(Path / Name, Utf16(Name), 0), BufferSize, Buffer);
    // Only a delivered record moves the position, so a retry after EFI_BUFFER_TOO_SMALL gets the
    // same entry.
    if (!EFI_ERROR(Status)) {
      File->Position++;
    }
    return Status;
  }
  // Directory reads have returned by now: the read faults affect file data only.
  const DirectoryVolumeFaults &Faults = File->Volume->Owner->Faults();
  if (EFI_ERROR(Faults.ReadStatus)) {
    return Faults.ReadStatus;
  }
  // The file is opened anew for each read, so a file removed on the host after FileOpen shows up
  // here as a device error.
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    return EFI_DEVICE_ERROR;
  }
  struct stat St;
  fstat(Fd, &St);
  UINT64 Size = static_cast<UINT64>(St.st_size);
  // Starting beyond the end is an error, while starting exactly at the end reads 0 bytes with
  // success. The check also keeps the subtraction below from wrapping.
  if (File->Position > Size) {
    close(Fd);
    return EFI_DEVICE_ERROR;
  }
  // With a 1000-byte file, position 900 and a 512-byte buffer, Count is 100. A ReadChunk of 64
  // cuts that to 64 and leaves 36 for the next call.
  UINT64 Count = std::min<UINT64>(*BufferSize, Size - File->Position);
  if (Faults.ReadChunk != 0) {
    Count = std::min<UINT64>(Count, Faults.ReadChunk);
  }
  UINT64 Done = 0;
  // pread may return less than asked, so the loop goes on behind what has arrived. Position and
  // *BufferSize are then set from Done, not from Count.
  while (Done < Count) {
    ssize_t Got = pread(Fd, static_cast<UINT8 *>(Buffer) + Done, Count - Done,
                        static_cast<off_t>(File->Position + Done));
    if (Got <= 0) {
      break;
    }
    Done += static_cast<UINT64>(Got);
  }
  close(Fd);
  File->Position += Done;
  *BufferSize = Done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *) {
  if (This == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_ACCESS_DENIED;  // every handle of the volume is open for reading only
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  if (This == nullptr || Position == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeFile *File = FileOf(This);
  if (File->Directory) {
    return EFI_UNSUPPORTED;
  }
  *Position = File->Position;
  return EFI_SUCCESS;
}

// A file position is stored without comparing it with the file size; FileRead is what refuses one
// beyond the end.
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeFile *File = FileOf(This);
  if (File->Directory) {
    // Only a restart of the listing.
    if (Position != 0) {
      return EFI_UNSUPPORTED;
    }
    File->Position = 0;
    return EFI_SUCCESS;
  }
  // The special value is replaced by the host's current file size. ExtraFileSize is not added, so
  // this position can differ from the FileSize that FileGetInfo reports.
  if (Position == EFI_FILE_POSITION_END_OF_FILE) {
    std::error_code Error;
    Position = fs::file_size(File->Volume->HostPath(File->Components), Error);
    if (Error) {
      return EFI_DEVICE_ERROR;
    }
  }
  File->Position = Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || InformationType == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VolumeFile *File = FileOf(This);
  DirectoryVolume::Impl *Volume = File->Volume;
  const DirectoryVolumeFaults &Faults = Volume->Owner->Faults();
  if (GuidEqual(*InformationType, kEfiFileInfoGuid)) {
    // The root has no components and so reports an empty name.
    std::u16string Name = File->Components.empty() ? u"" : Utf16(File->Components.back());
    std::vector<UINT8> Record =
        FileInfoOf(Volume->HostPath(File->Components), Name, Faults.ExtraFileSize);
    // Cut after building, so the size asked of the caller shrinks too, while the Size field inside
    // the record still states the full length.
    if (Faults.ShortFileInfo) {
      Record.resize(SIZE_OF_EFI_FILE_INFO / 2);
    }
    return GiveRecord(Record, BufferSize, Buffer);
  }
  if (GuidEqual(*InformationType, kEfiFileSystemInfoGuid)) {
    // sizeof(kVolumeLabel) counts the terminator: 8 units, 16 bytes behind the fixed part.
    std::vector<UINT8> Record(SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(kVolumeLabel), 0);
    EFI_FILE_SYSTEM_INFO Info;
    std::memset(&Info, 0, sizeof(Info));
    Info.Size = Record.size();
    Info.ReadOnly = TRUE;
    std::error_code Error;
    fs::space_info Space = fs::space(Volume->Root, Error);
    Info.VolumeSize = Error ? 0 : Space.capacity;
    Info.FreeSpace = 0;
    Info.BlockSize = kBlockSize;
    std::memcpy(Record.data(), &Info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
    std::memcpy(Record.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, kVolumeLabel, sizeof(kVolumeLabel));
    return GiveRecord(Record, BufferSize, Buffer);
  }
  // Here the record is the label text alone, with no fixed part before it.
  if (GuidEqual(*InformationType, kEfiFileSystemVolumeLabelGuid)) {
    std::vector<UINT8> Record(reinterpret_cast<const UINT8 *>(kVolumeLabel),
                              reinterpret_cast<const UINT8 *>(kVolumeLabel) + sizeof(kVolumeLabel));
    return GiveRecord(Record, BufferSize, Buffer);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN,
                              VOID *Buffer) {
  if (This == nullptr || InformationType == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_ACCESS_DENIED;
}

// The slots for the token calls are filled with refusals so that a caller gets a status instead of
// jumping through a null pointer.
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64,
                             EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileTokenUnsupported(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}

// Each call makes a separate root handle with its own listing position, and each has to be closed
// on its own.
EFI_STATUS EFIAPI VolumeOpen(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Volume =
      static_cast<DirectoryVolume::Impl *>(reinterpret_cast<VolumeRecord *>(This)->Owner);
  *Root = &Volume->NewHandle({}, true)->Record.Protocol;
  return EFI_SUCCESS;
}

}  // namespace

// Sets up the links the callbacks depend on: Owner leads from the protocol to the VolumeFile,
// Volume from there to the Impl. The handle is registered in Open and lives until FileClose or the
// volume's destructor.
VolumeFile *DirectoryVolume::Impl::NewHandle(std::vector<std::string> Components, bool Directory) {
  auto *File = new VolumeFile();
  File->Record.Owner = File;
  EFI_FILE_PROTOCOL &P = File->Record.Protocol;
  P.Revision = EFI_FILE_PROTOCOL_REVISION;
  P.Open = FileOpen;
  P.Close = FileClose;
  P.Delete = FileDelete;
  P.Read = FileRead;
  P.Write = FileWrite;
  P.GetPosition = FileGetPosition;
  P.SetPosition = FileSetPosition;
  P.GetInfo = FileGetInfo;
  P.SetInfo = FileSetInfo;
  P.Flush = FileFlush;
  P.OpenEx = FileOpenEx;
  P.ReadEx = FileTokenUnsupported;
  P.WriteEx = FileTokenUnsupported;
  P.FlushEx = FileTokenUnsupported;
  File->Volume = this;
  File->Components = std::move(Components);
  File->Directory = Directory;
  Open.insert(File);
  return File;
}

// Expects Root to be canonical already, as Install makes it. Nothing is published yet.
DirectoryVolume::DirectoryVolume(FirmwareModel &Model, std::string Root)
    : Model_(Model), Impl_(std::make_unique<Impl>()) {
  Impl_->Owner = this;
  Impl_->Root = fs::path(std::move(Root));
  Impl_->Record.Protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  Impl_->Record.Protocol.OpenVolume = VolumeOpen;
  Impl_->Record.Owner = Impl_.get();
}

std::unique_ptr<DirectoryVolume> DirectoryVolume::Install(
    FirmwareModel &Model, const std::string &Root, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
    EFI_HANDLE *Handle, std::string *Error) {
  std::error_code Code;
  fs::path Real = fs::canonical(Root, Code);
  if (Code || !fs::is_directory(Real)) {
    *Error = Root + " is no directory";
    return nullptr;
  }
  std::unique_ptr<DirectoryVolume> Volume(new DirectoryVolume(Model, Real.string()));
  std::vector<std::pair<const EFI_GUID *, void *>> Pairs;
  if (DevicePath != nullptr) {
    // The database is given a pointer into the volume's own copy, so DevicePath_ must not change
    // while the protocols are installed.
    Volume->DevicePath_ = DevicePathBytes(DevicePath);
    Pairs.push_back({&kEfiDevicePathProtocolGuid, Volume->DevicePath_.data()});
  }
  Pairs.push_back({&kEfiSimpleFileSystemProtocolGuid, &Volume->Impl_->Record.Protocol});
  FirmwareModel::InternalWork Internal(Model);
  EFI_HANDLE Target = *Handle;
  EFI_STATUS Status = Model.Protocols().InstallMultiple(&Target, Pairs);
  if (EFI_ERROR(Status)) {
    *Error = "the volume's protocols were not installed";
    return nullptr;
  }
  // Set only after success. On a failed installation Handle_ is still null, so the destructor of
  // the discarded volume uninstalls nothing.
  Volume->Handle_ = Target;
  *Handle = Target;
  return Volume;
}

// Uninstalling names the same interface pointers that Install passed. If the model is already
// gone, only the memory is released.
DirectoryVolume::~DirectoryVolume() {
  if (Handle_ != nullptr && StorageModelAlive(&Model_)) {
    std::vector<std::pair<const EFI_GUID *, void *>> Pairs;
    if (!DevicePath_.empty()) {
      Pairs.push_back({&kEfiDevicePathProtocolGuid, DevicePath_.data()});
    }
    Pairs.push_back({&kEfiSimpleFileSystemProtocolGuid, &Impl_->Record.Protocol});
    if (EFI_ERROR(Model_.Protocols().UninstallMultiple(Handle_, Pairs))) {
      Model_.ReportRunFailure("directory volume: someone kept the volume's protocols");
    }
  }
  // Deleted directly and not through FileClose, which would erase from the set while it is being
  // walked.
  for (VolumeFile *File : Impl_->Open) {
    delete File;
  }
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *DirectoryVolume::Protocol() {
  return &Impl_->Record.Protocol;
}

size_t DirectoryVolume::OpenHandles() const {
  return Impl_->Open.size();
}
