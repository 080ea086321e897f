// The HOB list pointer and the walk by HOB type. Relies on the system table's configuration
// tables and common/lib's GUID comparison.
#include "bootkite/hob_walk.h"

#include "common/debug/debug.h"
#include "common/lib/memory.h"

namespace {

const VOID *mHobList;

// Every HOB starts on an 8-byte boundary, so every length is a multiple of 8.
constexpr UINT16 kHobAlignment = 8;

}  // namespace

EFI_STATUS HobListInitialize(EFI_SYSTEM_TABLE *SystemTable) {
  mHobList = nullptr;
  for (UINTN Index = 0; SystemTable != nullptr && Index < SystemTable->NumberOfTableEntries;
       Index++) {
    const EFI_CONFIGURATION_TABLE &Table = SystemTable->ConfigurationTable[Index];
    if (CompareGuid(&Table.VendorGuid, &kEfiHobListGuid)) {
      mHobList = Table.VendorTable;
      break;
    }
  }
  ASSERT(mHobList != nullptr);
  return mHobList != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

const VOID *GetHobList() {
  return mHobList;
}

const VOID *GetNextHob(UINT16 Type, const VOID *HobStart) {
  const VOID *Hob = HobStart;
  while (Hob != nullptr) {
    const EFI_HOB_GENERIC_HEADER *Header = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    // A length that cannot even cover the header would never move the walk forward, and one
    // that is no multiple of 8 breaks the layout every HOB keeps: the next HOB would be read at
    // a misaligned address from bytes that belong to no HOB. Either way the list is damaged
    // from here on.
    if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ||
        Header->HobLength % kHobAlignment != 0) {
      return nullptr;
    }
    if (Header->HobType == Type) {
      return Hob;
    }
    Hob = NextHobOf(Hob);
  }
  return nullptr;
}

const VOID *GetFirstHob(UINT16 Type) {
  return GetNextHob(Type, mHobList);
}
