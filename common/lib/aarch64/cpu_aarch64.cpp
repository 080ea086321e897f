// Target build only: the by-address data cache loops and the branch to the kernel. The rest of
// the AArch64 primitives are inline assembly in cpu.h.
#include "common/lib/cpu.h"

namespace {

// Smallest data cache line of the system, from CTR_EL0.DminLine (log2 of words).
UINTN DataCacheLineSize() {
  return (UINTN)4 << ((ReadCtr() >> 16) & 0xF);
}

}  // namespace

// Runs Instruction on every line that [Address, Address + Length) touches; a range that would
// run past the top of the address space stops there. Counting lines instead of comparing
// addresses keeps the loop finite at the top of memory.
#define NETRUNE_DC_RANGE(Instruction)                                                 \
  do {                                                                                \
    if (Length == 0) {                                                                \
      break;                                                                          \
    }                                                                                 \
    UINTN Line = DataCacheLineSize();                                                 \
    UINTN Last = Length - 1 > ~(UINTN)0 - Address ? ~(UINTN)0 : Address + Length - 1; \
    UINTN Cursor = Address & ~(Line - 1);                                             \
    for (UINTN Lines = (Last - Cursor) / Line + 1; Lines > 0; Lines--) {              \
      __asm__ volatile(Instruction ", %0" : : "r"(Cursor) : "memory");                \
      Cursor += Line;                                                                 \
    }                                                                                 \
  } while (0)

VOID CleanInvalidateDataCacheRange(UINTN Address, UINTN Length) {
  NETRUNE_DC_RANGE("dc civac");
  DataSynchronizationBarrier();
}

VOID CleanDataCacheRange(UINTN Address, UINTN Length) {
  NETRUNE_DC_RANGE("dc cvac");
  DataSynchronizationBarrier();
}

VOID InvalidateDataCacheRange(UINTN Address, UINTN Length) {
  NETRUNE_DC_RANGE("dc ivac");
  DataSynchronizationBarrier();
}

// Entry in x0 and the kernel's x0..x3 in x1..x4: shift them down and branch. Nothing here
// touches memory, so it runs the same with the MMU and caches off.
__attribute__((naked)) VOID HandOffToKernel(UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2,
                                            UINT64 X3) {
  __asm__ volatile(
      "mov x16, x0\n"
      "mov x0, x1\n"
      "mov x1, x2\n"
      "mov x2, x3\n"
      "mov x3, x4\n"
      "br x16\n");
}
