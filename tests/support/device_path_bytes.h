// Host tests only: device paths as byte vectors, built field by field in little-endian order
// (nodes, their fields, GUIDs, UCS-2 names) and viewed as EFI_DEVICE_PATH_PROTOCOL, for tests
// that need exact node images or deliberately broken ones. Relies on the UEFI declarations.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/protocol/device_path.h"

namespace dp_bytes {

using Bytes = std::vector<UINT8>;

inline Bytes U8(UINT64 Value) {
  return {static_cast<UINT8>(Value)};
}
inline Bytes U16(UINT64 Value) {
  return {static_cast<UINT8>(Value), static_cast<UINT8>(Value >> 8)};
}
inline Bytes U32(UINT64 Value) {
  Bytes Out;
  for (int I = 0; I < 4; I++) {
    Out.push_back(static_cast<UINT8>(Value >> (8 * I)));
  }
  return Out;
}
inline Bytes U64(UINT64 Value) {
  Bytes Out;
  for (int I = 0; I < 8; I++) {
    Out.push_back(static_cast<UINT8>(Value >> (8 * I)));
  }
  return Out;
}
inline Bytes GuidBytes(const EFI_GUID &Guid) {
  Bytes Out(sizeof(EFI_GUID));
  std::memcpy(Out.data(), &Guid, sizeof(EFI_GUID));
  return Out;
}
// The characters of Text, with a terminator when Terminated.
inline Bytes Ucs2(const std::u16string &Text, bool Terminated = true) {
  Bytes Out;
  for (char16_t C : Text) {
    Out.push_back(static_cast<UINT8>(C));
    Out.push_back(static_cast<UINT8>(C >> 8));
  }
  if (Terminated) {
    Out.push_back(0);
    Out.push_back(0);
  }
  return Out;
}

inline Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &Part : Parts) {
    Out.insert(Out.end(), Part.begin(), Part.end());
  }
  return Out;
}

// A node: type, subtype, the length of header and payload, the payload.
inline Bytes Node(UINT8 Type, UINT8 SubType, const Bytes &Payload) {
  return Cat({{Type, SubType}, U16(Payload.size() + 4), Payload});
}

inline const Bytes kEnd = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
inline const Bytes kEndInstance = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};

// The nodes followed by the end node.
inline Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes Out;
  for (const Bytes &N : Nodes) {
    Out.insert(Out.end(), N.begin(), N.end());
  }
  Out.insert(Out.end(), kEnd.begin(), kEnd.end());
  return Out;
}

inline Bytes FilePathNode(const std::u16string &Name) {
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Ucs2(Name));
}

inline EFI_DEVICE_PATH_PROTOCOL *AsPath(Bytes &Image) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Image.data());
}

// The bytes of a well-formed path up to and including its end node (empty for NULL).
inline Bytes PathImage(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  Bytes Out;
  if (Path == nullptr) {
    return Out;
  }
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  size_t Offset = 0;
  for (;;) {
    size_t Length = Start[Offset + 2] | (Start[Offset + 3] << 8);
    bool End = Start[Offset] == END_DEVICE_PATH_TYPE &&
               Start[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    if (Length < 4) {
      return {};
    }
    Offset += Length;
    if (End) {
      break;
    }
  }
  return Bytes(Start, Start + Offset);
}

}  // namespace dp_bytes
