// AArch64 system registers, barriers, cache and TLB maintenance and the kernel hand-off branch.
// On the target each primitive is an instruction (inline assembly below); on the host each one
// goes through the installed HOST_ACCESS_OPS to the CPU model (host/cpu_host.cpp). The
// whole-cache walks (cache_maintenance.cpp) are the same code on both.
#pragma once

#include "uefi/base.h"

// SCTLR_ELx bits the hand-off clears.
#define SCTLR_M BIT0        // MMU
#define SCTLR_C BIT2        // data and unified caches
#define SCTLR_I (1u << 12)  // instruction cache

// DAIF bits as they read in the register.
#define DAIF_F BIT6
#define DAIF_I BIT7

// CLIDR_EL1 fields.
#define CLIDR_LOC_SHIFT 24
#define CLIDR_CTYPE_BITS 3
// Cache types of one level in CLIDR_EL1.Ctype<n>: 0 none, 1 instruction only, 2 data only,
// 3 separate instruction and data, 4 unified.
#define CLIDR_CTYPE_DATA_ONLY 2

// ID_AA64MMFR2_EL1.CCIDX (bits 23:20): non-zero when CCSIDR_EL1 has its 64-bit layout.
#define ID_AA64MMFR2_CCIDX_SHIFT 20

// One cache level as CCSIDR_EL1 describes it.
struct CACHE_GEOMETRY {
  UINT32 LineShift;  // log2(bytes per line)
  UINT32 Ways;
  UINT32 Sets;
};

// LineSize (bits 2:0) is log2(bytes per line) - 4 in both layouts; Associativity and NumSets are
// one less than the counts, at 12:3 and 27:13 in the 32-bit layout and at 23:3 and 55:32 in the
// 64-bit one (Wide, FEAT_CCIDX).
inline CACHE_GEOMETRY DecodeCcsidr(UINT64 Ccsidr, BOOLEAN Wide) {
  CACHE_GEOMETRY Geometry;
  Geometry.LineShift = (UINT32)(Ccsidr & 7) + 4;
  if (Wide) {
    Geometry.Ways = (UINT32)((Ccsidr >> 3) & 0x1FFFFF) + 1;
    Geometry.Sets = (UINT32)((Ccsidr >> 32) & 0xFFFFFF) + 1;
  } else {
    Geometry.Ways = (UINT32)((Ccsidr >> 3) & 0x3FF) + 1;
    Geometry.Sets = (UINT32)((Ccsidr >> 13) & 0x7FFF) + 1;
  }
  return Geometry;
}

// The set/way operand of DC CSW / DC ISW / DC CISW for one line.
inline UINT64 SetWayOperand(UINT32 Level, UINT32 Set, UINT32 Way, UINT32 LineShift,
                            UINT32 WayShift) {
  UINT64 Operand = ((UINT64)Set << LineShift) | ((UINT64)Level << 1);
  if (WayShift < 32) {
    Operand |= (UINT64)Way << WayShift;
  }
  return Operand;
}

#if defined(NETRUNE_TARGET_BUILD)

#define NETRUNE_READ_SYSREG(Name)                      \
  ({                                                   \
    UINT64 Value_;                                     \
    __asm__ volatile("mrs %0, " #Name : "=r"(Value_)); \
    Value_;                                            \
  })
#define NETRUNE_WRITE_SYSREG(Name, Value) \
  __asm__ volatile("msr " #Name ", %0" : : "r"((UINT64)(Value)) : "memory")

inline UINT64 ReadCurrentEl() {
  return NETRUNE_READ_SYSREG(CurrentEL);
}
inline UINT64 ReadMpidr() {
  return NETRUNE_READ_SYSREG(mpidr_el1);
}
inline UINT64 ReadSctlrEl1() {
  return NETRUNE_READ_SYSREG(sctlr_el1);
}
inline UINT64 ReadSctlrEl2() {
  return NETRUNE_READ_SYSREG(sctlr_el2);
}
inline UINT64 ReadSctlrEl3() {
  return NETRUNE_READ_SYSREG(sctlr_el3);
}
inline VOID WriteSctlrEl1(UINT64 Value) {
  NETRUNE_WRITE_SYSREG(sctlr_el1, Value);
}
inline VOID WriteSctlrEl2(UINT64 Value) {
  NETRUNE_WRITE_SYSREG(sctlr_el2, Value);
}
inline VOID WriteSctlrEl3(UINT64 Value) {
  NETRUNE_WRITE_SYSREG(sctlr_el3, Value);
}
inline UINT64 ReadDaif() {
  return NETRUNE_READ_SYSREG(daif);
}
inline VOID DisableInterrupts() {
  __asm__ volatile("msr daifset, #3" : : : "memory");
}
inline VOID EnableInterrupts() {
  __asm__ volatile("msr daifclr, #3" : : : "memory");
}
inline UINT64 ReadCntfrq() {
  return NETRUNE_READ_SYSREG(cntfrq_el0);
}
inline UINT64 ReadCntpct() {
  __asm__ volatile("isb" : : : "memory");
  return NETRUNE_READ_SYSREG(cntpct_el0);
}
inline UINT64 ReadClidr() {
  return NETRUNE_READ_SYSREG(clidr_el1);
}
inline UINT64 ReadCcsidr() {
  return NETRUNE_READ_SYSREG(ccsidr_el1);
}
inline VOID WriteCsselr(UINT64 Value) {
  NETRUNE_WRITE_SYSREG(csselr_el1, Value);
}
inline UINT64 ReadCtr() {
  return NETRUNE_READ_SYSREG(ctr_el0);
}
inline UINT64 ReadIdAa64Mmfr2() {
  return NETRUNE_READ_SYSREG(id_aa64mmfr2_el1);
}

inline VOID DataSynchronizationBarrier() {
  __asm__ volatile("dsb sy" : : : "memory");
}
inline VOID InstructionSynchronizationBarrier() {
  __asm__ volatile("isb" : : : "memory");
}
inline VOID DataMemoryBarrier() {
  __asm__ volatile("dmb sy" : : : "memory");
}

inline VOID CleanInvalidateDataCacheBySetWay(UINT64 Operand) {
  __asm__ volatile("dc cisw, %0" : : "r"(Operand) : "memory");
}
inline VOID InvalidateDataCacheBySetWay(UINT64 Operand) {
  __asm__ volatile("dc isw, %0" : : "r"(Operand) : "memory");
}
inline VOID CleanDataCacheBySetWay(UINT64 Operand) {
  __asm__ volatile("dc csw, %0" : : "r"(Operand) : "memory");
}

inline VOID InvalidateInstructionCache() {
  __asm__ volatile("ic iallu" : : : "memory");
}
inline VOID InvalidateTlbVmalle1() {
  __asm__ volatile("tlbi vmalle1" : : : "memory");
}
inline VOID InvalidateTlbAlle2() {
  __asm__ volatile("tlbi alle2" : : : "memory");
}
inline VOID InvalidateTlbAlle3() {
  __asm__ volatile("tlbi alle3" : : : "memory");
}
inline VOID WaitForEvent() {
  __asm__ volatile("wfe" : : : "memory");
}
inline VOID SendEvent() {
  __asm__ volatile("sev" : : : "memory");
}

#undef NETRUNE_READ_SYSREG
#undef NETRUNE_WRITE_SYSREG

#else

UINT64 ReadCurrentEl();
UINT64 ReadMpidr();
UINT64 ReadSctlrEl1();
UINT64 ReadSctlrEl2();
UINT64 ReadSctlrEl3();
VOID WriteSctlrEl1(UINT64 Value);
VOID WriteSctlrEl2(UINT64 Value);
VOID WriteSctlrEl3(UINT64 Value);
UINT64 ReadDaif();
// Masks (unmasks) IRQ and FIQ: DAIF.I and DAIF.F.
VOID DisableInterrupts();
VOID EnableInterrupts();
UINT64 ReadCntfrq();
UINT64 ReadCntpct();
UINT64 ReadClidr();
UINT64 ReadCcsidr();
VOID WriteCsselr(UINT64 Value);
UINT64 ReadCtr();
UINT64 ReadIdAa64Mmfr2();

VOID DataSynchronizationBarrier();  // DSB SY
VOID InstructionSynchronizationBarrier();
VOID DataMemoryBarrier();  // DMB SY

VOID CleanInvalidateDataCacheBySetWay(UINT64 Operand);  // DC CISW
VOID InvalidateDataCacheBySetWay(UINT64 Operand);       // DC ISW
VOID CleanDataCacheBySetWay(UINT64 Operand);            // DC CSW

VOID InvalidateInstructionCache();  // IC IALLU
VOID InvalidateTlbVmalle1();
VOID InvalidateTlbAlle2();
VOID InvalidateTlbAlle3();
VOID WaitForEvent();  // WFE
VOID SendEvent();     // SEV

#endif

// The exception level the code runs at (0 to 3), from CurrentEL bits 3:2.
inline UINT32 CurrentExceptionLevel() {
  return (UINT32)((ReadCurrentEl() >> 2) & 3);
}

// SCTLR and TLB of a given exception level (1, 2 or 3; anything else is taken as 1).
UINT64 ReadSctlr(UINT32 El);
VOID WriteSctlr(UINT32 El, UINT64 Value);
VOID InvalidateTlbForEl(UINT32 El);

// Data cache maintenance by virtual address over [Address, Address + Length), to the point of
// coherency, a line at a time (line size from CTR_EL0), followed by DSB SY.
VOID CleanInvalidateDataCacheRange(UINTN Address, UINTN Length);
VOID CleanDataCacheRange(UINTN Address, UINTN Length);
VOID InvalidateDataCacheRange(UINTN Address, UINTN Length);

// Whole-cache walks by set/way: DSB SY; for each data or unified level below CLIDR_EL1.LoC,
// select it in CSSELR_EL1 (ISB), read its geometry from CCSIDR_EL1 and apply the operation to
// every line, sets in ascending order and, within a set, ways in ascending order; then DSB SY
// and ISB. Level n (0-based) is encoded as n << 1 in the operand.
VOID CleanEntireDataCache();
VOID InvalidateEntireDataCache();
VOID CleanInvalidateEntireDataCache();

// Branches to Entry with x0..x3 set and never comes back on the target. On the host it calls
// the model's HandOff; if that returns, so does this (the caller treats it as the kernel
// returning).
VOID HandOffToKernel(UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3);
