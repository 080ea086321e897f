// The two ways a failed assertion stops: the endless loop and the software breakpoint. They are
// the only part of the debug output that differs between the AArch64 and the host build.
#pragma once

#include "uefi/base.h"

// Loops until a debugger clears the way (AArch64) or the host model's DeadLoop returns; on the
// host without an access table installed the process aborts.
VOID DebugDeadLoop();

// Stops in the software breakpoint (brk #0 on AArch64, a trap on the host).
VOID DebugBreakpoint();
