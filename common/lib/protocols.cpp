// Protocol and configuration-table lookups (see protocols.h). Relies on gBS and gST.
#include "common/lib/protocols.h"

#include "common/lib/globals.h"
#include "common/lib/memory.h"

// Looks up protocols through the boot services and vendor tables through the system table,
// reporting each result through an out pointer. Arguments are checked first, then the out pointer
// is cleared, so a caller that passed valid arguments finds NULL there after a failure.
EFI_STATUS LocateProtocolInterface(const EFI_GUID *Guid, VOID **Interface) {
  if (Guid == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(Guid, nullptr, Interface);
  if (EFI_ERROR(Status)) {
    *Interface = nullptr;
  }
  return Status;
}

EFI_STATUS HandleProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
  if (Guid == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, Guid, Interface);
  // Clears the pointer again in case the service wrote to it before failing.
  if (EFI_ERROR(Status)) {
    *Interface = nullptr;
  }
  return Status;
}

EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  if (Guid == nullptr || Table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = nullptr;
  if (gST == nullptr || gST->ConfigurationTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Scans in table order, so the first entry wins if a GUID appears twice.
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, Guid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
