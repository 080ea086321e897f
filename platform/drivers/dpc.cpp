// The deferred procedure call queue: one list per TPL, queue entries from a free list that grows
// by pool batches, dispatch from the highest TPL down to the caller's, picking up procedures
// queued meanwhile. Relies on boot services (RaiseTPL/RestoreTPL, pool, protocol install).
#include "platform/drivers/dpc.h"

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/list.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"

namespace {

#define DPC_SERVICE_SIGNATURE SIGNATURE_32('D', 'P', 'C', 'S')
#define DPC_ENTRY_BATCH 16

struct DPC_ENTRY {
  LIST_ENTRY Link;
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

// One pool block of entries; the blocks are chained so that uninstall frees them all.
struct DPC_ENTRY_BLOCK {
  DPC_ENTRY_BLOCK *Next;
  DPC_ENTRY Entries[DPC_ENTRY_BATCH];
};

struct DPC_SERVICE {
  UINT32 Signature;
  EFI_DPC_PROTOCOL Protocol;
  EFI_HANDLE Handle;
  LIST_ENTRY Queues[TPL_HIGH_LEVEL + 1];  // by TPL, each in queueing order
  LIST_ENTRY FreeEntries;
  DPC_ENTRY_BLOCK *Blocks;
  UINTN EntriesAllocated;
  UINTN Queued;
};

DPC_SERVICE *mDpcService;

// Takes a batch of entries from the pool. Called at the caller's TPL: the pool may not be
// used above TPL_NOTIFY.
BOOLEAN DpcGrow(DPC_SERVICE *Service) {
  DPC_ENTRY_BLOCK *Block = (DPC_ENTRY_BLOCK *)AllocateZeroPool(sizeof(DPC_ENTRY_BLOCK));
  if (Block == nullptr) {
    return FALSE;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  Block->Next = Service->Blocks;
  Service->Blocks = Block;
  for (UINTN Index = 0; Index < DPC_ENTRY_BATCH; Index++) {
    InsertTailList(&Service->FreeEntries, &Block->Entries[Index].Link);
  }
  Service->EntriesAllocated += DPC_ENTRY_BATCH;
  gBS->RestoreTPL(OldTpl);
  return TRUE;
}

EFI_STATUS EFIAPI DpcQueue(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure,
                           VOID *DpcContext) {
  if (This == nullptr || DpcProcedure == nullptr || DpcTpl < TPL_APPLICATION ||
      DpcTpl > TPL_HIGH_LEVEL) {
    return EFI_INVALID_PARAMETER;
  }
  DPC_SERVICE *Service = CR(This, DPC_SERVICE, Protocol, DPC_SERVICE_SIGNATURE);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  if (IsListEmpty(&Service->FreeEntries)) {
    gBS->RestoreTPL(OldTpl);
    // A caller above TPL_NOTIFY cannot have the pool grow; it gets the error instead.
    if (OldTpl > TPL_NOTIFY || !DpcGrow(Service)) {
      return EFI_OUT_OF_RESOURCES;
    }
    OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  }
  DPC_ENTRY *Entry = BASE_CR(GetFirstNode(&Service->FreeEntries), DPC_ENTRY, Link);
  RemoveEntryList(&Entry->Link);
  Entry->Procedure = DpcProcedure;
  Entry->Context = DpcContext;
  InsertTailList(&Service->Queues[DpcTpl], &Entry->Link);
  Service->Queued++;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DpcDispatch(EFI_DPC_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DPC_SERVICE *Service = CR(This, DPC_SERVICE, Protocol, DPC_SERVICE_SIGNATURE);
  EFI_TPL CallerTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  UINTN Ran = 0;
  // Each round takes the first entry of the highest non-empty queue the caller's TPL allows,
  // so that a procedure queued by another one runs in this dispatch, in TPL order.
  for (;;) {
    DPC_ENTRY *Entry = nullptr;
    EFI_TPL EntryTpl = TPL_HIGH_LEVEL;
    for (;; EntryTpl--) {
      if (!IsListEmpty(&Service->Queues[EntryTpl])) {
        Entry = BASE_CR(GetFirstNode(&Service->Queues[EntryTpl]), DPC_ENTRY, Link);
        break;
      }
      if (EntryTpl == CallerTpl) {
        break;
      }
    }
    if (Entry == nullptr) {
      break;
    }
    RemoveEntryList(&Entry->Link);
    Service->Queued--;
    EFI_DPC_PROCEDURE Procedure = Entry->Procedure;
    VOID *Context = Entry->Context;
    InsertHeadList(&Service->FreeEntries, &Entry->Link);
    // Down to the procedure's own TPL; notifications pending above it run on the way.
    gBS->RestoreTPL(EntryTpl);
    Procedure(Context);
    Ran++;
    // The procedure may leave the TPL where it found it only; back to the top for the lists.
    gBS->RaiseTPL(TPL_HIGH_LEVEL);
  }
  gBS->RestoreTPL(CallerTpl);
  return Ran == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

VOID DpcFree(DPC_SERVICE *Service) {
  while (Service->Blocks != nullptr) {
    DPC_ENTRY_BLOCK *Next = Service->Blocks->Next;
    FreePool(Service->Blocks);
    Service->Blocks = Next;
  }
  FreePool(Service);
}

}  // namespace

EFI_STATUS InstallDpcProtocol(EFI_HANDLE *Handle) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mDpcService != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  DPC_SERVICE *Service = (DPC_SERVICE *)AllocateZeroPool(sizeof(DPC_SERVICE));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = DPC_SERVICE_SIGNATURE;
  Service->Protocol.QueueDpc = DpcQueue;
  Service->Protocol.DispatchDpc = DpcDispatch;
  for (UINTN Tpl = 0; Tpl <= TPL_HIGH_LEVEL; Tpl++) {
    InitializeListHead(&Service->Queues[Tpl]);
  }
  InitializeListHead(&Service->FreeEntries);
  // A first batch now, so that the first completions never meet an empty pool.
  if (!DpcGrow(Service)) {
    DpcFree(Service);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = gBS->InstallProtocolInterface(Handle, &kEfiDpcProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Service->Protocol);
  if (EFI_ERROR(Status)) {
    DpcFree(Service);
    return Status;
  }
  Service->Handle = *Handle;
  mDpcService = Service;
  return EFI_SUCCESS;
}

EFI_STATUS UninstallDpcProtocol() {
  DPC_SERVICE *Service = mDpcService;
  if (Service == nullptr) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Service->Handle, &kEfiDpcProtocolGuid, &Service->Protocol);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  mDpcService = nullptr;
  DpcFree(Service);
  return EFI_SUCCESS;
}

UINTN DpcEntriesAllocated() {
  return mDpcService == nullptr ? 0 : mDpcService->EntriesAllocated;
}
