// Host builds only: PrepareCpuForKernel and EnterKernel as the same order of steps as
// bootkite/arch/aarch64/cpu_handoff.S, through common/lib's CPU primitives, so the firmware
// model's CPU sees (and checks) every one; the branch ends the model's run.
#include "bootkite/cpu_handoff.h"

#include "common/debug/dead_loop.h"
#include "common/lib/cpu.h"

namespace {

VOID ClearSctlr(UINT32 El, UINT64 Bits) {
  WriteSctlr(El, ReadSctlr(El) & ~Bits);
}

}  // namespace

extern "C" VOID PrepareCpuForKernel() {
  DisableInterrupts();
  UINT32 El = CurrentExceptionLevel();
  CleanEntireDataCache();
  ClearSctlr(El, SCTLR_C);
  DataSynchronizationBarrier();
  InstructionSynchronizationBarrier();
  InvalidateEntireDataCache();
  ClearSctlr(El, SCTLR_I);
  DataSynchronizationBarrier();
  InstructionSynchronizationBarrier();
  InvalidateInstructionCache();
  DataSynchronizationBarrier();
  InstructionSynchronizationBarrier();
  ClearSctlr(El, SCTLR_M);
  InvalidateTlbForEl(El);
  DataSynchronizationBarrier();
  InstructionSynchronizationBarrier();
}

extern "C" VOID EnterKernel(UINT64 Entry, UINT64 Tree) {
  HandOffToKernel(Entry, Tree, 0, 0, 0);
  // The model's hand-off ends the run; a kernel that came back would leave the processor here.
  for (;;) {
    DebugDeadLoop();
  }
}
