// EFI_IPSEC2_PROTOCOL: the optional IPsec service that IP drivers hand every datagram to, in
// both directions, before sending and after reassembly. Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

#define EFI_IPSEC2_PROTOCOL_GUID \
  EFI_GUID_INIT(0xa3979e64, 0xace8, 0x4ddc, 0xbc, 0x07, 0x4d, 0x66, 0xb8, 0xfd, 0x09, 0x77)
inline constexpr EFI_GUID kEfiIpsec2ProtocolGuid = EFI_IPSEC2_PROTOCOL_GUID;

enum EFI_IPSEC_TRAFFIC_DIR : UINT32 { EfiIPsecInBound, EfiIPsecOutBound };

struct EFI_IPSEC_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == 16, "EFI_IPSEC_FRAGMENT_DATA");

struct EFI_IPSEC2_PROTOCOL;

// Processes one datagram given as its header (network order), options and payload fragments.
// The header, options and fragment table may be replaced; when the table comes back changed it
// belongs to the IPsec service, which wants *RecycleSignal signalled once the caller is done
// with it. An unchanged table means the datagram bypasses IPsec.
typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESSEXT)(
    EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVer, VOID *IpHead, UINT8 *LastHead,
    VOID **OptionsBuffer, UINT32 *OptionsLength, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
    UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR TrafficDirection, EFI_EVENT *RecycleSignal);
// Processes one whole datagram whose fragment table begins with the IP header.
typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESS)(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle,
                                              UINT8 IpVer, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                              UINT32 *FragmentCount,
                                              EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                              EFI_EVENT *RecycleSignal);

struct EFI_IPSEC2_PROTOCOL {
  EFI_IPSEC_PROCESSEXT ProcessExt;
  EFI_IPSEC_PROCESS Process;
  EFI_EVENT DisabledEvent;  // signalled when IPsec is switched off
  BOOLEAN DisabledFlag;
};
