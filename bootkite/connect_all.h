// Connecting every controller of the system, the last resort before a short-form path is given
// up. Relies on boot services and the DXE dispatcher.
#pragma once

#include "uefi/base.h"

// Connects every handle recursively, runs the dispatcher, and repeats while the dispatcher
// dispatched something. Always EFI_SUCCESS.
EFI_STATUS ConnectAllControllers();
