// PlatformSupport's entry and its way back: what the image installs on a firmware lacking it,
// and the routine that takes all of it back (a front end that ran the entry calls it before
// the firmware goes). Relies on the platform drivers' install routines.
#pragma once

#include "uefi/base.h"

// Uninstalls the disk I/O driver, the device-path services, the ARP and MNP drivers and the
// DPC service that the entry installed, last first. The first failure is returned; what could
// not be taken back stays.
EFI_STATUS PlatformSupportUnload();
