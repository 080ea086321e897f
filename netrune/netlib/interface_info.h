// Discovering the network interface behind a controller: its Simple Network handle, VLAN
// identifier, MAC address and the MAC text, and the controller that opened a protocol by
// driver. Relies on the boot services and the SNP, MNP and device-path declarations.
#pragma once

#include "uefi/protocol/simple_network.h"
#include "uefi/system_table.h"

// The handle carrying EFI_SIMPLE_NETWORK_PROTOCOL for ServiceHandle: the handle itself, or the
// one found along its device path; nullptr if there is none (or no device path). *Snp, when
// asked for, gets the protocol (nullptr when none is found).
EFI_HANDLE NetFindSnpHandle(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL);

// The VLAN identifier of the first VLAN node of ServiceHandle's device path; 0 if none.
UINT16 NetVlanIdOf(EFI_HANDLE ServiceHandle);

// The current station address and its size, from the Simple Network mode data or, without a
// Simple Network protocol, through a managed-network child made for the purpose.
EFI_STATUS NetMacAddressOf(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *MacAddress,
                           UINTN *AddressSize);

// A new pool string: the address bytes as upper-case hexadecimal pairs and, with a VLAN, a
// backslash and the VLAN identifier as four hexadecimal digits. The caller frees it.
EFI_STATUS NetMacText(EFI_HANDLE ServiceHandle, EFI_HANDLE Image, CHAR16 **MacString);

// The controller handle of the first BY_DRIVER open of Protocol on Controller; nullptr if none.
EFI_HANDLE NetControllerOf(EFI_HANDLE Controller, const EFI_GUID *Protocol);
