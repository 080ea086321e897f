// Sending frames through the link interface: choosing the destination MAC (broadcast, multicast
// mapping, or ARP with one wait queue per next hop), handing frames to the MNP, the deferred
// completions of ARP and of the MNP, and cancellation by match. Relies on link_internal.h, the
// multicast mapping of destination_cast.h and netlib's packet, record cache and DPC wrapper.
// Completed requests of the usual size wait, with their event, in a module-wide record cache.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/link_internal.h"
#include "netrune/netlib/deferred.h"
#include "netrune/netlib/packet_record_cache.h"

static_assert(OFFSET_OF(IP4_FRAME_SEND_REQUEST, TransmitData) +
                      OFFSET_OF(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable) +
                      sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) <=
                  sizeof(IP4_FRAME_SEND_REQUEST),
              "the fragment table is the record's last member");

namespace {

VOID EFIAPI Ip4LinkFrameSent(VOID *Context);
VOID EFIAPI Ip4LinkArpResolved(VOID *Context);

// Notify functions (TPL_NOTIFY): the work itself runs as a deferred procedure.
VOID EFIAPI OnFrameSentSignal(EFI_EVENT Event, VOID *Context) {
  IP4_FRAME_SEND_REQUEST *Request = (IP4_FRAME_SEND_REQUEST *)Context;
  Ip4LinkQueueCompletion(Request->OwnerInterface, &Request->Missed, Ip4LinkFrameSent, Request);
}

VOID EFIAPI OnArpResolvedSignal(EFI_EVENT Event, VOID *Context) {
  IP4_ARP_WAIT_QUEUE *Queue = (IP4_ARP_WAIT_QUEUE *)Context;
  Ip4LinkQueueCompletion(Queue->OwnerInterface, &Queue->Missed, Ip4LinkArpResolved, Queue);
}

constexpr UINTN SendRequestSize(UINT32 Room) {
  return sizeof(IP4_FRAME_SEND_REQUEST) + (Room - 1) * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
}

VOID DestroySendRequest(VOID *Record, EFI_BOOT_SERVICES *Services) {
  NetRecordDestroyWithEvent(Record, ((IP4_FRAME_SEND_REQUEST *)Record)->CompletionToken.Event,
                            Services);
}

// Requests of IP4_SEND_REQUEST_CACHED_ROOM fragments (a frame of a header block and up to three
// ranges of data): every frame takes one and gives it back when the MNP has completed it.
NET_RECORD_CACHE mSendRequests = NET_RECORD_CACHE_INITIALIZER(
    SendRequestSize(IP4_SEND_REQUEST_CACHED_ROOM), 0, NET_RECORD_CACHE_DEPTH, DestroySendRequest);

// A new request with room for Room fragments and its event; nullptr when memory runs out.
__attribute__((noinline)) IP4_FRAME_SEND_REQUEST *NewSendRequest(UINT32 Room) {
  IP4_FRAME_SEND_REQUEST *Request = (IP4_FRAME_SEND_REQUEST *)AllocatePool(SendRequestSize(Room));
  if (Request == nullptr) {
    return nullptr;
  }
  Request->FragmentRoom = Room;
  // What every frame of the record sends the same way is set once, for its whole life: the MNP
  // only reads the transmit data.
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = &Request->TransmitData;
  TxData->DestinationAddress = &Request->DestinationMac;
  TxData->SourceAddress = &Request->SourceMac;
  TxData->ProtocolType = IP4_ETHER_PROTO;
  TxData->HeaderLength = 0;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnFrameSentSignal, Request,
                                 &Request->CompletionToken.Event))) {
    FreePool(Request);
    return nullptr;
  }
  return Request;
}

// A request with room for Room fragments and its event, from the cache or newly made; nullptr
// when memory runs out.
IP4_FRAME_SEND_REQUEST *TakeSendRequest(UINT32 Room) {
  if (Room == IP4_SEND_REQUEST_CACHED_ROOM) {
    IP4_FRAME_SEND_REQUEST *Request =
        (IP4_FRAME_SEND_REQUEST *)NetRecordCacheTake(&mSendRequests, gBS);
    if (Request != nullptr) {
      return Request;
    }
  }
  return NewSendRequest(Room);
}

IP4_FRAME_SEND_REQUEST *CreateSendRequest(IP4_LINK_INTERFACE *Interface,
                                          IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet,
                                          IP4_LINK_DONE_CALLBACK DoneCallback, VOID *Context) {
  UINT32 Room = Packet->BlockOpNum;
  if (Room > 0xFFFF) {
    return nullptr;  // more pieces than an MNP fragment count can carry
  }
  if (Room < IP4_SEND_REQUEST_CACHED_ROOM) {
    Room = IP4_SEND_REQUEST_CACHED_ROOM;
  }
  IP4_FRAME_SEND_REQUEST *Request = TakeSendRequest(Room);
  if (Request == nullptr) {
    return nullptr;
  }
  // Every field but the event and the transmit data's fixed ones (NewSendRequest) is set here:
  // a cached record holds whatever its last frame left.
  Request->Signature = IP4_FRAME_SEND_SIGNATURE;
  InitializeListHead(&Request->RequestLink);
  Request->OwnerInterface = Interface;
  Request->Instance = Instance;
  Request->DoneCallback = DoneCallback;
  Request->Packet = Packet;
  Request->CallbackContext = Context;
  __builtin_memset(&Request->DestinationMac, 0, sizeof(EFI_MAC_ADDRESS));
  __builtin_memcpy(&Request->SourceMac, &Interface->MacAddress, sizeof(EFI_MAC_ADDRESS));
  __builtin_memset(&Request->Missed, 0, sizeof(Request->Missed));

  // The packet's ranges go into the table as they are: the room holds one entry per range, so
  // the listing cannot run short and needs none of the checks of a listing into any array.
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = &Request->TransmitData;
  TxData->DataLength = Packet->TotalSize;
  UINT32 Count = 0;
  for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
    const NET_PACKET_RANGE *Range = &Packet->BlockOp[I];
    if (Range->Size != 0) {
      TxData->FragmentTable[Count].FragmentLength = Range->Size;
      TxData->FragmentTable[Count].FragmentBuffer = Range->Head;
      Count++;
    }
  }
  TxData->FragmentCount = (UINT16)Count;

  Request->CompletionToken.Status = EFI_NOT_READY;
  Request->CompletionToken.Packet.TxData = TxData;
  return Request;
}

// Calls the request's callback with IoStatus and frees it (it must be off every list).
VOID CompleteSendRequest(IP4_FRAME_SEND_REQUEST *Request, EFI_STATUS IoStatus) {
  IP4_LINK_DONE_CALLBACK Callback = Request->DoneCallback;
  IP4_PROTOCOL_INSTANCE *Instance = Request->Instance;
  NET_PACKET *Packet = Request->Packet;
  VOID *Context = Request->CallbackContext;
  Ip4LinkFreeSendRequest(Request);
  Callback(Instance, Packet, IoStatus, 0, Context);
}

// Puts the request on SentFrames and hands it to the MNP; on an error it is taken off again
// (and neither freed nor completed).
EFI_STATUS SubmitToMnp(IP4_LINK_INTERFACE *Interface, IP4_FRAME_SEND_REQUEST *Request) {
  InsertTailList(&Interface->SentFrames, &Request->RequestLink);
  EFI_STATUS Status =
      Interface->ManagedNetwork->Transmit(Interface->ManagedNetwork, &Request->CompletionToken);
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Request->RequestLink);
    InitializeListHead(&Request->RequestLink);
  }
  return Status;
}

IP4_ARP_WAIT_QUEUE *FindArpQueue(IP4_LINK_INTERFACE *Interface, UINT32 TargetAddressNet) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Interface->ArpQues) {
    IP4_ARP_WAIT_QUEUE *Queue =
        CR(Entry, IP4_ARP_WAIT_QUEUE, QueueLink, IP4_ARP_WAIT_QUEUE_SIGNATURE);
    if (Queue->TargetAddress == TargetAddressNet) {
      return Queue;
    }
  }
  return nullptr;
}

IP4_ARP_WAIT_QUEUE *CreateArpQueue(IP4_LINK_INTERFACE *Interface, UINT32 TargetAddressNet) {
  IP4_ARP_WAIT_QUEUE *Queue = (IP4_ARP_WAIT_QUEUE *)AllocateZeroPool(sizeof(IP4_ARP_WAIT_QUEUE));
  if (Queue == nullptr) {
    return nullptr;
  }
  Queue->Signature = IP4_ARP_WAIT_QUEUE_SIGNATURE;
  InitializeListHead(&Queue->QueueLink);
  InitializeListHead(&Queue->WaitingRequests);
  Queue->OwnerInterface = Interface;
  Queue->TargetAddress = TargetAddressNet;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnArpResolvedSignal, Queue,
                                 &Queue->ResolvedEvent))) {
    FreePool(Queue);
    return nullptr;
  }
  return Queue;
}

// Completes every waiting request with IoStatus, then closes the event and frees the queue
// (which must be off ArpQues).
VOID FreeArpQueue(IP4_ARP_WAIT_QUEUE *Queue, EFI_STATUS IoStatus) {
  while (!IsListEmpty(&Queue->WaitingRequests)) {
    LIST_ENTRY *Entry = GetFirstNode(&Queue->WaitingRequests);
    RemoveEntryList(Entry);
    CompleteSendRequest(CR(Entry, IP4_FRAME_SEND_REQUEST, RequestLink, IP4_FRAME_SEND_SIGNATURE),
                        IoStatus);
  }
  gBS->CloseEvent(Queue->ResolvedEvent);
  FreePool(Queue);
}

BOOLEAN MacIsZero(const EFI_MAC_ADDRESS *Mac, UINT32 Size) {
  if (Size > sizeof(Mac->Addr)) {
    Size = sizeof(Mac->Addr);
  }
  for (UINT32 I = 0; I < Size; I++) {
    if (Mac->Addr[I] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// Deferred procedure: ARP answered (or gave up, or was cancelled) for the queue's next hop.
VOID EFIAPI Ip4LinkArpResolved(VOID *Context) {
  IP4_ARP_WAIT_QUEUE *Queue = (IP4_ARP_WAIT_QUEUE *)CheckRecordSignature(
      Context, IP4_ARP_WAIT_QUEUE_SIGNATURE, __FILE_NAME__, __LINE__);
  IP4_LINK_INTERFACE *Interface = Queue->OwnerInterface;
  RemoveEntryList(&Queue->QueueLink);
  InitializeListHead(&Queue->QueueLink);

  if (MacIsZero(&Queue->ResolvedMac, Interface->HwAddressSize)) {
    FreeArpQueue(Queue, EFI_NO_MAPPING);
    return;
  }
  // Frames leave in the order in which they were queued.
  while (!IsListEmpty(&Queue->WaitingRequests)) {
    LIST_ENTRY *Entry = GetFirstNode(&Queue->WaitingRequests);
    RemoveEntryList(Entry);
    IP4_FRAME_SEND_REQUEST *Request =
        CR(Entry, IP4_FRAME_SEND_REQUEST, RequestLink, IP4_FRAME_SEND_SIGNATURE);
    CopyMem(&Request->DestinationMac, &Queue->ResolvedMac, sizeof(EFI_MAC_ADDRESS));
    EFI_STATUS Status = SubmitToMnp(Interface, Request);
    if (EFI_ERROR(Status)) {
      CompleteSendRequest(Request, Status);
    }
  }
  FreeArpQueue(Queue, EFI_SUCCESS);
}

// Deferred procedure: the MNP completed (or cancelled) a frame.
VOID EFIAPI Ip4LinkFrameSent(VOID *Context) {
  IP4_FRAME_SEND_REQUEST *Request = (IP4_FRAME_SEND_REQUEST *)CheckRecordSignature(
      Context, IP4_FRAME_SEND_SIGNATURE, __FILE_NAME__, __LINE__);
  RemoveEntryList(&Request->RequestLink);
  InitializeListHead(&Request->RequestLink);
  CompleteSendRequest(Request, Request->CompletionToken.Status);
}

}  // namespace

VOID Ip4LinkFreeSendRequest(IP4_FRAME_SEND_REQUEST *Request) {
  // A stale pointer to a released request then fails its signature check.
  Request->Signature = 0;
  if (Request->FragmentRoom != IP4_SEND_REQUEST_CACHED_ROOM ||
      !NetRecordCacheGive(&mSendRequests, Request, gBS)) {
    DestroySendRequest(Request, gBS);
  }
}

EFI_STATUS Ip4LinkTransmit(IP4_LINK_INTERFACE *Interface, IP4_PROTOCOL_INSTANCE *Instance,
                           NET_PACKET *Packet, UINT32 NextHop, IP4_LINK_DONE_CALLBACK DoneCallback,
                           VOID *Context) {
  ASSERT(Interface != nullptr && Packet != nullptr && DoneCallback != nullptr);
  ASSERT(Interface->Configured);
  IP4_FRAME_SEND_REQUEST *Request =
      CreateSendRequest(Interface, Instance, Packet, DoneCallback, Context);
  if (Request == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status;
  if (NextHop == IP4_ALL_ONES_ADDRESS) {
    CopyMem(&Request->DestinationMac, &Interface->BroadcastMacAddress, sizeof(EFI_MAC_ADDRESS));
  } else if (Ip4IsMulticast(NextHop)) {
    Status = Ip4MulticastToMac(Interface->ManagedNetwork, NextHop, &Request->DestinationMac);
    if (EFI_ERROR(Status)) {
      Ip4LinkFreeSendRequest(Request);
      return Status;
    }
  } else {
    EFI_ARP_PROTOCOL *Arp = Interface->ArpProtocol;
    if (Arp == nullptr) {
      Ip4LinkFreeSendRequest(Request);
      return EFI_NO_MAPPING;
    }
    EFI_IPv4_ADDRESS TargetNet = Ip4NetworkAddress(NextHop);
    Status = Arp->Request(Arp, &TargetNet, nullptr, &Request->DestinationMac);
    if (Status == EFI_NOT_READY) {
      UINT32 TargetAddressNet;
      CopyMem(&TargetAddressNet, &TargetNet, sizeof(TargetAddressNet));
      IP4_ARP_WAIT_QUEUE *Queue = FindArpQueue(Interface, TargetAddressNet);
      if (Queue != nullptr) {
        InsertTailList(&Queue->WaitingRequests, &Request->RequestLink);
        return EFI_SUCCESS;
      }
      Queue = CreateArpQueue(Interface, TargetAddressNet);
      if (Queue == nullptr) {
        Ip4LinkFreeSendRequest(Request);
        return EFI_OUT_OF_RESOURCES;
      }
      Status = Arp->Request(Arp, &Queue->TargetAddress, Queue->ResolvedEvent, &Queue->ResolvedMac);
      if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
        FreeArpQueue(Queue, EFI_NO_MAPPING);
        Ip4LinkFreeSendRequest(Request);
        return Status;
      }
      // Also on EFI_SUCCESS: ARP signals the event of a request that carried one.
      InsertHeadList(&Queue->WaitingRequests, &Request->RequestLink);
      InsertHeadList(&Interface->ArpQues, &Queue->QueueLink);
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      Ip4LinkFreeSendRequest(Request);
      return Status;
    }
  }

  Status = SubmitToMnp(Interface, Request);
  if (EFI_ERROR(Status)) {
    Ip4LinkFreeSendRequest(Request);
  }
  return Status;
}

VOID Ip4LinkCancelFrames(IP4_LINK_INTERFACE *Interface, EFI_STATUS IoStatus, IP4_FRAME_MATCH Match,
                         VOID *MatchContext) {
  ASSERT(Interface != nullptr);
  // A callback may dispatch deferred procedures that free queues and requests of these very
  // lists, so after every callback the walk starts again from the head; each restart follows
  // the removal of one request, which bounds the work.
  BOOLEAN Restart = TRUE;
  while (Restart) {
    Restart = FALSE;
    LIST_ENTRY *QueueEntry;
    LIST_FOR_EACH(QueueEntry, &Interface->ArpQues) {
      IP4_ARP_WAIT_QUEUE *Queue =
          CR(QueueEntry, IP4_ARP_WAIT_QUEUE, QueueLink, IP4_ARP_WAIT_QUEUE_SIGNATURE);
      LIST_ENTRY *Entry;
      LIST_FOR_EACH(Entry, &Queue->WaitingRequests) {
        IP4_FRAME_SEND_REQUEST *Request =
            CR(Entry, IP4_FRAME_SEND_REQUEST, RequestLink, IP4_FRAME_SEND_SIGNATURE);
        if (Match != nullptr && !Match(Request, MatchContext)) {
          continue;
        }
        RemoveEntryList(Entry);
        InitializeListHead(Entry);
        if (IsListEmpty(&Queue->WaitingRequests) && Interface->ArpProtocol != nullptr) {
          // The queue stays listed until ARP delivers the cancellation to Ip4LinkArpResolved,
          // which then finds no MAC and frees it.
          Interface->ArpProtocol->Cancel(Interface->ArpProtocol, &Queue->TargetAddress,
                                         Queue->ResolvedEvent);
        }
        CompleteSendRequest(Request, IoStatus);
        Restart = TRUE;
        break;
      }
      if (Restart) {
        break;
      }
    }
  }

  // The MNP completes a cancelled frame (through Ip4LinkFrameSent) before Cancel returns, and
  // that completion may change the list further on; a vanished successor restarts the walk.
  LIST_ENTRY *Entry = Interface->SentFrames.ForwardLink;
  while (Entry != &Interface->SentFrames) {
    LIST_ENTRY *Next = Entry->ForwardLink;
    IP4_FRAME_SEND_REQUEST *Request =
        CR(Entry, IP4_FRAME_SEND_REQUEST, RequestLink, IP4_FRAME_SEND_SIGNATURE);
    if (Match == nullptr || Match(Request, MatchContext)) {
      Interface->ManagedNetwork->Cancel(Interface->ManagedNetwork, &Request->CompletionToken);
      if (!Ip4LinkOnList(&Interface->SentFrames, Next)) {
        Next = Interface->SentFrames.ForwardLink;
      }
    }
    Entry = Next;
  }
}
