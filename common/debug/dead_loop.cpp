// The stop of a failed assertion, per build: on AArch64 a loop on a local that only a debugger
// changes and the brk instruction; on the host the model's DeadLoop hook (abort without one)
// and a trap.
#include "common/debug/dead_loop.h"

#if defined(NETRUNE_TARGET_BUILD)

VOID DebugDeadLoop() {
  volatile UINTN Index = 0;
  while (Index == 0) {
    __asm__ volatile("nop");
  }
}

VOID DebugBreakpoint() {
  __asm__ volatile("brk #0");
}

#else

#include "common/lib/host/host_access.h"

extern "C" [[noreturn]] void abort(void);

VOID DebugDeadLoop() {
  const HOST_ACCESS_OPS *Ops = HostAccessCurrent();
  if (Ops == nullptr || Ops->DeadLoop == nullptr) {
    abort();
  }
  Ops->DeadLoop(Ops->Context);
}

VOID DebugBreakpoint() {
  __builtin_trap();
}

#endif
