// 64-bit shifts, multiplication, division, byte swaps and bit scans, header only. Out-of-range
// shift counts and division by zero have defined results here (listed per routine) instead of
// being undefined, so that outside values can never fault. Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

// Shift counts of 64 or more give 0 (ARShiftU64: all sign bits).
inline UINT64 LShiftU64(UINT64 Operand, UINTN Count) {
  return Count >= 64 ? 0 : Operand << Count;
}

inline UINT64 RShiftU64(UINT64 Operand, UINTN Count) {
  return Count >= 64 ? 0 : Operand >> Count;
}

inline UINT64 ARShiftU64(UINT64 Operand, UINTN Count) {
  UINT64 Fill = (Operand & MAX_BIT) != 0 ? ~0ull : 0;
  if (Count >= 64) {
    return Fill;
  }
  if (Count == 0) {
    return Operand;
  }
  return (Operand >> Count) | (Fill << (64 - Count));
}

// Low 64 bits of the product.
inline UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) {
  return Multiplicand * Multiplier;
}

inline UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) {
  return Multiplicand * Multiplier;
}

// Division by zero gives a quotient of 0 and the dividend as remainder (what the AArch64
// divide instruction yields), never a trap.
inline UINT64 DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (Divisor == 0) {
    if (Remainder != nullptr) {
      *Remainder = Dividend;
    }
    return 0;
  }
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}

inline UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  UINT64 Rest = 0;
  UINT64 Quotient = DivU64x64Remainder(Dividend, Divisor, &Rest);
  if (Remainder != nullptr) {
    // With a divisor of 0 the "remainder" is the dividend; keep its low bits.
    *Remainder = (UINT32)Rest;
  }
  return Quotient;
}

inline UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor) {
  return DivU64x64Remainder(Dividend, Divisor, nullptr);
}

inline UINT32 ModU64x32(UINT64 Dividend, UINT32 Divisor) {
  UINT32 Remainder = 0;
  DivU64x32Remainder(Dividend, Divisor, &Remainder);
  return Remainder;
}

inline UINT16 SwapBytes16(UINT16 Value) {
  return (UINT16)((Value << 8) | (Value >> 8));
}

inline UINT32 SwapBytes32(UINT32 Value) {
  return ((Value & 0x000000FFu) << 24) | ((Value & 0x0000FF00u) << 8) |
         ((Value & 0x00FF0000u) >> 8) | ((Value & 0xFF000000u) >> 24);
}

inline UINT64 SwapBytes64(UINT64 Value) {
  return ((UINT64)SwapBytes32((UINT32)Value) << 32) | SwapBytes32((UINT32)(Value >> 32));
}

// Index of the highest set bit, -1 for 0.
inline INTN HighBitSet32(UINT32 Operand) {
  return Operand == 0 ? -1 : 31 - __builtin_clz(Operand);
}

inline INTN HighBitSet64(UINT64 Operand) {
  return Operand == 0 ? -1 : 63 - __builtin_clzll(Operand);
}

// The largest power of two not above Operand, 0 for 0.
inline UINT32 GetPowerOfTwo32(UINT32 Operand) {
  return Operand == 0 ? 0 : 1u << HighBitSet32(Operand);
}

inline UINT64 GetPowerOfTwo64(UINT64 Operand) {
  return Operand == 0 ? 0 : 1ull << HighBitSet64(Operand);
}
