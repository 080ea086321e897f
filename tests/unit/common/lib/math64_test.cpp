// 64-bit arithmetic helpers as tables of operands and results, including the defined results
// for shift counts of 64 and more and for division by zero.
#include <gtest/gtest.h>

#include "common/lib/math64.h"

namespace {

// One table drives all three shift helpers, so a row shows what the same count does as a logical
// left, logical right and arithmetic right shift. The C++ operators leave a count of 64 or more
// undefined; these helpers must not. Both logical shifts then give 0, and the arithmetic shift
// gives 64 copies of the sign bit: 0x8000000000000123 by 64 or by 200 gives ~0, while 0x123 by 64
// gives 0.
TEST(LibMath64Test, Shifts) {
  struct CASE {
    UINT64 Operand;
    UINTN Count;
    UINT64 Left;
    UINT64 Right;
    UINT64 Arithmetic;
  };
  const CASE Cases[] = {
      {0x1, 0, 0x1, 0x1, 0x1},
      {0x1, 63, 0x8000000000000000ull, 0, 0},
      {0x8000000000000000ull, 63, 0, 1, ~0ull},
      {0x8000000000000000ull, 4, 0, 0x0800000000000000ull, 0xF800000000000000ull},
      {0xF0F0F0F0F0F0F0F0ull, 8, 0xF0F0F0F0F0F0F000ull, 0x00F0F0F0F0F0F0F0ull,
       0xFFF0F0F0F0F0F0F0ull},
      {0x7FFFFFFFFFFFFFFFull, 1, 0xFFFFFFFFFFFFFFFEull, 0x3FFFFFFFFFFFFFFFull,
       0x3FFFFFFFFFFFFFFFull},
      {0x123, 64, 0, 0, 0},
      {0x8000000000000123ull, 64, 0, 0, ~0ull},
      {0x8000000000000123ull, 200, 0, 0, ~0ull},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(LShiftU64(Case.Operand, Case.Count), Case.Left) << Case.Operand << "<<" << Case.Count;
    EXPECT_EQ(RShiftU64(Case.Operand, Case.Count), Case.Right)
        << Case.Operand << ">>" << Case.Count;
    EXPECT_EQ(ARShiftU64(Case.Operand, Case.Count), Case.Arithmetic)
        << Case.Operand << " a>> " << Case.Count;
  }
}

TEST(LibMath64Test, MultiplicationKeepsTheLow64Bits) {
  EXPECT_EQ(MultU64x32(0x100000000ull, 0x10), 0x1000000000ull);
  EXPECT_EQ(MultU64x32(0xFFFFFFFFFFFFFFFFull, 2), 0xFFFFFFFFFFFFFFFEull);
  // The multiplier has its top bit set and must still count as unsigned; sign-extended to 64 bits
  // it would act as -1.
  EXPECT_EQ(MultU64x32(12345, 0xFFFFFFFFu), 12345ull * 0xFFFFFFFFull);
  // 2^32 times 2^32 is 2^64, whose low 64 bits are all zero.
  EXPECT_EQ(MultU64x64(0x100000000ull, 0x100000000ull), 0u);
  EXPECT_EQ(MultU64x64(0x123456789ull, 0x1000ull), 0x123456789000ull);
}

TEST(LibMath64Test, Division) {
  struct CASE {
    UINT64 Dividend;
    UINT64 Divisor;
    UINT64 Quotient;
    UINT64 Remainder;
  };
  const CASE Cases[] = {
      {100, 7, 14, 2},
      {0, 5, 0, 0},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, 0x100000001ull, 0},
      {0xFFFFFFFFFFFFFFFFull, 10, 1844674407370955161ull, 5},
      {5, 9, 0, 5},
      {1234, 0, 0, 1234},  // division by zero: no trap, quotient 0
  };
  for (const CASE &Case : Cases) {
    // 99 is no row's remainder, so a helper that forgets to store one is caught.
    UINT64 Remainder = 99;
    EXPECT_EQ(DivU64x64Remainder(Case.Dividend, Case.Divisor, &Remainder), Case.Quotient)
        << Case.Dividend << "/" << Case.Divisor;
    EXPECT_EQ(Remainder, Case.Remainder) << Case.Dividend << "%" << Case.Divisor;
    // The remainder pointer is optional; passing null must not change the quotient.
    EXPECT_EQ(DivU64x64Remainder(Case.Dividend, Case.Divisor, nullptr), Case.Quotient);
    // The 32-bit helpers can only take divisors that fit, since the cast would cut a wider one
    // short. The remainder then fits as well, being smaller than the divisor, except in the zero
    // row, where it is the dividend 1234.
    if (Case.Divisor <= 0xFFFFFFFFu) {
      UINT32 Divisor = static_cast<UINT32>(Case.Divisor);
      UINT32 Remainder32 = 99;
      EXPECT_EQ(DivU64x32Remainder(Case.Dividend, Divisor, &Remainder32), Case.Quotient);
      EXPECT_EQ(Remainder32, static_cast<UINT32>(Case.Remainder));
      EXPECT_EQ(DivU64x32(Case.Dividend, Divisor), Case.Quotient);
      EXPECT_EQ(ModU64x32(Case.Dividend, Divisor), static_cast<UINT32>(Case.Remainder));
    }
  }
}

TEST(LibMath64Test, ByteSwaps) {
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
  // With 0xFF in the top byte, a swap built on signed right shifts would smear ones into the
  // result.
  EXPECT_EQ(SwapBytes32(0xFF000001u), 0x010000FFu);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(SwapBytes64(SwapBytes64(0xDEADBEEFCAFEF00Dull)), 0xDEADBEEFCAFEF00Dull);
}

TEST(LibMath64Test, BitScansAndPowersOfTwo) {
  struct CASE {
    UINT64 Operand;
    INTN HighBit;
    // The operand rounded down to a power of two, which is 1 shifted left by HighBit: 3 has high
    // bit 1 and gives 2. Zero has no set bit, so it gives -1 and 0.
    UINT64 Power;
  };
  const CASE Cases[] = {
      {0, -1, 0},
      {1, 0, 1},
      {2, 1, 2},
      {3, 1, 2},
      {0x80000000u, 31, 0x80000000u},
      {0xFFFFFFFFu, 31, 0x80000000u},
      {0x100000000ull, 32, 0x100000000ull},
      {0xFFFFFFFFFFFFFFFFull, 63, 0x8000000000000000ull},
  };
  for (const CASE &Case : Cases) {
    EXPECT_EQ(HighBitSet64(Case.Operand), Case.HighBit) << Case.Operand;
    EXPECT_EQ(GetPowerOfTwo64(Case.Operand), Case.Power) << Case.Operand;
    // Wider operands must skip the 32-bit variants: 0x100000000 would be cast to 0 and report -1
    // instead of 32.
    if (Case.Operand <= 0xFFFFFFFFu) {
      EXPECT_EQ(HighBitSet32(static_cast<UINT32>(Case.Operand)), Case.HighBit);
      EXPECT_EQ(GetPowerOfTwo32(static_cast<UINT32>(Case.Operand)),
                static_cast<UINT32>(Case.Power));
    }
  }
}

}  // namespace
