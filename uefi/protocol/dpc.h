// EFI_DPC_PROTOCOL: the firmware's deferred procedure calls. Network drivers queue work from
// TPL_NOTIFY completion handlers and run it later at a lower TPL. Relies on uefi/base.h.
#pragma once

#include "uefi/base.h"

#define EFI_DPC_PROTOCOL_GUID \
  EFI_GUID_INIT(0x480f8ae9, 0x0c46, 0x4aa9, 0xbc, 0x89, 0xdb, 0x9f, 0xba, 0x61, 0x98, 0x06)
inline constexpr EFI_GUID kEfiDpcProtocolGuid = EFI_DPC_PROTOCOL_GUID;

struct EFI_DPC_PROTOCOL;

typedef VOID(EFIAPI *EFI_DPC_PROCEDURE)(VOID *DpcContext);

// Queues DpcProcedure to run at DpcTpl; EFI_INVALID_PARAMETER for a bad TPL or no procedure,
// EFI_OUT_OF_RESOURCES when no queue entry can be had.
typedef EFI_STATUS(EFIAPI *EFI_DPC_QUEUE_DPC)(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl,
                                              EFI_DPC_PROCEDURE DpcProcedure,
                                              VOID *DpcContext OPTIONAL);
// Runs every queued procedure whose TPL is at or above the current one; EFI_NOT_FOUND when
// nothing ran.
typedef EFI_STATUS(EFIAPI *EFI_DPC_DISPATCH_DPC)(EFI_DPC_PROTOCOL *This);

struct EFI_DPC_PROTOCOL {
  EFI_DPC_QUEUE_DPC QueueDpc;
  EFI_DPC_DISPATCH_DPC DispatchDpc;
};
