// EFI_SERVICE_BINDING_PROTOCOL: the generic create/destroy-child interface that every network
// service binding (MNP, ARP, IP4, UDP4, DHCP4, MTFTP4) publishes under its own GUID.
// Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

struct EFI_SERVICE_BINDING_PROTOCOL;

// *ChildHandle of none makes a new handle; otherwise the child protocol goes on that handle.
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_CREATE_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                             EFI_HANDLE *ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_SERVICE_BINDING_DESTROY_CHILD)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                              EFI_HANDLE ChildHandle);

struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
