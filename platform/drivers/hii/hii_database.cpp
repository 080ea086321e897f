// The HII database: package lists checked and copied into pool records on a list, handles that
// are those records, removal, and the installation of the database and string protocols. Relies
// on boot services, common/lib lists and pool, and the string protocol of hii_strings.cpp.
#include "platform/drivers/hii/hii_database.h"

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/list.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"

// Keeps copies of callers' package lists on one global list and publishes the database and string
// protocols on one handle. NewPackageList checks a list, copies it and links a record, whose
// address becomes the handle. FindRecord searches for that address again, for the protocol members
// and for HiiFindPackageList, which lends out the copy. HiiDatabaseInstall must run first, as it
// sets up the list head the others rely on. HiiDatabaseUninstall takes both protocols away and
// then frees what is still registered.
#define HII_PACKAGE_LIST_SIGNATURE SIGNATURE_32('H', 'i', 'P', 'L')

// One registered list. Its address is the EFI_HII_HANDLE given out, so it must not move while
// registered.
struct HII_PACKAGE_LIST_RECORD {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_HANDLE DriverHandle;
  EFI_HII_PACKAGE_LIST_HEADER *List;  // pool copy, PackageLength bytes
};

namespace {

struct HII_DATABASE_STATE {
  BOOLEAN Installed;
  // The value of gBS at installation, which StillInstalled compares to notice that the image now
  // runs on other boot services.
  EFI_BOOT_SERVICES *BootServices;
  EFI_HANDLE Handle;
  LIST_ENTRY Lists;
  UINTN Count;
};

HII_DATABASE_STATE mState;
// Kept outside mState, which is wiped on install and uninstall, so the counts carry on across
// both.
HII_REFUSALS mRefusals;

VOID Refuse(UINT64 *Counter, const CHAR8 *Why) {
  (*Counter)++;
  DEBUG_MSG(DEBUG_LEVEL_INFO, "HII: refused: %a\n", Why);
}

// TRUE when the packages of List fill its length exactly and end with an end package.
BOOLEAN PackageListIsWellFormed(const EFI_HII_PACKAGE_LIST_HEADER *List) {
  UINT32 Length = List->PackageLength;
  // Room for at least the list header and one package header: 20 + 4 = 24 bytes.
  if (Length < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER)) {
    return FALSE;
  }
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(List);
  UINT32 Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (Offset + sizeof(EFI_HII_PACKAGE_HEADER) <= Length) {
    EFI_HII_PACKAGE_HEADER Header;
    // Copied out, as package lengths are in bytes and the next header may be unaligned.
    CopyMem(&Header, Bytes + Offset, sizeof(Header));
    // The lower bound makes each turn advance; the upper one keeps Offset within Length, so that
    // Length - Offset cannot wrap.
    if (Header.Length < sizeof(EFI_HII_PACKAGE_HEADER) || Header.Length > Length - Offset) {
      return FALSE;
    }
    if (Header.Type == EFI_HII_PACKAGE_END) {
      // With Length 40 and a 16-byte package at 20, the end package at 36 must be 4 bytes long.
      // Bytes after the end package make the list malformed, as does running out without one.
      return Offset + Header.Length == Length ? TRUE : FALSE;
    }
    Offset += Header.Length;
  }
  return FALSE;
}

// Handle is compared with the records on the list and not read through, so one that was made up
// does no harm and gives NULL.
HII_PACKAGE_LIST_RECORD *FindRecord(EFI_HII_HANDLE Handle) {
  if (!mState.Installed || Handle == nullptr) {
    return nullptr;
  }
  for (LIST_ENTRY *Link = GetFirstNode(&mState.Lists); !IsNull(&mState.Lists, Link);
       Link = GetNextNode(&mState.Lists, Link)) {
    HII_PACKAGE_LIST_RECORD *Record =
        CR(Link, HII_PACKAGE_LIST_RECORD, Link, HII_PACKAGE_LIST_SIGNATURE);
    if (Record == Handle) {
      return Record;
    }
  }
  return nullptr;
}

// Record must be linked in mState.Lists. Unlinking comes first, because its neighbours would
// otherwise point into freed memory.
VOID FreeRecord(HII_PACKAGE_LIST_RECORD *Record) {
  RemoveEntryList(&Record->Link);
  mState.Count--;
  FreePool(Record->List);
  FreePool(Record);
}

// The caller's bytes are copied, so that it may free or reuse its buffer at once.
EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                 const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  if (This == nullptr || PackageList == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!PackageListIsWellFormed(PackageList)) {
    Refuse(&mRefusals.MalformedList, "package list lengths do not add up");
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST_RECORD *Record =
      static_cast<HII_PACKAGE_LIST_RECORD *>(AllocateZeroPool(sizeof(HII_PACKAGE_LIST_RECORD)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Record->List = static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(
      AllocateCopyPool(PackageList->PackageLength, PackageList));
  if (Record->List == nullptr) {
    FreePool(Record);
    return EFI_OUT_OF_RESOURCES;
  }
  Record->Signature = HII_PACKAGE_LIST_SIGNATURE;
  Record->DriverHandle = DriverHandle;
  // Linked only after both allocations, so a failure leaves the list and the count as they were.
  InsertTailList(&mState.Lists, &Record->Link);
  mState.Count++;
  *Handle = Record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST_RECORD *Record = FindRecord(Handle);
  if (Record == nullptr) {
    return EFI_NOT_FOUND;
  }
  FreeRecord(Record);
  return EFI_SUCCESS;
}

// This and the seven members after it answer without looking at their arguments, so NULL gets
// EFI_UNSUPPORTED as well.
EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE,
                                    const EFI_HII_PACKAGE_LIST_HEADER *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                   UINTN *, EFI_HII_HANDLE *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *,
                                     EFI_HII_PACKAGE_LIST_HEADER *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                        EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE,
                                        EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *,
                                    EFI_HII_KEYBOARD_LAYOUT *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) {
  return EFI_UNSUPPORTED;
}

// An unknown handle is EFI_INVALID_PARAMETER here but EFI_NOT_FOUND in RemovePackageList.
EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This,
                                       EFI_HII_HANDLE PackageListHandle, EFI_HANDLE *DriverHandle) {
  if (This == nullptr || DriverHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST_RECORD *Record = FindRecord(PackageListHandle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *DriverHandle = Record->DriverHandle;
  return EFI_SUCCESS;
}

EFI_HII_DATABASE_PROTOCOL mDatabase = {
    .NewPackageList = NewPackageList,
    .RemovePackageList = RemovePackageList,
    .UpdatePackageList = UpdatePackageList,
    .ListPackageLists = ListPackageLists,
    .ExportPackageLists = ExportPackageLists,
    .RegisterPackageNotify = RegisterPackageNotify,
    .UnregisterPackageNotify = UnregisterPackageNotify,
    .FindKeyboardLayouts = FindKeyboardLayouts,
    .GetKeyboardLayout = GetKeyboardLayout,
    .SetKeyboardLayout = SetKeyboardLayout,
    .GetPackageListHandle = GetPackageListHandle,
};

// TRUE when the database is installed in the current firmware. Handles and tables of a firmware
// that is gone may have the values of the current ones, so the handle is asked.
BOOLEAN StillInstalled() {
  VOID *Interface = nullptr;
  // The stored handle goes to the firmware only when the first two tests hold. The interface is
  // compared as well, since another database could sit on a handle of the same value.
  return mState.Installed && mState.BootServices == gBS &&
         gBS->HandleProtocol(mState.Handle, &kEfiHiiDatabaseProtocolGuid, &Interface) ==
             EFI_SUCCESS &&
         Interface == &mDatabase;
}

}  // namespace

EFI_STATUS HiiDatabaseInstall(EFI_HANDLE *Handle) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (StillInstalled()) {
    return EFI_ALREADY_STARTED;
  }
  // The lists of a firmware that is gone went with its pool.
  mState = HII_DATABASE_STATE{};
  // The wipe left the head's links NULL. It has to be ready before the protocol is published,
  // because NewPackageList inserts without looking at Installed.
  InitializeListHead(&mState.Lists);
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(Handle, &kEfiHiiDatabaseProtocolGuid,
                                                             &mDatabase, &kEfiHiiStringProtocolGuid,
                                                             &gPlatformHiiString, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mState.Installed = TRUE;
  mState.BootServices = gBS;
  // Read after the call, as the firmware fills in *Handle when it came in NULL.
  mState.Handle = *Handle;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabaseUninstall(EFI_HANDLE Handle) {
  if (!StillInstalled() || Handle != mState.Handle) {
    return EFI_NOT_FOUND;
  }
  // The protocols go first: if the firmware keeps them, the lists stay registered and usable.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Handle, &kEfiHiiDatabaseProtocolGuid, &mDatabase, &kEfiHiiStringProtocolGuid,
      &gPlatformHiiString, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // FreeRecord unlinks and frees the node, so the head is asked for its first node anew on each
  // turn.
  while (!IsListEmpty(&mState.Lists)) {
    FreeRecord(
        CR(GetFirstNode(&mState.Lists), HII_PACKAGE_LIST_RECORD, Link, HII_PACKAGE_LIST_SIGNATURE));
  }
  mState = HII_DATABASE_STATE{};
  return EFI_SUCCESS;
}

// Asks StillInstalled because mState.Count keeps its old value when the firmware is gone.
UINTN HiiDatabasePackageListCount() {
  return StillInstalled() ? mState.Count : 0;
}

HII_REFUSALS *HiiRefusals() {
  return &mRefusals;
}

// The database keeps ownership: the pointer is good until the list is removed or the database
// uninstalled.
const EFI_HII_PACKAGE_LIST_HEADER *HiiFindPackageList(EFI_HII_HANDLE Handle) {
  HII_PACKAGE_LIST_RECORD *Record = FindRecord(Handle);
  return Record != nullptr ? Record->List : nullptr;
}
