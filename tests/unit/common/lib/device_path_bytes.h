// Test helpers: device paths written out as bytes (nodes, end nodes, joined paths) and the bytes
// of a built path, for the device-path tests of common/lib.
#pragma once

#include <initializer_list>
#include <vector>

#include "common/lib/device_path.h"

using Bytes = std::vector<UINT8>;

inline Bytes Node(UINT8 Type, UINT8 SubType, Bytes Payload) {
  UINTN Length = Payload.size() + 4;
  Bytes Result = {Type, SubType, static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)};
  Result.insert(Result.end(), Payload.begin(), Payload.end());
  return Result;
}

inline const Bytes kEnd = {0x7F, 0xFF, 4, 0};
inline const Bytes kEndInstance = {0x7F, 0x01, 4, 0};

inline Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes Result;
  for (const Bytes &Part : Parts) {
    Result.insert(Result.end(), Part.begin(), Part.end());
  }
  return Result;
}

inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &Image) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Image.data());
}

inline Bytes Image(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  return Bytes(Start, Start + Size);
}

inline const Bytes kPci = Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x1F});
inline const Bytes kMac = Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Bytes(33, 0x42));
