// Reading and writing the big-endian (network order) fields of wire formats at any address, as
// bytes, so that a field is never read through a misaligned pointer and never past the bytes a
// caller has checked. Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

inline UINT16 WireRead16(const UINT8 *Bytes) {
  return (UINT16)(((UINT16)Bytes[0] << 8) | Bytes[1]);
}

inline UINT32 WireRead32(const UINT8 *Bytes) {
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) |
         (UINT32)Bytes[3];
}

// Swaps a 16-bit or 32-bit value between host and network order on a little-endian processor
// (both of ours are).
inline UINT16 WireSwap16(UINT16 Value) {
  return (UINT16)((Value << 8) | (Value >> 8));
}

inline UINT32 WireSwap32(UINT32 Value) {
  return (Value << 24) | ((Value << 8) & 0x00FF0000u) | ((Value >> 8) & 0x0000FF00u) |
         (Value >> 24);
}

// The writes move the swapped value as bytes (a fixed-size move, never a store through a cast):
// the compiler makes it one store where the processor allows any alignment, byte stores where
// it does not, which the byte-by-byte form does not always get.
inline VOID WireWrite16(UINT8 *Bytes, UINT16 Value) {
  UINT16 Network = WireSwap16(Value);
  __builtin_memcpy(Bytes, &Network, sizeof(Network));
}

inline VOID WireWrite32(UINT8 *Bytes, UINT32 Value) {
  UINT32 Network = WireSwap32(Value);
  __builtin_memcpy(Bytes, &Network, sizeof(Network));
}
