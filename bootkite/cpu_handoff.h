// The processor's last steps before the kernel: caches and MMU off at the current exception
// level, and the branch. On AArch64 both are assembly (bootkite/arch/aarch64/cpu_handoff.S);
// the host runs the same sequence against the firmware model's CPU
// (bootkite/arch/host/cpu_handoff.cpp).
#pragma once

#include "uefi/base.h"

extern "C" {

// At the exception level the code runs at (EL2 and EL3 by name, anything else as EL1), with
// IRQ and FIQ masked from the start and left masked: clean the whole data cache by set/way;
// clear SCTLR_ELx.C, DSB SY, ISB; invalidate the whole data cache by set/way; clear SCTLR_ELx.I,
// DSB SY, ISB; IC IALLU, DSB SY, ISB; clear SCTLR_ELx.M, invalidate that level's TLBs, DSB SY,
// ISB. Touches no memory on AArch64, so it runs the same whatever the cache state.
VOID PrepareCpuForKernel();

// Branches to Entry with x0 = Tree and x1, x2, x3 = 0. Never returns: should the kernel come
// back, the processor stops in an endless loop.
[[noreturn]] VOID EnterKernel(UINT64 Entry, UINT64 Tree);
}
