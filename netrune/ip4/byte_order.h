// Conversions between the host-order 32-bit IPv4 addresses used inside the IPv4 core and the
// network-order EFI_IPv4_ADDRESS records exchanged with applications, the MNP and ARP.
// Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

// First octet in the most significant byte.
inline UINT32 Ip4HostAddress(const EFI_IPv4_ADDRESS &Address) {
  return ((UINT32)Address.Addr[0] << 24) | ((UINT32)Address.Addr[1] << 16) |
         ((UINT32)Address.Addr[2] << 8) | (UINT32)Address.Addr[3];
}

inline EFI_IPv4_ADDRESS Ip4NetworkAddress(UINT32 Address) {
  EFI_IPv4_ADDRESS Result;
  Result.Addr[0] = (UINT8)(Address >> 24);
  Result.Addr[1] = (UINT8)(Address >> 16);
  Result.Addr[2] = (UINT8)(Address >> 8);
  Result.Addr[3] = (UINT8)Address;
  return Result;
}

// Top four bits 1110: 224.0.0.0 to 239.255.255.255.
inline BOOLEAN Ip4IsMulticast(UINT32 Address) {
  return (Address & 0xF0000000u) == 0xE0000000u;
}

#define IP4_ALL_ONES_ADDRESS 0xFFFFFFFFu
