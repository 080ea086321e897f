// Access to the platform's processor table at the offsets the platform fixes. Relies on the
// configuration tables of gST and common/lib's GUID comparison.
#include "bootkite/core_table.h"

#include "common/lib/globals.h"
#include "common/lib/memory.h"

CORE_TABLE *FindCoreTable() {
  static const EFI_GUID Guid = CORE_TABLE_GUID;
  if (gST == nullptr) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &Guid)) {
      return static_cast<CORE_TABLE *>(gST->ConfigurationTable[Index].VendorTable);
    }
  }
  return nullptr;
}

UINTN CoreTableCount(const CORE_TABLE *Table) {
  if (Table == nullptr || Table->Entries == nullptr) {
    return 0;
  }
  return Table->NumberOfEntries;
}

CORE_ENTRY *CoreTableEntry(CORE_TABLE *Table, UINTN Index) {
  if (Index >= CoreTableCount(Table)) {
    return nullptr;
  }
  return &Table->Entries[Index];
}
