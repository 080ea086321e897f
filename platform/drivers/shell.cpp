// EFI_SHELL_PROTOCOL, the part an application needs: file systems mapped as fs0:, ..., a current
// directory per mapping, shell file paths to device paths and back, page break. The members take no
// instance pointer, so the state is the image's own. Relies on boot services and common/lib.
#include "platform/drivers/shell.h"

#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/strings.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

constexpr UINTN kMaxMappings = 32;
constexpr UINTN kMaxMappingName = 16;  // characters, the colon and the terminator included
// Cannot be a table index, as those stay below kMaxMappings. It means both "not found" and "no
// current mapping".
constexpr UINTN kNoMapping = ~(UINTN)0;

// Owns its three pool blocks. RemoveMapping moves entries by plain assignment, so ownership goes
// with the bytes and the slot left over must be zeroed, not released.
struct SHELL_MAPPING {
  CHAR16 Name[kMaxMappingName];          // with its colon: "fs0:"
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // pool copy
  CHAR16 *Directory;                     // pool: the directory on the volume, "\" or "\a\b"
  CHAR16 *FullDirectory;                 // pool: Name then Directory, what GetCurDir hands out
};

// Mappings[0] to Mappings[MappingCount - 1] are complete entries without gaps. Installed, Handle
// and BootServices are judged together by StillInstalled.
struct SHELL_STATE {
  BOOLEAN Installed;
  EFI_HANDLE Handle;
  SHELL_MAPPING Mappings[kMaxMappings];
  UINTN MappingCount;
  // Index of the mapping used when a path names none; either below MappingCount or kNoMapping.
  // RemoveMapping adjusts it when entries shift.
  UINTN Current;
  BOOLEAN PageBreak;
  EFI_BOOT_SERVICES *BootServices;  // of the firmware the shell was installed in
};

SHELL_STATE mState;
// The interface callers get. Its address is also the proof StillInstalled looks for on the handle.
EFI_SHELL_PROTOCOL mShell;

BOOLEAN IsSeparator(CHAR16 Char) {
  return Char == u'\\' || Char == u'/';
}

// Length of the mapping name at the start of Text, its colon included; 0 when Text names none.
UINTN MappingNameLength(const CHAR16 *Text) {
  // A colon counts only before the first separator: "fs0:\efi" gives 4, while "\a:b" and "file"
  // give 0.
  for (UINTN Index = 0; Text[Index] != 0; Index++) {
    if (Text[Index] == u':') {
      return Index + 1;
    }
    if (IsSeparator(Text[Index])) {
      return 0;
    }
  }
  return 0;
}

// The mapping named by the first Length characters of Name (the colon may be left out).
UINTN FindMapping(const CHAR16 *Name, UINTN Length) {
  // Makes "fs0" and "fs0:" equivalent by comparing without the colon on both sides.
  if (Length > 0 && Name[Length - 1] == u':') {
    Length--;
  }
  for (UINTN Index = 0; Index < mState.MappingCount; Index++) {
    const CHAR16 *Candidate = mState.Mappings[Index].Name;
    // Stored names end in a colon, which AddMapping insists on, so the subtraction drops exactly
    // that character.
    UINTN CandidateLength = StrLen(Candidate) - 1;
    // The lengths must agree first, or "fs1" would match the start of "fs10:".
    if (CandidateLength != Length) {
      continue;
    }
    UINTN Char = 0;
    // Case is ignored, so "FS0:" finds "fs0:".
    while (Char < Length && CharToUpper(Candidate[Char]) == CharToUpper(Name[Char])) {
      Char++;
    }
    if (Char == Length) {
      return Index;
    }
  }
  return kNoMapping;
}

UINTN FindMappingByName(const CHAR16 *Name) {
  return FindMapping(Name, StrLen(Name));
}

// Appends the segments of Path to Out (which holds Length characters and always begins with '\'):
// empty and "." segments vanish, ".." drops the segment before it (never the root).
VOID AppendSegments(CHAR16 *Out, UINTN *Length, const CHAR16 *Path) {
  while (*Path != 0) {
    // Takes a whole run of separators at once, which is how "a\\b" and "a/b" both become "a\b".
    while (IsSeparator(*Path)) {
      Path++;
    }
    const CHAR16 *Segment = Path;
    while (*Path != 0 && !IsSeparator(*Path)) {
      Path++;
    }
    UINTN SegmentLength = static_cast<UINTN>(Path - Segment);
    // An empty segment arises here only when Path ends in a separator; the outer loop then sees
    // the terminator and stops.
    if (SegmentLength == 0 || (SegmentLength == 1 && Segment[0] == u'.')) {
      continue;
    }
    if (SegmentLength == 2 && Segment[0] == u'.' && Segment[1] == u'.') {
      // Backs up over the last segment, then over the separator before it unless that is the root.
      // "\a\b" shrinks from 4 to 3 and then to 2 characters, leaving "\a"; "\a" shrinks to 1 and
      // stays at the root.
      while (*Length > 1 && Out[*Length - 1] != u'\\') {
        (*Length)--;
      }
      if (*Length > 1) {
        (*Length)--;
      }
      continue;
    }
    // At the root the text already ends in a separator, so adding one there would give "\\a".
    if (*Length > 1) {
      Out[(*Length)++] = u'\\';
    }
    CopyMem(Out + *Length, Segment, SegmentLength * sizeof(CHAR16));
    *Length += SegmentLength;
  }
  // Removing segments only lowers the length, so the terminator is written once, after the last
  // segment.
  Out[*Length] = 0;
}

// A pool copy of Path resolved against Base (NULL or an absolute directory): "\a\b" form.
CHAR16 *ResolvePath(const CHAR16 *Base, const CHAR16 *Path) {
  // The 3 covers the leading separator, the one between Base and Path, and the terminator. Base
  // "\a" with Path "b" reserves 6 characters, and "\a\b" with its terminator uses 5. Normalising
  // can only shorten the text.
  UINTN Capacity = (Base != nullptr ? StrLen(Base) : 0) + StrLen(Path) + 3;
  CHAR16 *Out = static_cast<CHAR16 *>(AllocatePool(Capacity * sizeof(CHAR16)));
  if (Out == nullptr) {
    return nullptr;
  }
  // Sets up the root that AppendSegments expects to find in Out.
  UINTN Length = 1;
  Out[0] = u'\\';
  Out[1] = 0;
  // A leading separator makes Path absolute on its volume, so Base is ignored. With Base "\efi",
  // "..\boot" gives "\boot", "\boot" gives "\boot", and an empty Path gives "\efi" back.
  if (Base != nullptr && !IsSeparator(Path[0])) {
    AppendSegments(Out, &Length, Base);
  }
  AppendSegments(Out, &Length, Path);
  return Out;
}

// Sets the mapping's directory (taking ownership of Directory) and its full text.
EFI_STATUS SetMappingDirectory(SHELL_MAPPING *Mapping, CHAR16 *Directory) {
  UINTN NameLength = StrLen(Mapping->Name);
  UINTN DirectoryLength = StrLen(Directory);
  // Allocated before anything old is freed, so a failure leaves the mapping with its previous
  // directory.
  CHAR16 *Full =
      static_cast<CHAR16 *>(AllocatePool((NameLength + DirectoryLength + 1) * sizeof(CHAR16)));
  if (Full == nullptr) {
    // Directory belongs to this function from the call on, so the caller must not free it after an
    // error either.
    FreePool(Directory);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Full, Mapping->Name, NameLength * sizeof(CHAR16));
  CopyMem(Full + NameLength, Directory, (DirectoryLength + 1) * sizeof(CHAR16));
  // Null in a slot AddMapping is just filling. In a live mapping, freeing the old texts also ends
  // the life of what GetCurDir returned earlier.
  if (Mapping->Directory != nullptr) {
    FreePool(Mapping->Directory);
  }
  if (Mapping->FullDirectory != nullptr) {
    FreePool(Mapping->FullDirectory);
  }
  Mapping->Directory = Directory;
  Mapping->FullDirectory = Full;
  return EFI_SUCCESS;
}

// Accepts a partly filled entry, since absent pointers are skipped, and leaves the slot zeroed so
// that no freed pointer remains.
VOID ReleaseMapping(SHELL_MAPPING *Mapping) {
  if (Mapping->DevicePath != nullptr) {
    FreePool(Mapping->DevicePath);
  }
  if (Mapping->Directory != nullptr) {
    FreePool(Mapping->Directory);
  }
  if (Mapping->FullDirectory != nullptr) {
    FreePool(Mapping->FullDirectory);
  }
  ZeroMem(Mapping, sizeof(*Mapping));
}

VOID RemoveMapping(UINTN Index) {
  ReleaseMapping(&mState.Mappings[Index]);
  // Closes the gap so that the table stays dense. Indexes above the removed one, and name pointers
  // into those slots, now refer to different entries.
  for (UINTN Next = Index + 1; Next < mState.MappingCount; Next++) {
    mState.Mappings[Next - 1] = mState.Mappings[Next];
  }
  mState.MappingCount--;
  // After a shift this slot still holds the pointers now owned by the entry before it. Releasing
  // it would free them twice, so it is only cleared.
  ZeroMem(&mState.Mappings[mState.MappingCount], sizeof(SHELL_MAPPING));
  // Removing the current mapping falls back to the first one left. Otherwise the index follows its
  // entry: with 3 current, removing 1 makes it 2.
  if (mState.Current == Index) {
    mState.Current = mState.MappingCount > 0 ? 0 : kNoMapping;
  } else if (mState.Current != kNoMapping && mState.Current > Index) {
    mState.Current--;
  }
}

// Adds (or re-points) the mapping Name, which carries its colon.
EFI_STATUS AddMapping(const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN NameLength = StrLen(Name);
  // At least one character and the colon; at most 15 characters, so that the terminator fits in
  // Name.
  if (NameLength < 2 || NameLength >= kMaxMappingName || Name[NameLength - 1] != u':') {
    return EFI_INVALID_PARAMETER;
  }
  // Checks everything before the final colon. An inner colon or a separator would make
  // MappingNameLength split a path at the wrong place, and the mapping could not be reached by its
  // name.
  for (UINTN Index = 0; Index + 1 < NameLength; Index++) {
    if (Name[Index] == u':' || IsSeparator(Name[Index]) || Name[Index] == u' ') {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Refuses a path with no measurable size. FindMappingOfPath relies on this when it subtracts the
  // end node from the size of a stored path.
  if (GetDevicePathSize(DevicePath) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Covers the full table and the failed root text below; the locals are declared here so that no
  // goto skips an initialisation.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  SHELL_MAPPING *Mapping = nullptr;
  CHAR16 *Root = nullptr;
  // Copied before the existing mapping is touched, so running out of memory leaves that mapping as
  // it was.
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(DevicePath);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Existing = FindMappingByName(Name);
  // Re-pointing keeps the stored name, the directory and the current mapping; only the volume
  // behind the name changes. It needs no free slot, so it works with a full table too.
  if (Existing != kNoMapping) {
    Mapping = &mState.Mappings[Existing];
    FreePool(Mapping->DevicePath);
    Mapping->DevicePath = Copy;
    return EFI_SUCCESS;
  }
  if (mState.MappingCount == kMaxMappings) {
    goto OnErrorFreeCopy;
  }
  // The slot past the last mapping counts only once the mapping is complete.
  Mapping = &mState.Mappings[mState.MappingCount];
  ZeroMem(Mapping, sizeof(*Mapping));
  CopyMem(Mapping->Name, Name, (NameLength + 1) * sizeof(CHAR16));
  // Resolving an empty path against no base yields "\", the directory a new mapping starts in.
  Root = ResolvePath(nullptr, u"");
  if (Root == nullptr) {
    goto OnErrorClearSlot;
  }
  // Takes Root, on failure too.
  Status = SetMappingDirectory(Mapping, Root);
  if (Status != EFI_SUCCESS) {
    // SetMappingDirectory has already freed Root and stored no pointer, so clearing the slot
    // releases nothing that is still owned.
    goto OnErrorClearSlot;
  }
  Mapping->DevicePath = Copy;
  mState.MappingCount++;
  // The first mapping added to an empty table becomes the current one.
  if (mState.Current == kNoMapping) {
    mState.Current = mState.MappingCount - 1;
  }
  return EFI_SUCCESS;

OnErrorClearSlot:
  ZeroMem(Mapping, sizeof(*Mapping));
OnErrorFreeCopy:
  FreePool(Copy);
  return Status;
}

// Picks out the names ShellMapFileSystems generates: "fs0:" and "FS12:" match, "fs:" and "fs1a:"
// do not. A mapping added through SetMap under such a name matches as well. The tests run left to
// right and stop at the first mismatch, so a short name is not read past its terminator.
BOOLEAN IsFileSystemMappingName(const CHAR16 *Name) {
  if ((Name[0] != u'f' && Name[0] != u'F') || (Name[1] != u's' && Name[1] != u'S')) {
    return FALSE;
  }
  UINTN Index = 2;
  if (Name[Index] < u'0' || Name[Index] > u'9') {
    return FALSE;
  }
  while (Name[Index] >= u'0' && Name[Index] <= u'9') {
    Index++;
  }
  return Name[Index] == u':' && Name[Index + 1] == 0;
}

// "fs" followed by the decimal Number and a colon.
VOID FileSystemMappingName(UINTN Number, CHAR16 *Name) {
  // Room for the 20 digits of the largest 64-bit number.
  CHAR16 Digits[24];
  UINTN Count = 0;
  // The body runs at least once, so 0 yields the digit "0". Digits come out lowest first: 42 is
  // stored as "24" and written back in reverse below, giving "fs42:".
  do {
    Digits[Count++] = static_cast<CHAR16>(u'0' + Number % 10);
    Number /= 10;
  } while (Number != 0);
  UINTN Out = 0;
  Name[Out++] = u'f';
  Name[Out++] = u's';
  while (Count > 0) {
    Name[Out++] = Digits[--Count];
  }
  Name[Out++] = u':';
  Name[Out] = 0;
}

// ---- Members ----

const EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromMap(const CHAR16 *Mapping) {
  if (Mapping == nullptr) {
    return nullptr;
  }
  UINTN Index = FindMappingByName(Mapping);
  return Index == kNoMapping ? nullptr : mState.Mappings[Index].DevicePath;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromFilePath(const CHAR16 *Path) {
  if (Path == nullptr || Path[0] == 0) {
    return nullptr;
  }
  UINTN NameLength = MappingNameLength(Path);
  // Only a path without a mapping name uses the current mapping. An unknown name fails instead of
  // falling back to it.
  UINTN Index = NameLength != 0 ? FindMapping(Path, NameLength) : mState.Current;
  if (Index == kNoMapping) {
    return nullptr;
  }
  const SHELL_MAPPING &Mapping = mState.Mappings[Index];
  // What follows the name is resolved against that mapping's own directory: with fs0: at "\efi",
  // "fs0:boot.efi" becomes "\efi\boot.efi" and "fs0:\boot.efi" becomes "\boot.efi".
  CHAR16 *Full = ResolvePath(Mapping.Directory, Path + NameLength);
  if (Full == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Result = AppendFilePathNode(Mapping.DevicePath, Full);
  FreePool(Full);
  return Result;
}

// The mapping whose device path is the longest leading part of Path; *Rest is what follows it.
UINTN FindMappingOfPath(const EFI_DEVICE_PATH_PROTOCOL *Path, const UINT8 **Rest) {
  UINTN PathSize = GetDevicePathSize(Path);
  UINTN Best = kNoMapping;
  UINTN BestSize = 0;
  for (UINTN Index = 0; Index < mState.MappingCount; Index++) {
    // The end node is left out, because in a longer path further nodes stand in its place.
    UINTN PrefixSize =
        GetDevicePathSize(mState.Mappings[Index].DevicePath) - END_DEVICE_PATH_LENGTH;
    // The size test comes first and keeps the comparison inside Path. Since nodes carry their own
    // lengths, equal bytes also mean that the prefix ends on a node boundary of Path. When two
    // mappings hold the same path, the later one wins.
    if (PrefixSize + END_DEVICE_PATH_LENGTH <= PathSize && PrefixSize >= BestSize &&
        CompareMem(Path, mState.Mappings[Index].DevicePath, PrefixSize) == 0) {
      Best = Index;
      BestSize = PrefixSize;
    }
  }
  *Rest = reinterpret_cast<const UINT8 *>(Path) + BestSize;
  return Best;
}

// On success moves the caller's pointer past the volume, to the nodes that remain; on failure the
// pointer is unchanged. The returned name lies in the mapping table and must not be freed.
const CHAR16 *EFIAPI GetMapFromDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr) {
    return nullptr;
  }
  const UINT8 *Rest = nullptr;
  UINTN Index = FindMappingOfPath(*DevicePath, &Rest);
  if (Index == kNoMapping) {
    return nullptr;
  }
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Rest));
  return mState.Mappings[Index].Name;
}

// "fs0:\dir\file" for a path made of a mapped volume and file-path nodes; NULL for a path on no
// mapped volume or with other nodes after the volume. The text is pool memory for the caller.
CHAR16 *EFIAPI GetFilePathFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || GetDevicePathSize(Path) == 0) {
    return nullptr;
  }
  const UINT8 *Rest = nullptr;
  UINTN Index = FindMappingOfPath(Path, &Rest);
  if (Index == kNoMapping) {
    return nullptr;
  }
  // An upper bound first: every node's characters and one separator before each.
  UINTN Characters = 0;
  // This pass also rejects foreign nodes, so the second pass may treat each node as a file path. A
  // path that is only the volume skips both loops and ends as "fs0:\".
  for (const VOID *Node = Rest; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) != MEDIA_DEVICE_PATH || DevicePathSubType(Node) != MEDIA_FILEPATH_DP) {
      return nullptr;
    }
    // Counts the terminator too if the node has one: a 16-byte node holding "a.efi" has a 4-byte
    // header and 6 characters, so 7 are reserved with the separator.
    Characters += (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16) + 1;
  }
  CHAR16 *Joined = static_cast<CHAR16 *>(AllocatePool((Characters + 1) * sizeof(CHAR16)));
  if (Joined == nullptr) {
    return nullptr;
  }
  UINTN Length = 0;
  for (const VOID *Node = Rest; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    // The node's text ends at its terminator or at the node's end, whichever comes first.
    const CHAR16 *Text = static_cast<const FILEPATH_DEVICE_PATH *>(Node)->PathName;
    UINTN Limit = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
    // Added even when the node's text starts with a separator of its own; ResolvePath folds the
    // double one away, so "\efi" followed by "boot.efi" still gives "\efi\boot.efi".
    Joined[Length++] = u'\\';
    for (UINTN Char = 0; Char < Limit && Text[Char] != 0; Char++) {
      Joined[Length++] = Text[Char];
    }
  }
  Joined[Length] = 0;
  // No base is given: the device path is complete from the volume's root, so the mapping's current
  // directory plays no part.
  CHAR16 *Resolved = ResolvePath(nullptr, Joined);
  FreePool(Joined);
  if (Resolved == nullptr) {
    return nullptr;
  }
  const SHELL_MAPPING &Mapping = mState.Mappings[Index];
  UINTN NameLength = StrLen(Mapping.Name);
  UINTN ResolvedLength = StrLen(Resolved);
  CHAR16 *Result =
      static_cast<CHAR16 *>(AllocatePool((NameLength + ResolvedLength + 1) * sizeof(CHAR16)));
  // If this allocation failed, the null result is returned after Resolved has been freed.
  if (Result != nullptr) {
    CopyMem(Result, Mapping.Name, NameLength * sizeof(CHAR16));
    CopyMem(Result + NameLength, Resolved, (ResolvedLength + 1) * sizeof(CHAR16));
  }
  FreePool(Resolved);
  return Result;
}

// A null device path deletes the mapping, and there the colon may be left out. Adding or
// re-pointing goes through AddMapping, which requires it.
EFI_STATUS EFIAPI SetMap(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *Mapping) {
  if (Mapping == nullptr || Mapping[0] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (DevicePath == nullptr) {
    UINTN Index = FindMappingByName(Mapping);
    if (Index == kNoMapping) {
      return EFI_NOT_FOUND;
    }
    RemoveMapping(Index);
    return EFI_SUCCESS;
  }
  return AddMapping(Mapping, DevicePath);
}

// Returns the mapping's stored text, not a copy. It must not be freed and lasts until SetCurDir or
// the removal of the mapping replaces it.
const CHAR16 *EFIAPI GetCurDir(const CHAR16 *FileSystemMapping) {
  UINTN Index =
      FileSystemMapping == nullptr ? mState.Current : FindMappingByName(FileSystemMapping);
  return Index == kNoMapping ? nullptr : mState.Mappings[Index].FullDirectory;
}

// The target comes from FileSystem, else from a name inside Dir, else from the current mapping.
// Only the second form switches the current mapping: a null FileSystem with "fs1:\efi" does,
// "fs1:" with "\efi" only changes the directory of fs1:. The volume is not asked whether the
// directory exists.
EFI_STATUS EFIAPI SetCurDir(const CHAR16 *FileSystem, const CHAR16 *Dir) {
  if (Dir == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN NameLength = MappingNameLength(Dir);
  UINTN Index;
  BOOLEAN MakeCurrent = FALSE;
  if (FileSystem != nullptr) {
    Index = FindMappingByName(FileSystem);
    // A directory naming another file system than the one given makes no sense.
    if (Index != kNoMapping && NameLength != 0 && FindMapping(Dir, NameLength) != Index) {
      return EFI_INVALID_PARAMETER;
    }
  } else if (NameLength != 0) {
    Index = FindMapping(Dir, NameLength);
    MakeCurrent = TRUE;
  } else {
    Index = mState.Current;
  }
  if (Index == kNoMapping) {
    return EFI_NOT_FOUND;
  }
  SHELL_MAPPING *Mapping = &mState.Mappings[Index];
  // Builds a separate text from the old directory, so SetMappingDirectory can free the old one
  // afterwards.
  CHAR16 *Directory = ResolvePath(Mapping->Directory, Dir + NameLength);
  if (Directory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = SetMappingDirectory(Mapping, Directory);
  // Switches only after the directory is stored, so a failed call changes neither.
  if (Status == EFI_SUCCESS && MakeCurrent) {
    mState.Current = Index;
  }
  return Status;
}

VOID EFIAPI EnablePageBreak() {
  mState.PageBreak = TRUE;
}
VOID EFIAPI DisablePageBreak() {
  mState.PageBreak = FALSE;
}
BOOLEAN EFIAPI GetPageBreak() {
  return mState.PageBreak;
}
BOOLEAN EFIAPI BatchIsActive() {
  return FALSE;
}
BOOLEAN EFIAPI IsRootShell() {
  return TRUE;
}

// ---- Members this shell does not provide ----

EFI_STATUS EFIAPI Execute(EFI_HANDLE *, CHAR16 *, CHAR16 **, EFI_STATUS *) {
  return EFI_UNSUPPORTED;
}
const CHAR16 *EFIAPI GetEnv(const CHAR16 *) {
  return nullptr;
}
EFI_STATUS EFIAPI SetEnv(const CHAR16 *, const CHAR16 *, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
const CHAR16 *EFIAPI GetAlias(const CHAR16 *, BOOLEAN *) {
  return nullptr;
}
EFI_STATUS EFIAPI SetAlias(const CHAR16 *, const CHAR16 *, BOOLEAN, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetHelpText(const CHAR16 *, const CHAR16 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI OpenFileList(CHAR16 *, UINT64, EFI_SHELL_FILE_INFO **) {
  return EFI_UNSUPPORTED;
}
// Shared by the table members that take only a file list; FileUnsupported and ReadWriteUnsupported
// are shared in the same way by members with equal signatures.
EFI_STATUS EFIAPI FileListUnsupported(EFI_SHELL_FILE_INFO **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetDeviceName(EFI_HANDLE, EFI_SHELL_DEVICE_NAME_FLAGS, CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}
EFI_FILE_INFO *EFIAPI GetFileInfo(SHELL_FILE_HANDLE) {
  return nullptr;
}
EFI_STATUS EFIAPI SetFileInfo(SHELL_FILE_HANDLE, const EFI_FILE_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI OpenFileByName(const CHAR16 *, SHELL_FILE_HANDLE *, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileUnsupported(SHELL_FILE_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CreateFile(const CHAR16 *, UINT64, SHELL_FILE_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ReadWriteUnsupported(SHELL_FILE_HANDLE, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DeleteFileByName(const CHAR16 *) {
  return EFI_UNSUPPORTED;
}
// Also fills the GetFileSize member, which has the same parameters.
EFI_STATUS EFIAPI GetFilePosition(SHELL_FILE_HANDLE, UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetFilePosition(SHELL_FILE_HANDLE, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FindFiles(const CHAR16 *, EFI_SHELL_FILE_INFO **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FindFilesInDir(SHELL_FILE_HANDLE, EFI_SHELL_FILE_INFO **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI OpenRoot(EFI_DEVICE_PATH_PROTOCOL *, SHELL_FILE_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI OpenRootByHandle(EFI_HANDLE, SHELL_FILE_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RegisterGuidName(const EFI_GUID *, const CHAR16 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetGuidName(const EFI_GUID *, const CHAR16 **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetGuidFromName(const CHAR16 *, EFI_GUID *) {
  return EFI_UNSUPPORTED;
}
const CHAR16 *EFIAPI GetEnvEx(const CHAR16 *, UINT32 *) {
  return nullptr;
}

// Copied into mShell at each install, so a change made to the installed table does not outlast it.
const EFI_SHELL_PROTOCOL kShellTemplate = {
    .Execute = Execute,
    .GetEnv = GetEnv,
    .SetEnv = SetEnv,
    .GetAlias = GetAlias,
    .SetAlias = SetAlias,
    .GetHelpText = GetHelpText,
    .GetDevicePathFromMap = GetDevicePathFromMap,
    .GetMapFromDevicePath = GetMapFromDevicePath,
    .GetDevicePathFromFilePath = GetDevicePathFromFilePath,
    .GetFilePathFromDevicePath = GetFilePathFromDevicePath,
    .SetMap = SetMap,
    .GetCurDir = GetCurDir,
    .SetCurDir = SetCurDir,
    .OpenFileList = OpenFileList,
    .FreeFileList = FileListUnsupported,
    .RemoveDupInFileList = FileListUnsupported,
    .BatchIsActive = BatchIsActive,
    .IsRootShell = IsRootShell,
    .EnablePageBreak = EnablePageBreak,
    .DisablePageBreak = DisablePageBreak,
    .GetPageBreak = GetPageBreak,
    .GetDeviceName = GetDeviceName,
    .GetFileInfo = GetFileInfo,
    .SetFileInfo = SetFileInfo,
    .OpenFileByName = OpenFileByName,
    .CloseFile = FileUnsupported,
    .CreateFile = CreateFile,
    .ReadFile = ReadWriteUnsupported,
    .WriteFile = ReadWriteUnsupported,
    .DeleteFile = FileUnsupported,
    .DeleteFileByName = DeleteFileByName,
    .GetFilePosition = GetFilePosition,
    .SetFilePosition = SetFilePosition,
    .FlushFile = FileUnsupported,
    .FindFiles = FindFiles,
    .FindFilesInDir = FindFilesInDir,
    .GetFileSize = GetFilePosition,
    .OpenRoot = OpenRoot,
    .OpenRootByHandle = OpenRootByHandle,
    .ExecutionBreak = nullptr,
    .MajorVersion = EFI_SHELL_MAJOR_VERSION,
    .MinorVersion = EFI_SHELL_MINOR_VERSION,
    .RegisterGuidName = RegisterGuidName,
    .GetGuidName = GetGuidName,
    .GetGuidFromName = GetGuidFromName,
    .GetEnvEx = GetEnvEx,
};

// TRUE when the shell is installed in the current firmware. Handles and tables of a firmware that
// is gone may have the values of the current ones, so the handle is asked.
BOOLEAN StillInstalled() {
  VOID *Interface = nullptr;
  // The boot services pointer is compared before the handle is used, and the interface found must
  // be mShell itself: another shell on a handle of the same value does not count.
  return mState.Installed && mState.BootServices == gBS &&
         gBS->HandleProtocol(mState.Handle, &kEfiShellProtocolGuid, &Interface) == EFI_SUCCESS &&
         Interface == &mShell;
}

VOID ReleaseAllMappings() {
  // Removes from the end, so no entries need to shift.
  while (mState.MappingCount > 0) {
    RemoveMapping(mState.MappingCount - 1);
  }
  mState.Current = kNoMapping;
}

}  // namespace

EFI_STATUS ShellMapFileSystems() {
  if (!StillInstalled()) {
    return EFI_NOT_STARTED;
  }
  // Goes backwards because a removal shifts only the entries behind it, which have been looked at
  // already. Mappings with other names survive; the directories set on the fsN: mappings are lost.
  for (UINTN Index = mState.MappingCount; Index > 0; Index--) {
    if (IsFileSystemMappingName(mState.Mappings[Index - 1].Name)) {
      RemoveMapping(Index - 1);
    }
  }
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &kEfiSimpleFileSystemProtocolGuid,
                                              nullptr, &HandleCount, &Handles);
  // A system without file systems is not an error; there is just nothing to map.
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  UINTN Number = 0;
  UINTN First = kNoMapping;
  // Ends at the first mapping that cannot be added. Those added before it remain, and the error is
  // returned at the end.
  for (UINTN Index = 0; Index < HandleCount && Status == EFI_SUCCESS; Index++) {
    VOID *Interface = nullptr;
    // A handle without a device path uses up no number: of three handles with the second lacking
    // one, the first and third become fs0: and fs1:.
    if (gBS->HandleProtocol(Handles[Index], &kEfiDevicePathProtocolGuid, &Interface) !=
        EFI_SUCCESS) {
      continue;
    }
    CHAR16 Name[kMaxMappingName];
    FileSystemMappingName(Number++, Name);
    Status = AddMapping(Name, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface));
    if (Status == EFI_SUCCESS && First == kNoMapping) {
      // Not necessarily 0, since mappings with other names may stand before it in the table.
      First = FindMappingByName(Name);
    }
  }
  FreePool(Handles);
  // The first volume becomes current even if a surviving mapping was current before.
  if (First != kNoMapping) {
    mState.Current = First;
  }
  return Status;
}

EFI_STATUS ShellProtocolInstall(EFI_HANDLE *Handle) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (StillInstalled()) {
    return EFI_ALREADY_STARTED;
  }
  // Either nothing was installed, or it was in a firmware that is gone (a host model torn down
  // without the uninstall): that memory is not ours to free any more.
  ZeroMem(&mState, sizeof(mState));
  // Zero would be a valid index, so clearing the state is not enough.
  mState.Current = kNoMapping;
  mShell = kShellTemplate;
  // Installing on a null handle writes the new handle to *Handle; the original value is kept for
  // the error path.
  EFI_HANDLE Given = *Handle;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(Handle, &kEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &mShell);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // These three must be set before ShellMapFileSystems runs, since it starts with StillInstalled
  // and would answer EFI_NOT_STARTED.
  mState.Installed = TRUE;
  mState.Handle = *Handle;
  mState.BootServices = gBS;
  Status = ShellMapFileSystems();
  if (Status != EFI_SUCCESS) {
    goto OnErrorUninstall;
  }
  return EFI_SUCCESS;

OnErrorUninstall:
  // ShellMapFileSystems may have mapped some of the volumes before it failed.
  ReleaseAllMappings();
  gBS->UninstallProtocolInterface(mState.Handle, &kEfiShellProtocolGuid, &mShell);
  mState.Installed = FALSE;
  mState.Handle = nullptr;
  // A handle the install made went with its only protocol: the caller keeps what it gave.
  *Handle = Given;
  return Status;
}

EFI_STATUS ShellProtocolUninstall(EFI_HANDLE Handle) {
  if (!StillInstalled() || Handle != mState.Handle) {
    return EFI_NOT_FOUND;
  }
  // The interface comes off first: if the firmware refuses, the mappings are intact and the shell
  // keeps working.
  EFI_STATUS Status = gBS->UninstallProtocolInterface(Handle, &kEfiShellProtocolGuid, &mShell);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // From here on, pointers handed out by GetCurDir, GetDevicePathFromMap and GetMapFromDevicePath
  // are no longer valid.
  ReleaseAllMappings();
  mState.Installed = FALSE;
  mState.Handle = nullptr;
  return EFI_SUCCESS;
}

EFI_SHELL_PROTOCOL *ShellProtocolInstance() {
  return StillInstalled() ? &mShell : nullptr;
}
