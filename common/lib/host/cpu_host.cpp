// Host builds only: the CPU primitives of cpu.h as calls into the installed HOST_ACCESS_OPS
// (the firmware model's CPU). Without an installed table any use is a test set-up fault: abort.
#include "common/lib/cpu.h"
#include "common/lib/host/host_access.h"

extern "C" [[noreturn]] void abort(void);

namespace {

const HOST_ACCESS_OPS &Ops() {
  const HOST_ACCESS_OPS *Current = HostAccessCurrent();
  if (Current == nullptr) {
    abort();
  }
  return *Current;
}

UINT64 Read(CPU_REGISTER Register) {
  const HOST_ACCESS_OPS &Table = Ops();
  return Table.ReadRegister(Table.Context, Register);
}

void Write(CPU_REGISTER Register, UINT64 Value) {
  const HOST_ACCESS_OPS &Table = Ops();
  Table.WriteRegister(Table.Context, Register, Value);
}

void Maintain(CPU_MAINTENANCE Operation, UINT64 Address = 0, UINT64 Length = 0) {
  const HOST_ACCESS_OPS &Table = Ops();
  Table.Maintenance(Table.Context, Operation, Address, Length);
}

}  // namespace

UINT64 ReadCurrentEl() {
  return Read(CpuRegCurrentEl);
}
UINT64 ReadMpidr() {
  return Read(CpuRegMpidrEl1);
}
UINT64 ReadSctlrEl1() {
  return Read(CpuRegSctlrEl1);
}
UINT64 ReadSctlrEl2() {
  return Read(CpuRegSctlrEl2);
}
UINT64 ReadSctlrEl3() {
  return Read(CpuRegSctlrEl3);
}
VOID WriteSctlrEl1(UINT64 Value) {
  Write(CpuRegSctlrEl1, Value);
}
VOID WriteSctlrEl2(UINT64 Value) {
  Write(CpuRegSctlrEl2, Value);
}
VOID WriteSctlrEl3(UINT64 Value) {
  Write(CpuRegSctlrEl3, Value);
}
UINT64 ReadDaif() {
  return Read(CpuRegDaif);
}
VOID DisableInterrupts() {
  Write(CpuRegDaif, Read(CpuRegDaif) | DAIF_I | DAIF_F);
}
VOID EnableInterrupts() {
  Write(CpuRegDaif, Read(CpuRegDaif) & ~(UINT64)(DAIF_I | DAIF_F));
}
UINT64 ReadCntfrq() {
  return Read(CpuRegCntfrqEl0);
}
UINT64 ReadCntpct() {
  return Read(CpuRegCntpctEl0);
}
UINT64 ReadClidr() {
  return Read(CpuRegClidrEl1);
}
UINT64 ReadCcsidr() {
  return Read(CpuRegCcsidrEl1);
}
VOID WriteCsselr(UINT64 Value) {
  Write(CpuRegCsselrEl1, Value);
}
UINT64 ReadCtr() {
  return Read(CpuRegCtrEl0);
}
// The CPU model has no ID_AA64MMFR2_EL1 and gives CCSIDR_EL1 in its 32-bit layout, which is
// what a CCIDX field of 0 says.
UINT64 ReadIdAa64Mmfr2() {
  return 0;
}

VOID DataSynchronizationBarrier() {
  Maintain(CpuOpDsb);
}
VOID InstructionSynchronizationBarrier() {
  Maintain(CpuOpIsb);
}
VOID DataMemoryBarrier() {
  Maintain(CpuOpDmb);
}

VOID CleanInvalidateDataCacheBySetWay(UINT64 Operand) {
  Maintain(CpuOpDcCleanInvalidateSetWay, Operand);
}
VOID InvalidateDataCacheBySetWay(UINT64 Operand) {
  Maintain(CpuOpDcInvalidateSetWay, Operand);
}
VOID CleanDataCacheBySetWay(UINT64 Operand) {
  Maintain(CpuOpDcCleanSetWay, Operand);
}

VOID InvalidateInstructionCache() {
  Maintain(CpuOpIcInvalidateAllPou);
}
VOID InvalidateTlbVmalle1() {
  Maintain(CpuOpTlbiVmalle1);
}
VOID InvalidateTlbAlle2() {
  Maintain(CpuOpTlbiAlle2);
}
VOID InvalidateTlbAlle3() {
  Maintain(CpuOpTlbiAlle3);
}
VOID WaitForEvent() {
  Maintain(CpuOpWfe);
}
VOID SendEvent() {
  Maintain(CpuOpSev);
}

// The model applies a by-address operation to the whole range at once; the DSB that ends the
// target's loop is reported as well so that both builds show the same barrier.
VOID CleanInvalidateDataCacheRange(UINTN Address, UINTN Length) {
  Maintain(CpuOpDcCleanInvalidateRange, Address, Length);
  DataSynchronizationBarrier();
}

VOID CleanDataCacheRange(UINTN Address, UINTN Length) {
  Maintain(CpuOpDcCleanRange, Address, Length);
  DataSynchronizationBarrier();
}

VOID InvalidateDataCacheRange(UINTN Address, UINTN Length) {
  Maintain(CpuOpDcInvalidateRange, Address, Length);
  DataSynchronizationBarrier();
}

VOID HandOffToKernel(UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3) {
  const HOST_ACCESS_OPS &Table = Ops();
  Table.HandOff(Table.Context, Entry, X0, X1, X2, X3);
}
