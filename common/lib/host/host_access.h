// Host builds only: the table through which the hardware access primitives of common/lib
// (MMIO, system registers, cache and TLB maintenance, the assertion loop, the kernel hand-off)
// reach the device and CPU models of the firmware model. On AArch64 these primitives are
// instructions and this table does not exist.
#pragma once

#include "uefi/base.h"

// Registers the CPU model answers for. Reads and writes of the SCTLR and TLB operations go to
// the exception level the code names; the model decides what CurrentEL reports.
enum CPU_REGISTER : UINT32 {
  CpuRegCurrentEl,
  CpuRegMpidrEl1,
  CpuRegSctlrEl1,
  CpuRegSctlrEl2,
  CpuRegSctlrEl3,
  CpuRegDaif,
  CpuRegCntfrqEl0,
  CpuRegCntpctEl0,
  CpuRegClidrEl1,
  CpuRegCcsidrEl1,
  CpuRegCsselrEl1,
  CpuRegCtrEl0,
  CpuRegCount
};

// Maintenance operations; Address and Length are used by the by-address forms only.
enum CPU_MAINTENANCE : UINT32 {
  CpuOpDsb,
  CpuOpIsb,
  CpuOpDmb,
  CpuOpDcCleanInvalidateSetWay,  // Address carries the set/way/level operand
  CpuOpDcInvalidateSetWay,
  CpuOpDcCleanSetWay,
  CpuOpDcCleanInvalidateRange,  // by virtual address
  CpuOpDcCleanRange,
  CpuOpDcInvalidateRange,
  CpuOpIcInvalidateAllPou,  // IC IALLU
  CpuOpTlbiVmalle1,
  CpuOpTlbiAlle2,
  CpuOpTlbiAlle3,
  CpuOpWfe,
  CpuOpSev,
  CpuOpCount
};

struct HOST_ACCESS_OPS {
  VOID *Context;
  UINT32 (*MmioRead32)(VOID *Context, UINT64 Address);
  VOID (*MmioWrite32)(VOID *Context, UINT64 Address, UINT32 Value);
  VOID (*MmioWrite8)(VOID *Context, UINT64 Address, UINT8 Value);
  UINT64 (*ReadRegister)(VOID *Context, CPU_REGISTER Register);
  VOID (*WriteRegister)(VOID *Context, CPU_REGISTER Register, UINT64 Value);
  VOID (*Maintenance)(VOID *Context, CPU_MAINTENANCE Operation, UINT64 Address, UINT64 Length);
  // The endless loop of a failed assertion. Returning lets ReportAssertion return to its caller
  // (a test that expects the assertion); the default aborts the process.
  VOID (*DeadLoop)(VOID *Context);
  // The branch to a kernel with MMU and caches off. Must not return (the caller treats a return
  // as the kernel coming back).
  VOID (*HandOff)(VOID *Context, UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3);
};

// The configuration table under which the firmware model publishes its HOST_ACCESS_OPS, so that
// an image loaded as a shared object can find it during its library set-up.
#define HOST_ACCESS_TABLE_GUID \
  EFI_GUID_INIT(0x6f1e2a4c, 0x93b7, 0x4d0e, 0xa1, 0x5c, 0x2e, 0x77, 0x80, 0x41, 0xc9, 0x3d)
inline constexpr EFI_GUID kHostAccessTableGuid = HOST_ACCESS_TABLE_GUID;

// Installs the table this image's primitives use (NULL restores the default, which aborts on
// any access). Returns the previous one.
const HOST_ACCESS_OPS *HostAccessInstall(const HOST_ACCESS_OPS *Ops);
const HOST_ACCESS_OPS *HostAccessCurrent();
