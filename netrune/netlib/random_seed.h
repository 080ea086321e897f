// The seed of the driver's pseudo-random values (the first IPv4 identification), from the
// wall-clock time and the monotonic count. Relies on the runtime and boot services.
#pragma once

#include "uefi/base.h"

UINT32 NetRandomSeed();
