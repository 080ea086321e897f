// Small wrappers over the boot services' protocol lookups and the system table's
// configuration tables, taking const GUIDs and typed out pointers. Relies on gBS and gST.
#pragma once

#include "uefi/system_table.h"

// The first instance of the protocol in the system (LocateProtocol). *Interface is NULL on
// failure. EFI_INVALID_PARAMETER for a NULL Guid or Interface.
EFI_STATUS LocateProtocolInterface(const EFI_GUID *Guid, VOID **Interface);

// The protocol on Handle (HandleProtocol). *Interface is NULL on failure.
EFI_STATUS HandleProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface);

// The configuration table published under Guid; EFI_NOT_FOUND when there is none (*Table NULL).
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *Guid, VOID **Table);

template <typename T>
EFI_STATUS LocateProtocolInterface(const EFI_GUID *Guid, T **Interface) {
  return LocateProtocolInterface(Guid, (VOID **)Interface);
}

template <typename T>
EFI_STATUS HandleProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid, T **Interface) {
  return HandleProtocolInterface(Handle, Guid, (VOID **)Interface);
}

template <typename T>
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *Guid, T **Table) {
  return EfiGetSystemConfigurationTable(Guid, (VOID **)Table);
}
