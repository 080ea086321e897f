// The IPv4 driver in the driver model: its binding (Supported, Start, Stop for each kind of
// child handle it opens protocols on), the per-controller service with its service binding and
// one-second tick, the image's unload, and the component-name protocols a build may install.
// Relies on the service and instance records.
#pragma once

#include "common/lib/name_table.h"
#include "netrune/ip4/ip4_records.h"
#include "uefi/protocol/component_name.h"
#include "uefi/protocol/driver_binding.h"

#define IP4_DRIVER_BINDING_VERSION 0x0000000Au

// The tick's period in 100 ns units: one second.
#define IP4_TICK_PERIOD 10000000u

// ImageHandle and DriverBindingHandle are filled by the entry.
extern EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding;

EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This,
                                            EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This,
                                        EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This,
                                       EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                                       EFI_HANDLE *ChildHandleBuffer);

// Builds the service of ControllerHandle, every open made with DriverBindingHandle as agent.
// On failure everything built is released and *Service is left alone.
EFI_STATUS Ip4ServiceCreate(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverBindingHandle,
                            IP4_SERVICE_BLOCK **Service);

// Releases what the service holds (the record itself stays the caller's to free); fails only
// when the primary interface cannot be released.
EFI_STATUS Ip4ServiceRelease(IP4_SERVICE_BLOCK *IpSb);

// The primary interface and route table made anew after the ARP child of the old one went;
// the service is left without either when memory runs out.
VOID Ip4ServiceRebuildPrimary(IP4_SERVICE_BLOCK *IpSb);

EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                               EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                EFI_HANDLE ChildHandle);

// Notify function of the service's TickTimer (Context: the service).
VOID EFIAPI Ip4ServiceTick(EFI_EVENT Event, VOID *Context);

// The first Identification of a started service from the random seed.
UINT16 Ip4IdentificationFromSeed(UINT32 Seed);

// The image's Unload.
EFI_STATUS EFIAPI Ip4DriverUnload(EFI_HANDLE ImageHandle);

// Component names ("IP4 Network Service Driver"; instances named by their address).
extern EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2;

// The name of the instance last asked for, or none; freed when a service stops.
extern NAME_TABLE_ROW *gIp4ControllerNameTable;
