// The timing report printed just before the kernel is entered: how long the firmware phases
// PEI, DXE and BDS took, from the platform's performance records, straight to the UART.
#pragma once

#include "uefi/base.h"

// Sends one line per phase record and the total to the UART. Runs after the boot services are
// gone: it allocates nothing and calls no boot service.
VOID ReportPhaseTimes();
