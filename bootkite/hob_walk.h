// Access to the PI hand-off block (HOB) list that the platform publishes as a configuration
// table: found once at start-up, then walked by HOB type. Relies on the PI HOB declarations.
#pragma once

#include "uefi/pi/hob.h"
#include "uefi/system_table.h"

// Finds the HOB list among the configuration tables of SystemTable and keeps it for the run.
// Its absence is a platform precondition (asserted); EFI_NOT_FOUND is returned then.
EFI_STATUS HobListInitialize(EFI_SYSTEM_TABLE *SystemTable);

// The HOB list found at start-up, or NULL.
const VOID *GetHobList();

// The first HOB of Type at or after HobStart; the search starts at HobStart itself, so a caller
// walking a list passes the HOB that follows its last match. NULL at the end of the list, and
// also where a HOB's length is too short to step over or no multiple of 8 (a damaged list ends
// there).
const VOID *GetNextHob(UINT16 Type, const VOID *HobStart);

// The first HOB of Type in the list found at start-up, or NULL.
const VOID *GetFirstHob(UINT16 Type);

// The HOB after Hob, whatever its type.
inline const VOID *NextHobOf(const VOID *Hob) {
  const EFI_HOB_GENERIC_HEADER *Header = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
  return static_cast<const UINT8 *>(Hob) + Header->HobLength;
}
