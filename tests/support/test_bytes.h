// Host tests only: byte vectors for images and files, seeded random contents and the bytes the
// firmware model's RAM holds at an address. Relies on the std library.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "uefi/base.h"

using Bytes = std::vector<UINT8>;

inline Bytes RandomBytes(size_t Size, unsigned Seed) {
  std::mt19937 Generator(Seed);
  Bytes Out(Size);
  for (UINT8 &B : Out) {
    B = static_cast<UINT8>(Generator());
  }
  return Out;
}

// RAM is mapped at its physical addresses: an address is a host pointer.
inline Bytes RamBytes(EFI_PHYSICAL_ADDRESS Address, size_t Size) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(Address));
  return Bytes(Start, Start + Size);
}
