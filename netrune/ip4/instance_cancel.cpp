// The instance's token maps seen from outside: whether a token (or its event) is pending, the
// cancellation of one or every pending token, and the Cancel member. Relies on the item map,
// the transmit path's frame cancellation (a transmit token completes through its datagram's
// release) and the DPC wrapper.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "netrune/ip4/instance.h"
#include "netrune/ip4/transmit.h"
#include "netrune/netlib/deferred.h"

namespace {

// What the walks over the two maps look for; Token none: every entry.
struct IP4_CANCEL_CONTEXT {
  IP4_PROTOCOL_INSTANCE *Instance;
  EFI_IP4_COMPLETION_TOKEN *Token;
};

EFI_STATUS EFIAPI CancelTransmitEntry(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID *Context) {
  IP4_CANCEL_CONTEXT *Cancel = (IP4_CANCEL_CONTEXT *)Context;
  if (Cancel->Token != nullptr && Cancel->Token != Item->Key) {
    return EFI_SUCCESS;
  }
  IP4_TRANSMIT_WRAP *Wrap = (IP4_TRANSMIT_WRAP *)Item->Value;
  // The datagram's release takes the entry out of the map and signals the token.
  if (Cancel->Instance->BoundInterface != nullptr) {
    Ip4CancelDatagramFrames(Cancel->Instance->BoundInterface, Wrap->Packet, EFI_ABORTED);
  }
  return Cancel->Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI CancelReceiveEntry(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID *Context) {
  IP4_CANCEL_CONTEXT *Cancel = (IP4_CANCEL_CONTEXT *)Context;
  if (Cancel->Token != nullptr && Cancel->Token != Item->Key) {
    return EFI_SUCCESS;
  }
  EFI_IP4_COMPLETION_TOKEN *Token =
      (EFI_IP4_COMPLETION_TOKEN *)NetItemMapRemove(Map, Item, nullptr);
  Token->Status = EFI_ABORTED;
  Token->Packet.RxData = nullptr;
  gBS->SignalEvent(Token->Event);
  return Cancel->Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// Same token, or same event: one event cannot stand for two pending tokens.
EFI_STATUS EFIAPI FindToken(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID *Context) {
  const EFI_IP4_COMPLETION_TOKEN *Token = (const EFI_IP4_COMPLETION_TOKEN *)Context;
  const EFI_IP4_COMPLETION_TOKEN *Pending = (const EFI_IP4_COMPLETION_TOKEN *)Item->Key;
  return Pending == Token || Pending->Event == Token->Event ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

}  // namespace

BOOLEAN Ip4TokenPending(NET_ITEM_MAP *Map, const EFI_IP4_COMPLETION_TOKEN *Token) {
  return NetItemMapForEach(Map, FindToken, (VOID *)Token) == EFI_ACCESS_DENIED;
}

EFI_STATUS Ip4InstanceCancelTokens(IP4_PROTOCOL_INSTANCE *Instance,
                                   EFI_IP4_COMPLETION_TOKEN *Token) {
  ASSERT(Instance != nullptr);
  IP4_CANCEL_CONTEXT Cancel = {Instance, Token};
  EFI_STATUS Status = NetItemMapForEach(&Instance->TransmitTokens, CancelTransmitEntry, &Cancel);
  if (Token != nullptr && Status == EFI_ABORTED) {
    // Frames already with the MNP complete through deferred procedures: run them, so that the
    // token is signalled when Cancel returns.
    NetDispatchDeferred();
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = NetItemMapForEach(&Instance->ReceiveTokens, CancelReceiveEntry, &Cancel);
  NetDispatchDeferred();
  if (Token != nullptr && Status == EFI_ABORTED) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Token != nullptr) {
    return EFI_NOT_FOUND;
  }
  return NetItemMapIsEmpty(&Instance->TransmitTokens) && NetItemMapIsEmpty(&Instance->ReceiveTokens)
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_PROTOCOL_INSTANCE *Instance = IP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  EFI_STATUS Status = Ip4InstanceReadyStatus(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Ip4InstanceCancelTokens(Instance, Token);
}
