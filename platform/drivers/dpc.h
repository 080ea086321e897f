// The platform's deferred procedure call service (EFI_DPC_PROTOCOL): procedures queued at a TPL
// from completion handlers, run once each, at their TPL, when the queue is dispatched.
// Relies on boot services (TPL, pool, protocol installation) only.
#pragma once

#include "uefi/protocol/dpc.h"

// Builds the service and installs EFI_DPC_PROTOCOL on *Handle (a new handle when *Handle is
// nullptr). EFI_ALREADY_STARTED when this image already installed it; EFI_OUT_OF_RESOURCES or
// the installation's status otherwise (nothing stays allocated on failure).
EFI_STATUS InstallDpcProtocol(EFI_HANDLE *Handle);

// Uninstalls the service and frees its queue entries; procedures still queued never run.
// EFI_NOT_STARTED when it is not installed.
EFI_STATUS UninstallDpcProtocol();

// Entries the queue has taken from the pool so far (the queue grows in batches and keeps them
// until uninstalled).
UINTN DpcEntriesAllocated();
