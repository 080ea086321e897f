// Creating and destroying children of a network service binding (MNP, ARP, DHCP4, ...) on a
// controller. Relies on the boot services' OpenProtocol and uefi/protocol/service_binding.h.
#pragma once

#include "uefi/system_table.h"

// Opens the service binding named by ServiceBindingGuid on Controller (GET_PROTOCOL, agent
// Image) and calls its CreateChild with *ChildHandle (none: a new handle). Returns the first
// failure, else CreateChild's status.
EFI_STATUS NetServiceChildCreate(EFI_HANDLE Controller, EFI_HANDLE Image,
                                 const EFI_GUID *ServiceBindingGuid, EFI_HANDLE *ChildHandle);

// The same, calling DestroyChild for ChildHandle.
EFI_STATUS NetServiceChildDestroy(EFI_HANDLE Controller, EFI_HANDLE Image,
                                  const EFI_GUID *ServiceBindingGuid, EFI_HANDLE ChildHandle);
