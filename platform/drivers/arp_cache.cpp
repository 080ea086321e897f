// The ARP cache and the wire: lookups, packets built and sent through the MNP child, received
// packets merged into the cache (RFC 826) and answered, retries and ageing on the service tick.
// Relies on the MNP child of the service, boot services (events, pool) and the DPC protocol.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/drivers/arp_records.h"

namespace {

// Resolves protocol addresses to hardware addresses for the children of one service, which share
// its Cache, Pending and InFlight lists. ArpReceiveNotify passes a received packet to
// ArpProcessPacket, which may update the cache, complete a resolution and send a reply; the
// receive token is then posted again. ArpTickNotify ages the cache and repeats requests. A
// resolution that is answered or runs out of retries ends in ArpCompletePending, which signals its
// waiters. A sent packet stays on InFlight until its event's notification unlinks and frees it.
VOID EFIAPI ArpTxDone(EFI_EVENT Event, VOID *Context) {
  ARP_TX *Tx = (ARP_TX *)Context;
  // The MNP worked from the packet, token and addresses inside Tx, so the memory can go only now
  // that the transmission has ended.
  RemoveEntryList(&Tx->Link);
  gBS->CloseEvent(Event);
  FreePool(Tx);
}

// The configured instance whose station address is Sw, or none.
ARP_INSTANCE *InstanceWithAddress(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength,
                                  const UINT8 *Sw) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->Children) {
    ARP_INSTANCE *Instance = BASE_CR(Link, ARP_INSTANCE, Link);
    // Type and length are compared first, so the bytes are compared only for stations of the same
    // protocol and length.
    if (Instance->Configured && Instance->Config.SwAddressType == SwType &&
        Instance->Config.SwAddressLength == SwLength &&
        CompareMem(Instance->Station, Sw, SwLength) == 0) {
      return Instance;
    }
  }
  return nullptr;
}

// Ignores the station addresses: a packet meant for another host still passes if some child speaks
// its protocol, and may refresh an entry already in the cache.
BOOLEAN AnyInstanceOfType(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->Children) {
    ARP_INSTANCE *Instance = BASE_CR(Link, ARP_INSTANCE, Link);
    if (Instance->Configured && Instance->Config.SwAddressType == SwType &&
        Instance->Config.SwAddressLength == SwLength) {
      return TRUE;
    }
  }
  return FALSE;
}

// Stores a learnt address in the cache (a new dynamic entry, or the update of one that is not
// static); the time-out is that of the instance the packet concerns.
VOID Learn(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength, const UINT8 *Sw, const UINT8 *Hw,
           UINT64 Lifetime, BOOLEAN Create) {
  ARP_ENTRY *Entry = ArpFindBySw(Service, SwType, SwLength, Sw);
  if (Entry != nullptr) {
    // Entries set as static or denied are not to be changed by what arrives on the wire.
    if (Entry->Static || Entry->Deny) {
      return;
    }
    CopyMem(Entry->Hw, Hw, Service->SnpMode.HwAddressSize);
    Entry->HasHw = TRUE;
    // The entry starts again with the lifetime it was created with; the Lifetime argument counts
    // only for a new entry.
    Entry->TimeLeft = Entry->Lifetime;
    return;
  }
  // An overheard packet that neither targets us nor answers a resolution may refresh an entry but
  // not add one.
  if (!Create) {
    return;
  }
  Entry = (ARP_ENTRY *)AllocateZeroPool(sizeof(ARP_ENTRY));
  if (Entry == nullptr) {
    // The answer still reaches the waiters; it is only not remembered.
    ArpCountDrop(Service, ArpDropNoMemory);
    return;
  }
  Entry->Signature = ARP_ENTRY_SIGNATURE;
  Entry->SwType = SwType;
  Entry->SwLength = SwLength;
  Entry->HasSw = TRUE;
  Entry->HasHw = TRUE;
  Entry->Lifetime = Lifetime;
  Entry->TimeLeft = Lifetime;
  CopyMem(Entry->Sw, Sw, SwLength);
  CopyMem(Entry->Hw, Hw, Service->SnpMode.HwAddressSize);
  InsertTailList(&Service->Cache, &Entry->Link);
}

// Indexed by ARP_DROP_REASON, so the order must follow the enumeration. A reason added there
// without a name here would leave a null pointer at the end of the table.
const CHAR8 *const mDropReasonNames[ArpDropReasonCount] = {
    "not ARP",
    "too short",
    "not the card's hardware",
    "bad address length",
    "unknown operation",
    "no child speaks its protocol",
    "our own packet",
    "group sender",
    "sender denied",
    "out of memory",
    "reply not sent",
};

}  // namespace

const CHAR8 *ArpDropReasonName(UINT32 Reason) {
  return Reason < ArpDropReasonCount ? mDropReasonNames[Reason] : "unknown";
}

// Reason indexes the counters without a check and must be below ArpDropReasonCount, the value
// ArpProcessPacket uses for "no reason".
VOID ArpCountDrop(ARP_SERVICE *Service, ARP_DROP_REASON Reason) {
  Service->Drops.Count[Reason]++;
  DEBUG_MSG(DEBUG_LEVEL_INFO, "Arp: packet dropped: %a\n", ArpDropReasonName(Reason));
}

// Also returns denied entries and entries without a hardware address; the caller has to look at
// the flags.
ARP_ENTRY *ArpFindBySw(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength, const VOID *Sw) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->Cache) {
    ARP_ENTRY *Entry = CR(Link, ARP_ENTRY, Link, ARP_ENTRY_SIGNATURE);
    if (Entry->HasSw && Entry->SwType == SwType && Entry->SwLength == SwLength &&
        CompareMem(Entry->Sw, Sw, SwLength) == 0) {
      return Entry;
    }
  }
  return nullptr;
}

ARP_ENTRY *ArpFindByHw(ARP_SERVICE *Service, const VOID *Hw) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->Cache) {
    ARP_ENTRY *Entry = CR(Link, ARP_ENTRY, Link, ARP_ENTRY_SIGNATURE);
    if (Entry->HasHw && CompareMem(Entry->Hw, Hw, Service->SnpMode.HwAddressSize) == 0) {
      return Entry;
    }
  }
  return nullptr;
}

ARP_PENDING *ArpFindPending(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength, const VOID *Sw) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->Pending) {
    ARP_PENDING *Pending = CR(Link, ARP_PENDING, Link, ARP_PENDING_SIGNATURE);
    if (Pending->SwType == SwType && Pending->SwLength == SwLength &&
        CompareMem(Pending->Sw, Sw, SwLength) == 0) {
      return Pending;
    }
  }
  return nullptr;
}

// Success means that the MNP took the packet, not that it has gone out. From then on ArpTxDone
// owns Tx; on failure everything is undone here and the notification must not run.
EFI_STATUS ArpSendPacket(ARP_SERVICE *Service, UINT16 Operation, UINT16 SwType, UINT8 SwLength,
                         const VOID *SenderSw, const VOID *TargetHw, const VOID *TargetSw,
                         const EFI_MAC_ADDRESS *Destination) {
  UINT32 HwLength = Service->SnpMode.HwAddressSize;
  ARP_TX *Tx = (ARP_TX *)AllocateZeroPool(sizeof(ARP_TX));
  if (Tx == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Tx->Signature = ARP_TX_SIGNATURE;
  Tx->Service = Service;
  UINT8 *Packet = Tx->Packet;
  WireWrite16(Packet + ARP_HW_TYPE_OFFSET, ARP_HW_TYPE_ETHERNET);
  WireWrite16(Packet + ARP_PROTOCOL_TYPE_OFFSET, SwType);
  Packet[ARP_HW_LENGTH_OFFSET] = (UINT8)HwLength;
  Packet[ARP_PROTOCOL_LENGTH_OFFSET] = SwLength;
  WireWrite16(Packet + ARP_OPERATION_OFFSET, Operation);
  // The offsets follow from the two lengths. For Ethernet and IPv4 (6 and 4 bytes) the four
  // addresses start at 8, 14, 18 and 24, and the packet takes 28 bytes.
  CopyMem(Packet + ArpSenderHardwareOffset(HwLength, SwLength),
          Service->SnpMode.CurrentAddress.Addr, HwLength);
  CopyMem(Packet + ArpSenderProtocolOffset(HwLength, SwLength), SenderSw, SwLength);
  // Without a target hardware address the field keeps the zeros of AllocateZeroPool, as in a
  // request, where that address is the unknown.
  if (TargetHw != nullptr) {
    CopyMem(Packet + ArpTargetHardwareOffset(HwLength, SwLength), TargetHw, HwLength);
  }
  CopyMem(Packet + ArpTargetProtocolOffset(HwLength, SwLength), TargetSw, SwLength);

  // TxData holds pointers to the addresses, so they are copied into Tx, which lives as long as the
  // transmission; the caller's Destination may be on its stack.
  CopyMem(&Tx->Destination, Destination, sizeof(EFI_MAC_ADDRESS));
  CopyMem(&Tx->Source, &Service->SnpMode.CurrentAddress, sizeof(EFI_MAC_ADDRESS));
  Tx->TxData.DestinationAddress = &Tx->Destination;
  Tx->TxData.SourceAddress = &Tx->Source;
  Tx->TxData.ProtocolType = ETHERNET_TYPE_ARP;
  Tx->TxData.DataLength = (UINT32)ArpPacketSize(HwLength, SwLength);
  // A header length of 0 leaves it to the MNP to build the Ethernet header from the addresses and
  // the protocol type.
  Tx->TxData.HeaderLength = 0;
  Tx->TxData.FragmentCount = 1;
  Tx->TxData.FragmentTable[0].FragmentLength = Tx->TxData.DataLength;
  Tx->TxData.FragmentTable[0].FragmentBuffer = Tx->Packet;
  Tx->Token.Status = EFI_NOT_READY;
  Tx->Token.Packet.TxData = &Tx->TxData;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpTxDone, Tx, &Tx->Token.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Tx);
    return EFI_OUT_OF_RESOURCES;
  }
  // Linked before Transmit, because ArpTxDone unlinks it and may run before Transmit returns.
  InsertTailList(&Service->InFlight, &Tx->Link);
  Status = Service->Mnp->Transmit(Service->Mnp, &Tx->Token);
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Tx->Link);
    gBS->CloseEvent(Tx->Token.Event);
    FreePool(Tx);
  }
  // After a success Tx may already be freed, so nothing but Status is used here.
  return Status;
}

// Broadcasts from the owner's station address. It leaves the retry count and the time left alone;
// ArpTickNotify sets both before it calls this for a retry.
EFI_STATUS ArpSendRequest(ARP_PENDING *Pending) {
  ARP_INSTANCE *Owner = Pending->Owner;
  ARP_SERVICE *Service = Owner->Service;
  return ArpSendPacket(Service, ARP_OP_REQUEST, Pending->SwType, Pending->SwLength, Owner->Station,
                       nullptr, Pending->Sw, &Service->SnpMode.BroadcastAddress);
}

// Ends a resolution for all its waiters; a null Hw means that it failed. Pending is freed, so the
// caller must not use it afterwards.
VOID ArpCompletePending(ARP_SERVICE *Service, ARP_PENDING *Pending, const VOID *Hw) {
  UINT32 HwLength = Service->SnpMode.HwAddressSize;
  RemoveEntryList(&Pending->Link);
  // Detach the waiters first: a handler may call back into ARP (a new request for the same
  // address must start a resolution of its own).
  LIST_ENTRY Waiters;
  InitializeListHead(&Waiters);
  while (!IsListEmpty(&Pending->Waiters)) {
    LIST_ENTRY *Link = GetFirstNode(&Pending->Waiters);
    RemoveEntryList(Link);
    InsertTailList(&Waiters, Link);
  }
  FreePool(Pending);
  while (!IsListEmpty(&Waiters)) {
    ARP_WAITER *Waiter = BASE_CR(GetFirstNode(&Waiters), ARP_WAITER, Link);
    RemoveEntryList(&Waiter->Link);
    // The result is stored before the event is signalled, so that a handler finds it in place; an
    // all-zero address stands for failure.
    if (Hw != nullptr) {
      CopyMem(Waiter->HwAddress, Hw, HwLength);
    } else {
      ZeroMem(Waiter->HwAddress, HwLength);
    }
    // The event is taken out first, because the waiter is freed before the signal and a handler
    // may run at once.
    EFI_EVENT Event = Waiter->Event;
    FreePool(Waiter);
    if (Event != nullptr) {
      gBS->SignalEvent(Event);
    }
  }
}

// Runs the DPCs queued so far, so that work which event handlers deferred does not wait for a
// later dispatch. Without a DPC protocol there is nothing to do.
VOID ArpDispatchDeferred(ARP_SERVICE *Service) {
  if (Service->Dpc != nullptr) {
    Service->Dpc->DispatchDpc(Service->Dpc);
  }
}

// Each check makes the next one possible: the fixed header before its fields are read, the address
// lengths before the packet size is computed from them, and the size before the addresses are
// used.
VOID ArpProcessPacket(ARP_SERVICE *Service, const UINT8 *Packet, UINT32 Length) {
  UINT32 OurHwLength = Service->SnpMode.HwAddressSize;
  if (Length < ARP_HEADER_SIZE) {
    ArpCountDrop(Service, ArpDropTooShort);
    return;
  }
  UINT16 HwType = WireRead16(Packet + ARP_HW_TYPE_OFFSET);
  UINT16 SwType = WireRead16(Packet + ARP_PROTOCOL_TYPE_OFFSET);
  UINT8 HwLength = Packet[ARP_HW_LENGTH_OFFSET];
  UINT8 SwLength = Packet[ARP_PROTOCOL_LENGTH_OFFSET];
  UINT16 Operation = WireRead16(Packet + ARP_OPERATION_OFFSET);
  // ArpDropReasonCount is no real reason; it marks a packet that has passed so far.
  ARP_DROP_REASON Reason = ArpDropReasonCount;
  if (HwType != ARP_HW_TYPE_ETHERNET || HwLength != OurHwLength) {
    Reason = ArpDropNotEthernet;
  } else if (SwLength == 0 || SwLength > ARP_MAX_SW_LENGTH) {
    Reason = ArpDropBadLength;
  } else if (Length < ArpPacketSize(HwLength, SwLength)) {
    Reason = ArpDropTooShort;
  } else if (Operation != ARP_OP_REQUEST && Operation != ARP_OP_REPLY) {
    Reason = ArpDropBadOperation;
  }
  if (Reason != ArpDropReasonCount) {
    ArpCountDrop(Service, Reason);
    return;
  }
  const UINT8 *SenderHw = Packet + ArpSenderHardwareOffset(HwLength, SwLength);
  const UINT8 *SenderSw = Packet + ArpSenderProtocolOffset(HwLength, SwLength);
  const UINT8 *TargetSw = Packet + ArpTargetProtocolOffset(HwLength, SwLength);
  if (!AnyInstanceOfType(Service, SwType, SwLength)) {
    ArpCountDrop(Service, ArpDropNoChild);
    return;
  }
  // Our own packets coming back, and senders claiming a broadcast or multicast hardware
  // address, teach nothing.
  if (CompareMem(SenderHw, Service->SnpMode.CurrentAddress.Addr, OurHwLength) == 0) {
    ArpCountDrop(Service, ArpDropOwnPacket);
    return;
  }
  if (EthernetIsGroupAddress(SenderHw)) {
    ArpCountDrop(Service, ArpDropGroupSender);
    return;
  }
  ARP_ENTRY *Denied = ArpFindByHw(Service, SenderHw);
  if (Denied == nullptr || !Denied->Deny) {
    Denied = ArpFindBySw(Service, SwType, SwLength, SenderSw);
  }
  // Dropped before anything is learnt or answered, so a denied sender can neither refresh the
  // cache nor complete a resolution.
  if (Denied != nullptr && Denied->Deny) {
    ArpCountDrop(Service, ArpDropDenied);
    return;
  }
  // RFC 826: update an entry for the sender if there is one; create it when we are the target.
  ARP_INSTANCE *Target = InstanceWithAddress(Service, SwType, SwLength, TargetSw);
  // A waiting resolution's owner takes precedence over the target's time-out. The default has no
  // effect on the cache: with neither a target nor a resolution, Learn creates no entry and
  // ignores the value.
  UINT64 Lifetime = Target != nullptr ? Target->Config.EntryTimeOut : ARP_DEFAULT_ENTRY_TIMEOUT;
  ARP_PENDING *Pending = ArpFindPending(Service, SwType, SwLength, SenderSw);
  if (Pending != nullptr) {
    Lifetime = Pending->Owner->Config.EntryTimeOut;
  }
  // An address probe (RFC 5227) comes from a host that has no address yet: answer it, learn
  // nothing from it.
  BOOLEAN Unspecified = TRUE;
  for (UINT8 Index = 0; Index < SwLength; Index++) {
    Unspecified = Unspecified && SenderSw[Index] == 0;
  }
  if (!Unspecified) {
    Learn(Service, SwType, SwLength, SenderSw, SenderHw, Lifetime,
          Target != nullptr || Pending != nullptr);
  }
  // Comes after Learn, so that a handler which asks again for the same address can find it in the
  // cache.
  if (Pending != nullptr && !Unspecified) {
    ArpCompletePending(Service, Pending, SenderHw);
  }
  // A request for one of our stations is answered to the sender alone, with the two sides
  // exchanged, whether or not anything was learnt.
  if (Operation == ARP_OP_REQUEST && Target != nullptr) {
    EFI_MAC_ADDRESS Destination;
    // EFI_MAC_ADDRESS is larger than an Ethernet address, so the bytes after the first HwLength
    // are cleared.
    ZeroMem(&Destination, sizeof(Destination));
    CopyMem(Destination.Addr, SenderHw, HwLength);
    if (EFI_ERROR(ArpSendPacket(Service, ARP_OP_REPLY, SwType, SwLength, Target->Station, SenderHw,
                                SenderSw, &Destination))) {
      ArpCountDrop(Service, ArpDropReplyNotSent);
    }
  }
}

VOID EFIAPI ArpReceiveNotify(EFI_EVENT, VOID *Context) {
  ARP_SERVICE *Service = (ARP_SERVICE *)Context;
  // The MNP has given the token back; with the flag still set, ArpPostReceive would return without
  // posting it.
  Service->RxPosted = FALSE;
  EFI_STATUS Status = Service->RxToken.Status;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Service->RxToken.Packet.RxData;
  Service->RxToken.Packet.RxData = nullptr;
  if (!EFI_ERROR(Status) && RxData != nullptr) {
    if (RxData->ProtocolType == ETHERNET_TYPE_ARP && RxData->PacketData != nullptr) {
      ArpProcessPacket(Service, (const UINT8 *)RxData->PacketData, RxData->DataLength);
    } else {
      ArpCountDrop(Service, ArpDropNotArp);
    }
    // Gives the buffer back to the MNP, so it must follow the last use of the packet; by now the
    // addresses have been copied out of it.
    gBS->SignalEvent(RxData->RecycleEvent);
  }
  // A cancelled token (the service stopping, the child reset) is not posted again.
  if (Status != EFI_ABORTED && !Service->Stopping) {
    ArpPostReceive(Service);
  }
  ArpDispatchDeferred(Service);
}

// There is a single receive token, so one receive at most is outstanding. A call while it is
// posted changes nothing, which lets the tick call this every time.
EFI_STATUS ArpPostReceive(ARP_SERVICE *Service) {
  if (Service->RxPosted || Service->Stopping) {
    return EFI_SUCCESS;
  }
  Service->RxToken.Status = EFI_NOT_READY;
  Service->RxToken.Packet.RxData = nullptr;
  // Set before Receive, because the notification may run before the call returns; setting it
  // afterwards would mark a token as posted that has already come back.
  Service->RxPosted = TRUE;
  EFI_STATUS Status = Service->Mnp->Receive(Service->Mnp, &Service->RxToken);
  if (EFI_ERROR(Status)) {
    Service->RxPosted = FALSE;
  }
  return Status;
}

VOID EFIAPI ArpTickNotify(EFI_EVENT, VOID *Context) {
  ARP_SERVICE *Service = (ARP_SERVICE *)Context;
  // A receive the MNP refused earlier (out of memory, say) is tried again on every tick.
  ArpPostReceive(Service);
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  // The next link is fetched before the body runs, since the current entry may be freed.
  LIST_FOR_EACH_SAFE(Link, Next, &Service->Cache) {
    ARP_ENTRY *Entry = CR(Link, ARP_ENTRY, Link, ARP_ENTRY_SIGNATURE);
    if (Entry->Static) {
      continue;
    }
    // Testing before subtracting keeps the unsigned time from wrapping. An entry with two and a
    // half ticks left drops to one and a half, then to a half, and is removed on the third tick.
    if (Entry->TimeLeft <= ARP_TICK) {
      RemoveEntryList(&Entry->Link);
      FreePool(Entry);
    } else {
      Entry->TimeLeft -= ARP_TICK;
    }
  }
  // Count down first, then act on what fell due: completing a resolution runs handlers that
  // may add or remove resolutions, so each action starts a fresh search.
  LIST_FOR_EACH(Link, &Service->Pending) {
    ARP_PENDING *Pending = CR(Link, ARP_PENDING, Link, ARP_PENDING_SIGNATURE);
    if (Pending->TimeLeft > ARP_TICK) {
      Pending->TimeLeft -= ARP_TICK;
    } else {
      Pending->TimeLeft = 0;
      Pending->Due = TRUE;
    }
  }
  BOOLEAN Completed = FALSE;
  for (;;) {
    ARP_PENDING *Due = nullptr;
    LIST_FOR_EACH(Link, &Service->Pending) {
      ARP_PENDING *Pending = CR(Link, ARP_PENDING, Link, ARP_PENDING_SIGNATURE);
      if (Pending->Due) {
        Due = Pending;
        break;
      }
    }
    if (Due == nullptr) {
      break;
    }
    // Cleared before acting, or the next search would find the same resolution again and the loop
    // would not end.
    Due->Due = FALSE;
    // With RetriesLeft 2, two more requests go out, one at each expiry, and the third expiry fails
    // the resolution.
    if (Due->RetriesLeft > 0) {
      Due->RetriesLeft--;
      Due->TimeLeft = Due->Owner->Config.RetryTimeOut;
      // The result is not looked at: a request that could not be sent uses up its retry like one
      // lost on the wire.
      ArpSendRequest(Due);
      continue;
    }
    ArpCompletePending(Service, Due, nullptr);
    Completed = TRUE;
  }
  // One dispatch after the loop serves all the resolutions that failed on this tick.
  if (Completed) {
    ArpDispatchDeferred(Service);
  }
}

// Frees static and denied entries too, and leaves the list empty but usable.
VOID ArpFreeCache(ARP_SERVICE *Service) {
  while (!IsListEmpty(&Service->Cache)) {
    ARP_ENTRY *Entry = CR(GetFirstNode(&Service->Cache), ARP_ENTRY, Link, ARP_ENTRY_SIGNATURE);
    RemoveEntryList(&Entry->Link);
    FreePool(Entry);
  }
}
