// The link interface's single MNP receive request: posting it, the deferred completion that
// wraps the frame in a packet for the callback, the packet's release that gives the frame back,
// and stopping. Released requests wait, with their event, in a module-wide record cache for the
// next post. Relies on link_internal.h, netlib's packet, record cache and DPC wrapper and the
// boot services.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/pool.h"
#include "netrune/ip4/link_internal.h"
#include "netrune/netlib/deferred.h"
#include "netrune/netlib/packet_record_cache.h"

namespace {

VOID EFIAPI Ip4LinkFrameReceived(VOID *Context);

VOID DestroyReceiveRequest(VOID *Record, EFI_BOOT_SERVICES *Services) {
  NetRecordDestroyWithEvent(Record, ((IP4_FRAME_RECEIVE_REQUEST *)Record)->CompletionToken.Event,
                            Services);
}

// Every frame takes a request and gives it back when its packet goes; a reassembled datagram
// holds one per fragment. A cached request keeps its event, whose notify context it is.
NET_RECORD_CACHE mReceiveRequests = NET_RECORD_CACHE_INITIALIZER(
    sizeof(IP4_FRAME_RECEIVE_REQUEST), 0, NET_RECORD_CACHE_DEPTH, DestroyReceiveRequest);

VOID EFIAPI OnFrameReceivedSignal(EFI_EVENT Event, VOID *Context) {
  IP4_FRAME_RECEIVE_REQUEST *Request = (IP4_FRAME_RECEIVE_REQUEST *)Context;
  Ip4LinkQueueCompletion(Request->OwnerInterface, &Request->Missed, Ip4LinkFrameReceived, Request);
}

VOID FreeReceiveRequest(IP4_FRAME_RECEIVE_REQUEST *Request) {
  // A stale pointer to a released request then fails its signature check.
  Request->Signature = 0;
  if (!NetRecordCacheGive(&mReceiveRequests, Request, gBS)) {
    DestroyReceiveRequest(Request, gBS);
  }
}

// A new request with its event (the cache had none); nullptr when memory runs out.
__attribute__((noinline)) IP4_FRAME_RECEIVE_REQUEST *NewReceiveRequest() {
  IP4_FRAME_RECEIVE_REQUEST *Request =
      (IP4_FRAME_RECEIVE_REQUEST *)AllocateZeroPool(sizeof(IP4_FRAME_RECEIVE_REQUEST));
  if (Request == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnFrameReceivedSignal, Request,
                                 &Request->CompletionToken.Event))) {
    FreePool(Request);
    return nullptr;
  }
  return Request;
}

// The managed network refused the request just posted: it is forgotten and goes back.
__attribute__((noinline)) EFI_STATUS ReceiveRefused(IP4_LINK_INTERFACE *Interface,
                                                    IP4_FRAME_RECEIVE_REQUEST *Request,
                                                    EFI_STATUS Status) {
  Interface->PendingReceive = nullptr;
  FreeReceiveRequest(Request);
  return Status;
}

// Fills Request for the interface and hands it to the managed network as the pending receive;
// one the managed network refuses is forgotten and goes back.
inline __attribute__((always_inline)) EFI_STATUS PostReceive(IP4_LINK_INTERFACE *Interface,
                                                             IP4_PROTOCOL_INSTANCE *Instance,
                                                             IP4_LINK_DONE_CALLBACK DoneCallback,
                                                             VOID *Context,
                                                             IP4_FRAME_RECEIVE_REQUEST *Request) {
  Request->Signature = IP4_FRAME_RECEIVE_SIGNATURE;
  Request->OwnerInterface = Interface;
  Request->Instance = Instance;
  Request->DoneCallback = DoneCallback;
  Request->CallbackContext = Context;
  Request->CompletionToken.Status = EFI_NOT_READY;
  Request->CompletionToken.Packet.RxData = nullptr;
  Interface->PendingReceive = Request;
  EFI_STATUS Status =
      Interface->ManagedNetwork->Receive(Interface->ManagedNetwork, &Request->CompletionToken);
  if (EFI_ERROR(Status)) {
    return ReceiveRefused(Interface, Request, Status);
  }
  return EFI_SUCCESS;
}

// The same with a new request, when the cache has none: apart, so that a post from the cache
// keeps nothing across a call it does not make.
__attribute__((noinline)) EFI_STATUS PostNewReceive(IP4_LINK_INTERFACE *Interface,
                                                    IP4_PROTOCOL_INSTANCE *Instance,
                                                    IP4_LINK_DONE_CALLBACK DoneCallback,
                                                    VOID *Context) {
  IP4_FRAME_RECEIVE_REQUEST *Request = NewReceiveRequest();
  if (Request == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return PostReceive(Interface, Instance, DoneCallback, Context, Request);
}

// The completion of a receive request that hands no packet on: an error or a cancellation,
// success without receive data, or (NoPacket) a frame no packet could be made over. Apart from
// the frame path so that the per-frame path stays short.
__attribute__((noinline)) VOID FrameNotDelivered(IP4_FRAME_RECEIVE_REQUEST *Request, BOOLEAN Live,
                                                 BOOLEAN NoPacket) {
  IP4_LINK_INTERFACE *Interface = Request->OwnerInterface;
  IP4_LINK_DONE_CALLBACK Callback = Request->DoneCallback;
  IP4_PROTOCOL_INSTANCE *Instance = Request->Instance;
  VOID *CallbackContext = Request->CallbackContext;
  EFI_STATUS Status = Request->CompletionToken.Status;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Request->CompletionToken.Packet.RxData;

  if (NoPacket) {
    Ip4LinkCountDrop(Interface, Ip4LinkDropNoMemory);
    gBS->SignalEvent(RxData->RecycleEvent);
    FreeReceiveRequest(Request);
    Callback(Instance, nullptr, EFI_OUT_OF_RESOURCES, 0, CallbackContext);
    return;
  }
  if (!EFI_ERROR(Status) && RxData == nullptr) {
    // Success without a frame: nothing reaches the callback, which would take it for a frame
    // dropped by the link and the end of receiving. The request goes straight back to the MNP;
    // one that was stopped meanwhile ends as a stop ends.
    Ip4LinkCountDrop(Interface, Ip4LinkDropNoReceiveData);
    Status = EFI_ABORTED;
    if (Live) {
      Request->CompletionToken.Status = EFI_NOT_READY;
      Interface->PendingReceive = Request;
      Status =
          Interface->ManagedNetwork->Receive(Interface->ManagedNetwork, &Request->CompletionToken);
      if (!EFI_ERROR(Status)) {
        return;
      }
      Interface->PendingReceive = nullptr;
    }
  }
  if (RxData != nullptr && RxData->RecycleEvent != nullptr) {
    Ip4LinkCountDrop(Interface, Ip4LinkDropReceiveError);
    gBS->SignalEvent(RxData->RecycleEvent);  // a buffer that came with an error goes back too
  }
  FreeReceiveRequest(Request);
  Callback(Instance, nullptr, Status, 0, CallbackContext);
}

// Deferred procedure: the MNP completed the receive request (a frame, an error, or the
// cancellation of Ip4LinkStopReceive).
VOID EFIAPI Ip4LinkFrameReceived(VOID *Context) {
  IP4_FRAME_RECEIVE_REQUEST *Request = (IP4_FRAME_RECEIVE_REQUEST *)CheckRecordSignature(
      Context, IP4_FRAME_RECEIVE_SIGNATURE, __FILE_NAME__, __LINE__);
  IP4_LINK_INTERFACE *Interface = Request->OwnerInterface;
  // Cleared first so that the callback may post the next request at once. A stopped request
  // was already forgotten, and the interface may hold a newer one by now.
  BOOLEAN Live = Interface->PendingReceive == Request;
  if (Live) {
    Interface->PendingReceive = nullptr;
  }
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Request->CompletionToken.Packet.RxData;
  if (EFI_ERROR(Request->CompletionToken.Status) || RxData == nullptr) {
    FrameNotDelivered(Request, Live, FALSE);
    return;
  }

  NET_PACKET_FRAGMENT Fragment;
  Fragment.Length = RxData->DataLength;
  Fragment.Data = (UINT8 *)RxData->PacketData;
  NET_PACKET *Packet =
      NetPacketFromFragments(&Fragment, 1, 0, IP4_MAX_HEADER_LENGTH, Ip4LinkFrameRelease, Request);
  if (Packet == nullptr) {
    FrameNotDelivered(Request, FALSE, TRUE);  // liveness only matters without receive data
    return;
  }
  UINT32 Flags = (RxData->BroadcastFlag ? IP4_LINK_FLAG_BROADCAST : 0) |
                 (RxData->MulticastFlag ? IP4_LINK_FLAG_MULTICAST : 0) |
                 (RxData->PromiscuousFlag ? IP4_LINK_FLAG_PROMISCUOUS : 0);
  // The request now lives until the packet's last release.
  Request->DoneCallback(Request->Instance, Packet, EFI_SUCCESS, Flags, Request->CallbackContext);
}

}  // namespace

EFI_STATUS Ip4LinkStartReceive(IP4_LINK_INTERFACE *Interface, IP4_PROTOCOL_INSTANCE *Instance,
                               IP4_LINK_DONE_CALLBACK DoneCallback, VOID *Context) {
  ASSERT(Interface != nullptr && DoneCallback != nullptr);
  if (Interface->PendingReceive != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  IP4_FRAME_RECEIVE_REQUEST *Request =
      (IP4_FRAME_RECEIVE_REQUEST *)NetRecordCacheTake(&mReceiveRequests, gBS);
  if (Request == nullptr) {
    return PostNewReceive(Interface, Instance, DoneCallback, Context);
  }
  return PostReceive(Interface, Instance, DoneCallback, Context, Request);
}

VOID Ip4LinkStopReceive(IP4_LINK_INTERFACE *Interface) {
  ASSERT(Interface != nullptr);
  if (Interface->PendingReceive == nullptr) {
    return;
  }
  TplGuard Guard(TPL_CALLBACK);
  IP4_FRAME_RECEIVE_REQUEST *Request = Interface->PendingReceive;
  Interface->PendingReceive = nullptr;
  // Completed (EFI_ABORTED) and freed by Ip4LinkFrameReceived when the MNP delivers it.
  Interface->ManagedNetwork->Cancel(Interface->ManagedNetwork, &Request->CompletionToken);
}

VOID EFIAPI Ip4LinkFrameRelease(VOID *Context) {
  IP4_FRAME_RECEIVE_REQUEST *Request = (IP4_FRAME_RECEIVE_REQUEST *)CheckRecordSignature(
      Context, IP4_FRAME_RECEIVE_SIGNATURE, __FILE_NAME__, __LINE__);
  // Touches only the request: the interface may be gone while a datagram is still held.
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Request->CompletionToken.Packet.RxData;
  if (RxData != nullptr && RxData->RecycleEvent != nullptr) {
    gBS->SignalEvent(RxData->RecycleEvent);
  }
  FreeReceiveRequest(Request);
}
