// EFI_ARP_PROTOCOL of each ARP child: Configure, Add, Find, Delete, Flush, Request and Cancel
// over the cache and resolutions its service keeps. Every member checks its arguments first,
// then raises to TPL_CALLBACK. Relies on arp_cache.cpp and the service's MNP child.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/drivers/arp_records.h"

namespace {

ARP_INSTANCE *InstanceOf(EFI_ARP_PROTOCOL *This) {
  return CR(This, ARP_INSTANCE, Protocol, ARP_INSTANCE_SIGNATURE);
}

BOOLEAN SameSw(ARP_INSTANCE *Instance, const ARP_ENTRY *Entry) {
  return Entry->SwType == Instance->Config.SwAddressType &&
         Entry->SwLength == Instance->Config.SwAddressLength;
}

// A station address an ARP instance can answer for: IPv4 unicast only.
BOOLEAN StationUsable(const EFI_ARP_CONFIG_DATA *Config) {
  if (Config->SwAddressType != ETHERNET_TYPE_IPV4) {
    return TRUE;
  }
  const UINT8 *Ip = (const UINT8 *)Config->StationAddress;
  if (Config->SwAddressLength != ARP_IPV4_PROTOCOL_LENGTH) {
    return FALSE;
  }
  UINT32 Value = WireRead32(Ip);
  return Value != 0 && Value != 0xFFFFFFFFu && (Ip[0] & 0xF0) < 0xE0;
}

// Moves the waiters that Match accepts from every resolution of the instance's type onto Out,
// and drops resolutions that nobody waits for any more and that the instance owns; returns how
// many waiters and resolutions went.
UINTN DetachWaiters(ARP_INSTANCE *Instance, const VOID *TargetSw, EFI_EVENT Event, BOOLEAN AnyEvent,
                    LIST_ENTRY *Out) {
  ARP_SERVICE *Service = Instance->Service;
  UINTN Count = 0;
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, &Service->Pending) {
    ARP_PENDING *Pending = CR(Link, ARP_PENDING, Link, ARP_PENDING_SIGNATURE);
    if (Pending->SwType != Instance->Config.SwAddressType ||
        Pending->SwLength != Instance->Config.SwAddressLength ||
        (TargetSw != nullptr && CompareMem(Pending->Sw, TargetSw, Pending->SwLength) != 0)) {
      continue;
    }
    UINTN Taken = 0;
    LIST_ENTRY *WaiterLink;
    LIST_ENTRY *WaiterNext;
    LIST_FOR_EACH_SAFE(WaiterLink, WaiterNext, &Pending->Waiters) {
      ARP_WAITER *Waiter = BASE_CR(WaiterLink, ARP_WAITER, Link);
      if (Waiter->Instance == Instance && (AnyEvent || Waiter->Event == Event)) {
        RemoveEntryList(&Waiter->Link);
        InsertTailList(Out, &Waiter->Link);
        Taken++;
      }
    }
    Count += Taken;
    if (Pending->Owner != Instance) {
      continue;
    }
    if (IsListEmpty(&Pending->Waiters)) {
      // Nobody waits any more: the requests stop (a request made without an event counts as
      // cancelled only when every event is).
      if (AnyEvent || Taken != 0) {
        RemoveEntryList(&Pending->Link);
        FreePool(Pending);
        Count += Taken == 0 ? 1 : 0;
      }
    } else {
      // Someone else still waits: the requests go on in that instance's name.
      Pending->Owner = BASE_CR(GetFirstNode(&Pending->Waiters), ARP_WAITER, Link)->Instance;
    }
  }
  return Count;
}

// Zeroes the answers of the detached waiters and signals their events.
VOID SignalDetached(ARP_SERVICE *Service, LIST_ENTRY *Detached) {
  while (!IsListEmpty(Detached)) {
    ARP_WAITER *Waiter = BASE_CR(GetFirstNode(Detached), ARP_WAITER, Link);
    RemoveEntryList(&Waiter->Link);
    ZeroMem(Waiter->HwAddress, Service->SnpMode.HwAddressSize);
    EFI_EVENT Event = Waiter->Event;
    FreePool(Waiter);
    if (Event != nullptr) {
      gBS->SignalEvent(Event);
    }
  }
}

// Answers at once with Hw, signalling the event a caller gave. The deferred work that the
// signal queues is left to the caller's next dispatch: a caller typically links the record the
// event refers to only after Request returns.
EFI_STATUS AnswerNow(ARP_SERVICE *Service, const VOID *Hw, EFI_EVENT Event, VOID *TargetHw) {
  CopyMem(TargetHw, Hw, Service->SnpMode.HwAddressSize);
  if (Event != nullptr) {
    gBS->SignalEvent(Event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ConfigData != nullptr &&
      (ConfigData->SwAddressLength == 0 || ConfigData->SwAddressLength > ARP_MAX_SW_LENGTH ||
       ConfigData->StationAddress == nullptr || !StationUsable(ConfigData))) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = InstanceOf(This);
  TplGuard Guard(TPL_CALLBACK);
  if (ConfigData == nullptr) {
    if (Instance->Configured) {
      LIST_ENTRY Detached;
      InitializeListHead(&Detached);
      DetachWaiters(Instance, nullptr, nullptr, TRUE, &Detached);
      Instance->Configured = FALSE;
      ZeroMem(&Instance->Config, sizeof(Instance->Config));
      ZeroMem(Instance->Station, sizeof(Instance->Station));
      SignalDetached(Instance->Service, &Detached);
      ArpDispatchDeferred(Instance->Service);
    }
    return EFI_SUCCESS;
  }
  if (Instance->Configured && (Instance->Config.SwAddressType != ConfigData->SwAddressType ||
                               Instance->Config.SwAddressLength != ConfigData->SwAddressLength ||
                               CompareMem(Instance->Station, ConfigData->StationAddress,
                                          ConfigData->SwAddressLength) != 0)) {
    // A new address needs a fresh configuration (Configure with none first).
    return EFI_ACCESS_DENIED;
  }
  Instance->Config.SwAddressType = ConfigData->SwAddressType;
  Instance->Config.SwAddressLength = ConfigData->SwAddressLength;
  CopyMem(Instance->Station, ConfigData->StationAddress, ConfigData->SwAddressLength);
  Instance->Config.StationAddress = Instance->Station;
  Instance->Config.EntryTimeOut =
      ConfigData->EntryTimeOut != 0 ? ConfigData->EntryTimeOut : ARP_DEFAULT_ENTRY_TIMEOUT;
  Instance->Config.RetryCount =
      ConfigData->RetryCount != 0 ? ConfigData->RetryCount : ARP_DEFAULT_RETRY_COUNT;
  Instance->Config.RetryTimeOut =
      ConfigData->RetryTimeOut != 0 ? ConfigData->RetryTimeOut : ARP_DEFAULT_RETRY_TIMEOUT;
  Instance->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *TargetSwAddress,
                         VOID *TargetHwAddress, UINT32 TimeoutValue, BOOLEAN Overwrite) {
  // A normal entry pairs both addresses; a deny entry names one of them: the protocol address
  // that is refused, or the hardware address whose packets are ignored.
  if (This == nullptr || (TargetSwAddress == nullptr && TargetHwAddress == nullptr) ||
      (!DenyFlag && (TargetSwAddress == nullptr || TargetHwAddress == nullptr)) ||
      (DenyFlag && TargetSwAddress != nullptr && TargetHwAddress != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = InstanceOf(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  ARP_SERVICE *Service = Instance->Service;
  UINT16 SwType = Instance->Config.SwAddressType;
  UINT8 SwLength = Instance->Config.SwAddressLength;
  ARP_ENTRY *BySw = TargetSwAddress != nullptr
                        ? ArpFindBySw(Service, SwType, SwLength, TargetSwAddress)
                        : nullptr;
  ARP_ENTRY *ByHw = TargetHwAddress != nullptr ? ArpFindByHw(Service, TargetHwAddress) : nullptr;
  if ((BySw != nullptr || ByHw != nullptr) && !Overwrite) {
    return EFI_ACCESS_DENIED;
  }
  ARP_ENTRY *Entry = (ARP_ENTRY *)AllocateZeroPool(sizeof(ARP_ENTRY));
  if (Entry == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (BySw != nullptr) {
    RemoveEntryList(&BySw->Link);
    FreePool(BySw);
  }
  if (ByHw != nullptr && ByHw != BySw) {
    RemoveEntryList(&ByHw->Link);
    FreePool(ByHw);
  }
  Entry->Signature = ARP_ENTRY_SIGNATURE;
  Entry->SwType = SwType;
  Entry->SwLength = SwLength;
  Entry->Deny = DenyFlag;
  Entry->Static = TimeoutValue == 0;
  Entry->Lifetime = TimeoutValue;
  Entry->TimeLeft = TimeoutValue;
  if (TargetSwAddress != nullptr) {
    Entry->HasSw = TRUE;
    CopyMem(Entry->Sw, TargetSwAddress, SwLength);
  }
  if (TargetHwAddress != nullptr) {
    Entry->HasHw = TRUE;
    CopyMem(Entry->Hw, TargetHwAddress, Service->SnpMode.HwAddressSize);
  }
  InsertTailList(&Service->Cache, &Entry->Link);
  if (TargetSwAddress != nullptr) {
    ARP_PENDING *Pending = ArpFindPending(Service, SwType, SwLength, TargetSwAddress);
    if (Pending != nullptr) {
      // The answer came from the caller; a deny entry ends the resolution as a failure.
      ArpCompletePending(Service, Pending, DenyFlag ? nullptr : TargetHwAddress);
      ArpDispatchDeferred(Service);
    }
  }
  return EFI_SUCCESS;
}

// Whether Entry is one that a Find, Delete or Flush with these arguments concerns.
BOOLEAN Matches(ARP_INSTANCE *Instance, const ARP_ENTRY *Entry, BOOLEAN BySwAddress,
                const VOID *Address) {
  if (!SameSw(Instance, Entry)) {
    return FALSE;
  }
  if (Address == nullptr) {
    return TRUE;
  }
  if (BySwAddress) {
    return Entry->HasSw && CompareMem(Entry->Sw, Address, Entry->SwLength) == 0;
  }
  return Entry->HasHw &&
         CompareMem(Entry->Hw, Address, Instance->Service->SnpMode.HwAddressSize) == 0;
}

EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer,
                          UINT32 *EntryLength, UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries,
                          BOOLEAN Refresh) {
  if (This == nullptr ||
      (Entries != nullptr && (EntryLength == nullptr || EntryCount == nullptr)) ||
      (!Refresh && EntryLength == nullptr && EntryCount == nullptr && Entries == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = InstanceOf(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  ARP_SERVICE *Service = Instance->Service;
  UINT32 HwLength = Service->SnpMode.HwAddressSize;
  UINT32 SwLength = Instance->Config.SwAddressLength;
  // Each record is followed by its addresses; the stride is rounded up so that every record in
  // the buffer stays naturally aligned for the caller reading it.
  UINT32 Length = ((UINT32)sizeof(EFI_ARP_FIND_DATA) + HwLength + SwLength + 7u) & ~7u;
  UINT32 Count = 0;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->Cache) {
    Count += Matches(Instance, BASE_CR(Link, ARP_ENTRY, Link), BySwAddress, AddressBuffer) ? 1 : 0;
  }
  if (EntryLength != nullptr) {
    *EntryLength = Length;
  }
  if (EntryCount != nullptr) {
    *EntryCount = Count;
  }
  if (Entries != nullptr) {
    *Entries = nullptr;
  }
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  UINT8 *Buffer = nullptr;
  if (Entries != nullptr) {
    Buffer = (UINT8 *)AllocateZeroPool((UINTN)Count * Length);
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    *Entries = (EFI_ARP_FIND_DATA *)Buffer;
  }
  LIST_FOR_EACH(Link, &Service->Cache) {
    ARP_ENTRY *Entry = BASE_CR(Link, ARP_ENTRY, Link);
    if (!Matches(Instance, Entry, BySwAddress, AddressBuffer)) {
      continue;
    }
    if (Refresh && !Entry->Static) {
      Entry->TimeLeft = Entry->Lifetime;
    }
    if (Buffer != nullptr) {
      EFI_ARP_FIND_DATA *Data = (EFI_ARP_FIND_DATA *)Buffer;
      Data->Size = Length;
      Data->DenyFlag = Entry->Deny;
      Data->StaticFlag = Entry->Static;
      Data->HwAddressType = ARP_HW_TYPE_ETHERNET;
      Data->SwAddressType = Entry->SwType;
      Data->HwAddressLength = (UINT8)HwLength;
      Data->SwAddressLength = (UINT8)SwLength;
      // The hardware address follows the record, then the protocol address.
      CopyMem(Buffer + sizeof(EFI_ARP_FIND_DATA), Entry->Hw, HwLength);
      CopyMem(Buffer + sizeof(EFI_ARP_FIND_DATA) + HwLength, Entry->Sw, SwLength);
      Buffer += Length;
    }
  }
  return EFI_SUCCESS;
}

// Removes the matching entries (static ones too unless OnlyDynamic); how many went.
UINTN RemoveEntries(ARP_INSTANCE *Instance, BOOLEAN BySwAddress, const VOID *Address,
                    BOOLEAN OnlyDynamic) {
  UINTN Removed = 0;
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, &Instance->Service->Cache) {
    ARP_ENTRY *Entry = BASE_CR(Link, ARP_ENTRY, Link);
    if ((OnlyDynamic && Entry->Static) || !Matches(Instance, Entry, BySwAddress, Address)) {
      continue;
    }
    RemoveEntryList(&Entry->Link);
    FreePool(Entry);
    Removed++;
  }
  return Removed;
}

EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = InstanceOf(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  return RemoveEntries(Instance, BySwAddress, AddressBuffer, FALSE) == 0 ? EFI_NOT_FOUND
                                                                         : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = InstanceOf(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  return RemoveEntries(Instance, TRUE, nullptr, TRUE) == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent,
                             VOID *TargetHwAddress) {
  if (This == nullptr || TargetHwAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = InstanceOf(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  ARP_SERVICE *Service = Instance->Service;
  UINT16 SwType = Instance->Config.SwAddressType;
  UINT8 SwLength = Instance->Config.SwAddressLength;
  if (TargetSwAddress == nullptr) {
    return AnswerNow(Service, Service->SnpMode.BroadcastAddress.Addr, ResolvedEvent,
                     TargetHwAddress);
  }
  if (SwType == ETHERNET_TYPE_IPV4) {
    const UINT8 *Ip = (const UINT8 *)TargetSwAddress;
    if (Ip[0] == 0xFF && Ip[1] == 0xFF && Ip[2] == 0xFF && Ip[3] == 0xFF) {
      return AnswerNow(Service, Service->SnpMode.BroadcastAddress.Addr, ResolvedEvent,
                       TargetHwAddress);
    }
    if ((Ip[0] & 0xF0) == 0xE0) {
      EFI_IP_ADDRESS Group;
      EFI_MAC_ADDRESS Mac;
      ZeroMem(&Group, sizeof(Group));
      CopyMem(&Group, Ip, 4);
      EFI_STATUS Status = Service->Mnp->McastIpToMac(Service->Mnp, FALSE, &Group, &Mac);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      return AnswerNow(Service, Mac.Addr, ResolvedEvent, TargetHwAddress);
    }
  }
  ARP_ENTRY *Entry = ArpFindBySw(Service, SwType, SwLength, TargetSwAddress);
  if (Entry != nullptr) {
    if (Entry->Deny) {
      return EFI_ACCESS_DENIED;
    }
    if (Entry->HasHw) {
      return AnswerNow(Service, Entry->Hw, ResolvedEvent, TargetHwAddress);
    }
  }
  ARP_WAITER *Waiter = nullptr;
  if (ResolvedEvent != nullptr) {
    Waiter = (ARP_WAITER *)AllocateZeroPool(sizeof(ARP_WAITER));
    if (Waiter == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Waiter->Instance = Instance;
    Waiter->Event = ResolvedEvent;
    Waiter->HwAddress = TargetHwAddress;
  }
  ARP_PENDING *Pending = ArpFindPending(Service, SwType, SwLength, TargetSwAddress);
  if (Pending == nullptr) {
    Pending = (ARP_PENDING *)AllocateZeroPool(sizeof(ARP_PENDING));
    if (Pending == nullptr) {
      FreePool(Waiter);
      return EFI_OUT_OF_RESOURCES;
    }
    Pending->Signature = ARP_PENDING_SIGNATURE;
    Pending->Owner = Instance;
    Pending->SwType = SwType;
    Pending->SwLength = SwLength;
    CopyMem(Pending->Sw, TargetSwAddress, SwLength);
    Pending->RetriesLeft = Instance->Config.RetryCount;
    Pending->TimeLeft = Instance->Config.RetryTimeOut;
    InitializeListHead(&Pending->Waiters);
    InsertTailList(&Service->Pending, &Pending->Link);
    // A request the MNP refuses now is only one lost frame: the retries send it again.
    ArpSendRequest(Pending);
  }
  if (Waiter != nullptr) {
    InsertTailList(&Pending->Waiters, &Waiter->Link);
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress,
                            EFI_EVENT ResolvedEvent) {
  // One request is named by its address and its event together; neither names them all.
  if (This == nullptr || (TargetSwAddress == nullptr) != (ResolvedEvent == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = InstanceOf(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  LIST_ENTRY Detached;
  InitializeListHead(&Detached);
  UINTN Count =
      DetachWaiters(Instance, TargetSwAddress, ResolvedEvent, ResolvedEvent == nullptr, &Detached);
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  // The cancelled requests' events, and the deferred work they queue, run before we return.
  SignalDetached(Instance->Service, &Detached);
  ArpDispatchDeferred(Instance->Service);
  return EFI_SUCCESS;
}

}  // namespace

const EFI_ARP_PROTOCOL gArpProtocolTemplate = {ArpConfigure, ArpAdd,     ArpFind,  ArpDelete,
                                               ArpFlush,     ArpRequest, ArpCancel};

VOID ArpInstanceForget(ARP_INSTANCE *Instance) {
  if (!Instance->Configured) {
    return;
  }
  LIST_ENTRY Detached;
  InitializeListHead(&Detached);
  DetachWaiters(Instance, nullptr, nullptr, TRUE, &Detached);
  Instance->Configured = FALSE;
  SignalDetached(Instance->Service, &Detached);
}
