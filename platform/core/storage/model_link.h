// What the storage back-ends share about their tie to the firmware model: whether the model
// they were made on is still the live one (a back-end outliving it must not touch it), and the
// bytes of a device path they keep a copy of. Host code; relies on the firmware model.
#pragma once

#include <vector>

#include "platform/core/firmware_model.h"
#include "uefi/protocol/device_path.h"

inline bool StorageModelAlive(FirmwareModel *Model) {
  return FirmwareModel::Exists() && &FirmwareModel::Current() == Model;
}

// The bytes of a well-formed device path, end node included.
inline std::vector<UINT8> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(DevicePath);
  size_t Size = 0;
  for (;;) {
    size_t Length = Bytes[Size + 2] | (Bytes[Size + 3] << 8);
    bool End =
        Bytes[Size] == END_DEVICE_PATH_TYPE && Bytes[Size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    Size += Length < 4 ? 4 : Length;
    if (End) {
      break;
    }
  }
  return std::vector<UINT8>(Bytes, Bytes + Size);
}
