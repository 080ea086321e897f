// Memory-mapped register access. On AArch64 these are single loads and stores of the given
// width; on the host they go through the HOST_ACCESS_OPS table to the firmware model's devices.
#pragma once

#include "uefi/base.h"

#if defined(NETRUNE_TARGET_BUILD)

inline UINT32 MmioRead32(UINTN Address) {
  UINT32 Value;
  __asm__ volatile("ldr %w0, [%1]" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}

inline UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  __asm__ volatile("str %w0, [%1]" : : "r"(Value), "r"(Address) : "memory");
  return Value;
}

inline UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  __asm__ volatile("strb %w0, [%1]" : : "r"(Value), "r"(Address) : "memory");
  return Value;
}

#else

UINT32 MmioRead32(UINTN Address);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);

#endif
