// The thin wrapper over the firmware's deferred procedure call (DPC) protocol. The protocol is
// located once, when the image is loaded, into one module-wide pointer. Relies on
// uefi/protocol/dpc.h.
#pragma once

#include "uefi/protocol/dpc.h"
#include "uefi/system_table.h"

// Library set-up step of the driver image: locates the DPC protocol. Nothing in the driver
// works without it: the image's entry gives up with this status when it fails (a firmware
// without the protocol, such as U-Boot before our platform-support image ran, gets a clean
// failure instead of an assertion loop).
EFI_STATUS NetDeferredSetUp();

// Queues Procedure(Context) to run at Tpl when the queue is next dispatched; the DPC
// protocol's status (EFI_NOT_READY if the protocol was never located).
EFI_STATUS NetQueueDeferred(EFI_TPL Tpl, EFI_DPC_PROCEDURE Procedure, VOID *Context);

// Runs the queued procedures whose TPL allows; the DPC protocol's status.
EFI_STATUS NetDispatchDeferred();
