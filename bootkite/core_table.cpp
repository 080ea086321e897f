// Access to the platform's processor table at the offsets the platform fixes. Relies on the
// configuration tables of gST (common/lib's table lookup).
#include "bootkite/core_table.h"

#include "common/lib/globals.h"
#include "common/lib/protocols.h"

CORE_TABLE *FindCoreTable() {
  CORE_TABLE *Table = nullptr;
  if (gST == nullptr ||
      EfiGetSystemConfigurationTable(&kPlatformCoreTableGuid, &Table) != EFI_SUCCESS) {
    return nullptr;
  }
  return Table;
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
