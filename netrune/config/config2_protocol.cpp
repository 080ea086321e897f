// The four members of EFI_IP4_CONFIG2_PROTOCOL: SetData through the items' set handlers (with
// the watchers told and the variable written), GetData from the items or their get handlers,
// and the watcher registrations. Each checks its arguments first, then works at TPL_CALLBACK.
// Relies on config2_internal.h, the item map and the boot services.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "netrune/config/config2_internal.h"

namespace {

// The map key is the event handle itself, as Ip4Config2RegisterDataNotify stored it, so a cast is
// enough to get it back.
EFI_STATUS EFIAPI Ip4Config2SignalWatcher(NET_ITEM_MAP *, NET_ITEM_MAP_ENTRY *Watcher, VOID *) {
  gBS->SignalEvent((EFI_EVENT)Watcher->Key);
  return EFI_SUCCESS;
}

}  // namespace

// The item's status plays no part: Ip4Config2SetPolicy calls this for items it has just emptied,
// so a watcher that then reads the item gets EFI_NOT_FOUND.
VOID Ip4Config2SignalWatchers(IP4_CONFIG2_ITEM *Item) {
  NetItemMapForEach(&Item->Watchers, Ip4Config2SignalWatcher, nullptr);
}

EFI_STATUS EFIAPI Ip4Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This,
                                    EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN DataSize,
                                    VOID *Data) {
  if (This == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  IP4_CONFIG2_STATE *Instance = IP4_CONFIG2_STATE_FROM_PROTOCOL(This);
  // Held until return, so the handler, the signals and the variable write run without other
  // TPL_CALLBACK work in between.
  TplGuard Raised(TPL_CALLBACK);

  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[DataType];
  // A manual address still being applied blocks only its own item; the others can be set
  // meanwhile.
  if (Item->Status == EFI_NOT_READY) {
    return EFI_ACCESS_DENIED;
  }
  if (Item->SetHandler == nullptr) {
    return EFI_WRITE_PROTECTED;
  }
  // EFI_SUCCESS means changed and EFI_ABORTED means unchanged; setting the static policy while it
  // is in force gives EFI_ABORTED, which the caller sees as success. Other statuses go back as
  // they are, with no signal and no write.
  EFI_STATUS Status = Item->SetHandler(Instance, DataSize, Data);
  if (Status == EFI_SUCCESS) {
    Ip4Config2SignalWatchers(Item);
    // The setting is in force whether or not the store takes it.
    Ip4Config2SaveVariable(Instance);
    return EFI_SUCCESS;
  }
  if (Status == EFI_ABORTED) {
    // The same data again: the watchers hear of it, the variable stays as it is.
    Ip4Config2SignalWatchers(Item);
    return EFI_SUCCESS;
  }
  return Status;
}

EFI_STATUS EFIAPI Ip4Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This,
                                    EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN *DataSize,
                                    VOID *Data) {
  // A null Data with a size of 0 is allowed, as a query for the size needed.
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_STATE *Instance = IP4_CONFIG2_STATE_FROM_PROTOCOL(This);
  TplGuard Raised(TPL_CALLBACK);

  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[DataType];
  // An item without data ends here with its own status, and *DataSize is left untouched.
  if (EFI_ERROR(Item->Status)) {
    return Item->Status;
  }
  // The handler then does the size check and the copy itself.
  if (Item->GetHandler != nullptr) {
    return Item->GetHandler(Instance, DataSize, Data);
  }
  // Two DNS servers take 8 bytes: a caller with room for 4 gets 8 back in *DataSize and no data.
  if (*DataSize < Item->DataSize) {
    *DataSize = Item->DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = Item->DataSize;
  // With no bytes to copy, both pointers may be null.
  if (Item->DataSize != 0) {
    CopyMem(Data, Item->Data, Item->DataSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Config2RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                               EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                               EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  IP4_CONFIG2_STATE *Instance = IP4_CONFIG2_STATE_FROM_PROTOCOL(This);
  TplGuard Raised(TPL_CALLBACK);

  NET_ITEM_MAP *Watchers = &Instance->DataItem[DataType].Watchers;
  // An event can watch several items, as each has its own map, but each item only once, so one
  // removal ends the registration.
  if (NetItemMapFind(Watchers, Event) != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  if (EFI_ERROR(NetItemMapAdd(Watchers, Event, nullptr))) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Config2UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                 EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                 EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Registration answers EFI_UNSUPPORTED for such a type; here it counts as a registration not
  // found.
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_STATE *Instance = IP4_CONFIG2_STATE_FROM_PROTOCOL(This);
  TplGuard Raised(TPL_CALLBACK);

  NET_ITEM_MAP *Watchers = &Instance->DataItem[DataType].Watchers;
  NET_ITEM_MAP_ENTRY *Watcher = NetItemMapFind(Watchers, Event);
  if (Watcher == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Only the registration goes; the event is not closed here.
  NetItemMapRemove(Watchers, Watcher, nullptr);
  return EFI_SUCCESS;
}
