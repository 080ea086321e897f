// The managed network's receive path: frames from the card matched against every child (type,
// cast flags, groups, promiscuity), shared per frame, handed to tokens and freed on recycle;
// also the card's receive filters. Relies on the service's SNP and boot services.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/drivers/mnp_records.h"

namespace {

// MnpCastOtherStation has no enable flag of its own in a child's configuration; a frame of that
// class reaches a child through promiscuity alone.
enum MNP_CAST { MnpCastUnicast, MnpCastOtherStation, MnpCastMulticast, MnpCastBroadcast };

MNP_CAST ClassifyDestination(const EFI_SIMPLE_NETWORK_MODE *Mode, const UINT8 *Destination) {
  UINT32 Size = Mode->HwAddressSize;
  EFI_MAC_ADDRESS Broadcast;
  MnpBroadcastAddress(Mode, &Broadcast);
  // Broadcast has to be tested before the group bit: the all-ones address has that bit set too, so
  // the other order would class broadcasts as multicast and look them up in the children's group
  // lists.
  if (CompareMem(Destination, Broadcast.Addr, Size) == 0) {
    return MnpCastBroadcast;
  }
  if (EthernetIsGroupAddress(Destination)) {
    return MnpCastMulticast;
  }
  return CompareMem(Destination, Mode->CurrentAddress.Addr, Size) == 0 ? MnpCastUnicast
                                                                       : MnpCastOtherStation;
}

// Compares only the card's address size. In the frame the source address follows directly, so
// comparing a whole EFI_MAC_ADDRESS would run into it. A child with no groups gets FALSE.
BOOLEAN ChildJoined(const MNP_CHILD *Child, const UINT8 *Destination, UINT32 Size) {
  const LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Child->Groups) {
    const MNP_GROUP *Group = BASE_CR(Entry, MNP_GROUP, Link);
    if (CompareMem(Group->Address.Addr, Destination, Size) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// Whether the child takes the frame; *Promiscuous tells that only its promiscuity did.
BOOLEAN ChildAccepts(const MNP_CHILD *Child, MNP_CAST Cast, const UINT8 *Destination,
                     UINT16 ProtocolType, UINT32 AddressSize, BOOLEAN *Promiscuous) {
  const EFI_MANAGED_NETWORK_CONFIG_DATA &Config = Child->Config;
  *Promiscuous = FALSE;
  // The type filter comes before everything else, so promiscuity does not override it: a child
  // filtering on 0x0800 refuses an ARP frame (0x0806) even when promiscuous. A filter of 0 lets
  // every type through.
  if (Config.ProtocolTypeFilter != 0 && Config.ProtocolTypeFilter != ProtocolType) {
    return FALSE;
  }
  BOOLEAN Wanted = FALSE;
  switch (Cast) {
    case MnpCastBroadcast:
      Wanted = Config.EnableBroadcastReceive;
      break;
    case MnpCastMulticast:
      Wanted = Config.EnableMulticastReceive && ChildJoined(Child, Destination, AddressSize);
      break;
    case MnpCastUnicast:
      Wanted = Config.EnableUnicastReceive;
      break;
    case MnpCastOtherStation:
      break;
  }
  // Decided before promiscuity is looked at, so a promiscuous child still sees the flag FALSE on
  // frames its ordinary settings would have taken.
  if (Wanted) {
    return TRUE;
  }
  if (Config.EnablePromiscuousReceive) {
    *Promiscuous = TRUE;
    return TRUE;
  }
  return FALSE;
}

// Gives up one wrap's share. With three children on one frame the count goes 3, 2, 1, 0 and only
// the third call frees the bytes.
VOID ReleaseBuffer(MNP_RX_BUFFER *Buffer) {
  ASSERT(Buffer->RefCnt > 0);
  Buffer->RefCnt--;
  if (Buffer->RefCnt == 0) {
    FreePool(Buffer);
  }
}

// Frees a wrap that is on no list and gives up its share of the frame.
VOID FreeWrap(MNP_RX_WRAP *Wrap) {
  // The event goes first because its notify context is the wrap: once closed, it can no longer run
  // RecycleNotify on freed memory. UEFI allows an event to be closed from within its own notify
  // function, which RecycleNotify depends on.
  gBS->CloseEvent(Wrap->RxData.RecycleEvent);
  ReleaseBuffer(Wrap->Buffer);
  FreePool(Wrap);
}

// The receiver is done with the frame. Runs at TPL_NOTIFY; the lists of delivered frames are
// changed elsewhere only at that level too.
VOID EFIAPI RecycleNotify(EFI_EVENT, VOID *Context) {
  MNP_RX_WRAP *Wrap = (MNP_RX_WRAP *)Context;
  ASSERT(Wrap->Signature == MNP_RX_WRAP_SIGNATURE);
  // Unlinking needs no list head, so this works whether the wrap is in a child's Delivered or in
  // the service's Orphans. Wrap->Child must not be used here, since it is null for an orphan.
  // ReceivedCount was already lowered at delivery.
  RemoveEntryList(&Wrap->Link);
  FreeWrap(Wrap);
}

// A wrap of Buffer for Child, filled from the frame (whose type field was read already); none
// when memory runs out.
MNP_RX_WRAP *NewWrap(MNP_CHILD *Child, MNP_RX_BUFFER *Buffer, MNP_CAST Cast, BOOLEAN Promiscuous,
                     UINT16 ProtocolType) {
  // Zeroed memory matters: with timestamps off, or without runtime services, the Timestamp field
  // is handed out as zeros.
  MNP_RX_WRAP *Wrap = (MNP_RX_WRAP *)AllocateZeroPool(sizeof(MNP_RX_WRAP));
  if (Wrap == nullptr) {
    return nullptr;
  }
  Wrap->Signature = MNP_RX_WRAP_SIGNATURE;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleNotify, Wrap,
                                 &Wrap->RxData.RecycleEvent))) {
    FreePool(Wrap);
    return nullptr;
  }
  const EFI_SIMPLE_NETWORK_MODE *Mode = Child->Service->Snp->Mode;
  UINT8 *Bytes = MnpRxBytes(Buffer);
  UINT32 HeaderLength = Mode->MediaHeaderSize;
  Wrap->Child = Child;
  Wrap->Buffer = Buffer;
  // The share is counted only after the last step that can fail, so the early returns above leave
  // RefCnt equal to the number of wraps.
  Buffer->RefCnt++;
  EFI_MANAGED_NETWORK_RECEIVE_DATA &RxData = Wrap->RxData;
  if (Child->Config.EnableReceiveTimestamps && gRT != nullptr) {
    gRT->GetTime(&RxData.Timestamp, nullptr);
  }
  RxData.PacketLength = Buffer->Length;
  RxData.HeaderLength = HeaderLength;
  RxData.AddressLength = Mode->HwAddressSize;
  // Cannot wrap below zero, because DispatchFrame has refused frames shorter than the media
  // header. A 60-byte Ethernet frame gives 60 - 14 = 46 bytes of data.
  RxData.DataLength = Buffer->Length - HeaderLength;
  RxData.BroadcastFlag = Cast == MnpCastBroadcast;
  RxData.MulticastFlag = Cast == MnpCastMulticast;
  RxData.PromiscuousFlag = Promiscuous;
  RxData.ProtocolType = ProtocolType;
  // These pointers lead into the shared copy, not into memory of the child's own, so a receiver
  // that writes through them changes what the other children see. They hold until the wrap is
  // freed.
  RxData.DestinationAddress = Bytes;
  RxData.SourceAddress = Bytes + Mode->HwAddressSize;
  RxData.MediaHeader = Bytes;
  RxData.PacketData = Bytes + HeaderLength;
  UINT32 Timeout = Child->Config.ReceivedQueueTimeoutValue;
  // A timeout of 0 means no limit, not immediate expiry; the separate flag keeps MnpAgeReceived
  // from taking the zero in TimeLeftUs for an expired frame.
  Wrap->Timed = Timeout != 0;
  Wrap->TimeLeftUs = Timeout;
  return Wrap;
}

// Queues one frame on every child that accepts it. The frame is copied once; the children
// share the copy.
VOID DispatchFrame(MNP_SERVICE *Service, const UINT8 *Frame, UINT32 Length) {
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  // Start took only cards with this layout; one whose mode changed since is read no further.
  if (!MnpMediaHeaderParsable(Mode)) {
    MnpCountDrop(Service, MnpDropNotEthernet);
    return;
  }
  UINT16 ProtocolType = 0;
  // The length test also protects NewWrap, which subtracts the header size from the length without
  // checking again.
  if (Length < Mode->MediaHeaderSize ||
      !EthernetReadTypeField(Frame, Length, &ProtocolType, Mode->HwAddressSize)) {
    MnpCountDrop(Service, MnpDropTooShort);
    return;
  }
  MNP_CAST Cast = ClassifyDestination(Mode, Frame);
  MNP_RX_BUFFER *Buffer = nullptr;
  BOOLEAN Wanted = FALSE;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    MNP_CHILD *Child = CR(Entry, MNP_CHILD, Link, MNP_CHILD_SIGNATURE);
    BOOLEAN Promiscuous = FALSE;
    // A child being destroyed stays in the list, possibly still configured, while its protocol is
    // uninstalled. Its tokens have been aborted by then, so it must get no new frames.
    if (!Child->Configured || Child->Destroying ||
        !ChildAccepts(Child, Cast, Frame, ProtocolType, Mode->HwAddressSize, &Promiscuous)) {
      continue;
    }
    // Set before the queue and memory checks, so that a frame lost to those is not counted a
    // second time as one that no child takes.
    Wanted = TRUE;
    if (Child->ReceivedCount >= MNP_RX_QUEUE_LIMIT) {
      // The child does not keep up; it loses the newest frames, not the ones it waits for.
      MnpCountDrop(Service, MnpDropQueueFull);
      continue;
    }
    // The copy is made for the first child with room, so a frame nobody queues costs no
    // allocation. It is needed because the next Receive overwrites Scratch.
    if (Buffer == nullptr) {
      Buffer = (MNP_RX_BUFFER *)AllocatePool(sizeof(MNP_RX_BUFFER) + MNP_RX_ALIGN_PAD + Length);
      if (Buffer == nullptr) {
        MnpCountDrop(Service, MnpDropNoMemory);
        // Nothing has to be undone: a missing buffer means that no child before this one has
        // queued the frame.
        return;
      }
      Buffer->Signature = MNP_RX_BUFFER_SIGNATURE;
      Buffer->RefCnt = 0;
      Buffer->Length = Length;
      CopyMem(MnpRxBytes(Buffer), Frame, Length);
    }
    MNP_RX_WRAP *Wrap = NewWrap(Child, Buffer, Cast, Promiscuous, ProtocolType);
    if (Wrap == nullptr) {
      MnpCountDrop(Service, MnpDropNoMemory);
      continue;
    }
    InsertTailList(&Child->Received, &Wrap->Link);
    Child->ReceivedCount++;
  }
  if (!Wanted) {
    MnpCountDrop(Service, MnpDropNoChild);
  }
  // Reached when every NewWrap call failed. The buffer is freed directly because ReleaseBuffer
  // requires a count above zero.
  if (Buffer != nullptr && Buffer->RefCnt == 0) {
    FreePool(Buffer);
  }
}

// Indexed by the reason's value, so the strings must keep the order of MNP_DROP_REASON; a reason
// added without a string would leave a null entry.
const CHAR8 *const mDropReasonNames[MnpDropReasonCount] = {
    "not an Ethernet header", "too short",  "too long",      "card overran the buffer",
    "no child takes it",      "queue full", "out of memory", "expired in the queue",
    "flushed from the queue",
};

}  // namespace

const CHAR8 *MnpDropReasonName(UINT32 Reason) {
  return Reason < MnpDropReasonCount ? mDropReasonNames[Reason] : "unknown";
}

VOID MnpCountDrop(MNP_SERVICE *Service, MNP_DROP_REASON Reason) {
  Service->Drops.Count[Reason]++;
  DEBUG_MSG(DEBUG_LEVEL_INFO, "Mnp: frame dropped: %a\n", MnpDropReasonName(Reason));
}

UINTN MnpReceiveFrames(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  UINTN Taken = 0;
  while (Taken < MNP_POLL_FRAME_LIMIT) {
    // Receive replaces Size with the frame's length, so the full capacity has to be set again for
    // each frame.
    UINTN Size = Service->ScratchSize;
    EFI_STATUS Status =
        Snp->Receive(Snp, nullptr, &Size, Service->Scratch, nullptr, nullptr, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // Longer than the card's own maximum: read it out of the way and drop it, or it would
      // block every frame behind it.
      UINT8 *Oversize = Size > Service->ScratchSize ? (UINT8 *)AllocatePool(Size) : nullptr;
      // Also taken when the card answers "too small" without naming a larger size. Trying again
      // would not advance Taken, and the loop might never end.
      if (Oversize == nullptr) {
        break;
      }
      Status = Snp->Receive(Snp, nullptr, &Size, Oversize, nullptr, nullptr, nullptr);
      FreePool(Oversize);
      if (EFI_ERROR(Status)) {
        break;
      }
      Taken++;
      MnpCountDrop(Service, MnpDropTooLong);
      continue;
    }
    // The usual way out: the card answers EFI_NOT_READY when it has no more frames. Other errors
    // end the poll the same way, and frames already queued are still delivered below.
    if (EFI_ERROR(Status)) {
      break;
    }
    Taken++;
    // A card that claims more than the buffer holds wrote past it or miscounted; what lies
    // beyond the buffer is no part of any frame.
    if (Size > Service->ScratchSize) {
      MnpCountDrop(Service, MnpDropCardOverrun);
      continue;
    }
    // The cast loses nothing, as Size is at most ScratchSize, itself a UINT32.
    DispatchFrame(Service, Service->Scratch, (UINT32)Size);
  }
  if (Taken != 0) {
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Entry, Next, &Service->Children) {
      MnpDeliverReceived(CR(Entry, MNP_CHILD, Link, MNP_CHILD_SIGNATURE));
    }
  }
  return Taken;
}

VOID MnpDeliverReceived(MNP_CHILD *Child) {
  // Pairs the oldest token with the oldest frame until either list is empty: three frames and two
  // tokens give two completions and leave one frame queued. The lists are read afresh each round,
  // so a token queued by a notify function is served as well.
  while (!IsListEmpty(&Child->RxTokens) && !IsListEmpty(&Child->Received)) {
    MNP_TOKEN_ENTRY *Entry = BASE_CR(GetFirstNode(&Child->RxTokens), MNP_TOKEN_ENTRY, Link);
    MNP_RX_WRAP *Wrap =
        CR(GetFirstNode(&Child->Received), MNP_RX_WRAP, Link, MNP_RX_WRAP_SIGNATURE);
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Entry->Token;
    // The entry is gone before the signal, so the owner may submit the same token again from its
    // notify function without MnpReceivePending finding it.
    RemoveEntryList(&Entry->Link);
    FreePool(Entry);
    {
      // RecycleNotify changes Delivered at TPL_NOTIFY, so the move is made at that level. It must
      // be complete before the signal, because the receiver may recycle the frame at once.
      TplGuard Guard(TPL_NOTIFY);
      RemoveEntryList(&Wrap->Link);
      Child->ReceivedCount--;
      InsertTailList(&Child->Delivered, &Wrap->Link);
    }
    Token->Packet.RxData = &Wrap->RxData;
    Token->Status = EFI_SUCCESS;
    gBS->SignalEvent(Token->Event);
  }
}

UINTN MnpAbortReceives(MNP_CHILD *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token,
                       EFI_STATUS Status) {
  UINTN Found = 0;
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, &Child->RxTokens) {
    MNP_TOKEN_ENTRY *Entry = BASE_CR(Link, MNP_TOKEN_ENTRY, Link);
    // A null Token matches every entry; otherwise the walk ends at the first match. Queued frames
    // are left alone, MnpFlushReceived drops those.
    if (Token != nullptr && Entry->Token != Token) {
      continue;
    }
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Cancelled = Entry->Token;
    RemoveEntryList(&Entry->Link);
    FreePool(Entry);
    // Status and the null RxData are stored before the signal, since the owner may read the token
    // as soon as its event fires, and there is no frame for it to recycle.
    Cancelled->Status = Status;
    Cancelled->Packet.RxData = nullptr;
    gBS->SignalEvent(Cancelled->Event);
    Found++;
    if (Token != nullptr) {
      break;
    }
  }
  return Found;
}

BOOLEAN MnpReceivePending(MNP_CHILD *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Child->RxTokens) {
    const MNP_TOKEN_ENTRY *Entry = BASE_CR(Link, MNP_TOKEN_ENTRY, Link);
    // The same token, or another one that would signal the same event.
    if (Entry->Token == Token || Entry->Token->Event == Token->Event) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID MnpFlushReceived(MNP_CHILD *Child) {
  while (!IsListEmpty(&Child->Received)) {
    MNP_RX_WRAP *Wrap =
        CR(GetFirstNode(&Child->Received), MNP_RX_WRAP, Link, MNP_RX_WRAP_SIGNATURE);
    RemoveEntryList(&Wrap->Link);
    // Gives up only this child's share; other children keep the same frame. Delivered frames are
    // not touched, because their receivers still hold pointers into them.
    FreeWrap(Wrap);
    MnpCountDrop(Child->Service, MnpDropFlushed);
  }
  Child->ReceivedCount = 0;
}

VOID MnpAgeReceived(MNP_CHILD *Child, UINT32 ElapsedUs) {
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, &Child->Received) {
    MNP_RX_WRAP *Wrap = CR(Link, MNP_RX_WRAP, Link, MNP_RX_WRAP_SIGNATURE);
    if (!Wrap->Timed) {
      continue;
    }
    // The strict comparison keeps the unsigned subtraction from wrapping and drops a frame whose
    // time is exactly used up. With steps of 10000, a timeout of 25000 goes to 15000, then 5000,
    // and the frame is dropped at the third step.
    if (Wrap->TimeLeftUs > ElapsedUs) {
      Wrap->TimeLeftUs -= ElapsedUs;
      continue;
    }
    RemoveEntryList(&Wrap->Link);
    // Must follow the list, because DispatchFrame checks this count against the queue limit.
    Child->ReceivedCount--;
    FreeWrap(Wrap);
    MnpCountDrop(Child->Service, MnpDropExpired);
  }
}

VOID MnpOrphanDelivered(MNP_CHILD *Child) {
  MNP_SERVICE *Service = Child->Service;
  TplGuard Guard(TPL_NOTIFY);
  // Must run before the child is freed: the list head lies inside the child, and a later recycle
  // would write into it through the wrap's links. The recycle events stay open and work from
  // Orphans.
  while (!IsListEmpty(&Child->Delivered)) {
    MNP_RX_WRAP *Wrap =
        CR(GetFirstNode(&Child->Delivered), MNP_RX_WRAP, Link, MNP_RX_WRAP_SIGNATURE);
    RemoveEntryList(&Wrap->Link);
    Wrap->Child = nullptr;
    InsertTailList(&Service->Orphans, &Wrap->Link);
  }
}

VOID MnpFreeOrphans(MNP_SERVICE *Service) {
  TplGuard Guard(TPL_NOTIFY);
  while (!IsListEmpty(&Service->Orphans)) {
    MNP_RX_WRAP *Wrap =
        CR(GetFirstNode(&Service->Orphans), MNP_RX_WRAP, Link, MNP_RX_WRAP_SIGNATURE);
    RemoveEntryList(&Wrap->Link);
    // Closes the recycle event as well, so afterwards a receiver may neither signal it nor read
    // the frame.
    FreeWrap(Wrap);
  }
}

EFI_STATUS MnpApplyReceiveFilters(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  const EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  // Filters can be set only on an initialized card, so there is nothing to do yet and this is no
  // error.
  if (Mode->State != EfiSimpleNetworkInitialized) {
    return EFI_SUCCESS;
  }
  UINT32 Size = Mode->HwAddressSize;
  EFI_MAC_ADDRESS Filter[MAX_MCAST_FILTER_CNT];
  UINTN FilterCount = 0;
  BOOLEAN Overflow = FALSE;
  UINT32 Enable = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    const MNP_CHILD *Child = CR(Entry, MNP_CHILD, Link, MNP_CHILD_SIGNATURE);
    if (!Child->Configured) {
      continue;
    }
    const EFI_MANAGED_NETWORK_CONFIG_DATA &Config = Child->Config;
    if (Config.EnableUnicastReceive) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
    }
    if (Config.EnableBroadcastReceive) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
    }
    if (Config.EnablePromiscuousReceive) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
    }
    if (!Config.EnableMulticastReceive) {
      continue;
    }
    const LIST_ENTRY *GroupEntry;
    LIST_FOR_EACH(GroupEntry, &Child->Groups) {
      const MNP_GROUP *Group = BASE_CR(GroupEntry, MNP_GROUP, Link);
      BOOLEAN Known = FALSE;
      for (UINTN Index = 0; Index < FilterCount; Index++) {
        if (CompareMem(Filter[Index].Addr, Group->Address.Addr, Size) == 0) {
          Known = TRUE;
          break;
        }
      }
      // Tested before the limits, so a group that several children joined takes one slot and never
      // causes an overflow by itself.
      if (Known) {
        continue;
      }
      // Either limit can be reached first, the local array's or the card's. A card that reports
      // room for 0 addresses overflows at the first group.
      if (FilterCount == MAX_MCAST_FILTER_CNT || FilterCount == Mode->MaxMCastFilterCount) {
        Overflow = TRUE;
        continue;
      }
      CopyMem(&Filter[FilterCount++], &Group->Address, sizeof(EFI_MAC_ADDRESS));
    }
  }
  if (Overflow) {
    // More groups than the card can list: it takes every multicast frame and the children's
    // group lists sort them.
    Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
    FilterCount = 0;
  } else if (FilterCount != 0) {
    Enable |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  }
  // The card refuses bits outside its mask. Everything it supports but no child wants goes into
  // Disable, which clears settings left from earlier children: mask 0x1F with Enable 0x05 gives
  // Disable 0x1A.
  Enable &= Mode->ReceiveFilterMask;
  UINT32 Disable = Mode->ReceiveFilterMask & ~Enable;
  // With no addresses to list, the fourth argument is TRUE and resets the card's multicast list,
  // so groups left earlier do not linger there.
  EFI_STATUS Status = Snp->ReceiveFilters(Snp, Enable, Disable, FilterCount == 0, FilterCount,
                                          FilterCount == 0 ? nullptr : Filter);
  // A card without filters receives everything; the children's own checks sort the frames.
  if (Status == EFI_UNSUPPORTED) {
    return EFI_SUCCESS;
  }
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
