// The platform's processor table: a configuration table listing every core with its cluster,
// its number in the cluster and the address of its mailbox. Only the fields the loader uses are
// named; the rest of the layout is the platform's. Relies on the system table.
#pragma once

#include "uefi/platform_tables.h"
#include "uefi/system_table.h"

struct CORE_ENTRY {
  UINT32 ClusterId;
  UINT32 CoreId;
  UINT64 ReleaseAddress;  // the core's mailbox; the loader rewrites it in place
  UINT64 Reserved[3];
};
static_assert(sizeof(CORE_ENTRY) == 40, "processor entry");
static_assert(OFFSET_OF(CORE_ENTRY, CoreId) == 4, "CoreId");
static_assert(OFFSET_OF(CORE_ENTRY, ReleaseAddress) == 8, "ReleaseAddress");

struct CORE_TABLE {
  UINT8 PlatformData[80];
  UINT64 NumberOfEntries;
  CORE_ENTRY *Entries;
};
static_assert(OFFSET_OF(CORE_TABLE, NumberOfEntries) == 80, "NumberOfEntries");
static_assert(OFFSET_OF(CORE_TABLE, Entries) == 88, "Entries");

// The processor table among the configuration tables of gST, or NULL.
CORE_TABLE *FindCoreTable();

// The number of entries of Table (0 for NULL).
UINTN CoreTableCount(const CORE_TABLE *Table);

// Entry Index of Table, or NULL when Index is out of range or the table has no entry array.
CORE_ENTRY *CoreTableEntry(CORE_TABLE *Table, UINTN Index);
