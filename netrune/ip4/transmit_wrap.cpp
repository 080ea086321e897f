// Completion, release and ageing of an instance's transmitted datagram (transmit_wrap.h).
// Relies on the item map, the DPC wrapper and the transmit path's cancellation.
#include "netrune/ip4/transmit_wrap.h"

#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/pool.h"
#include "netrune/ip4/transmit.h"
#include "netrune/netlib/deferred.h"

// Ends the life of an instance's transmit: the sent callback records the result, the packet's
// release signals the token, and ageing cancels overdue frames. Status is stored before the packet
// is freed, since that free may drop the last reference and so run the release, which frees the
// wrap.
VOID Ip4InstancePacketSent(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet, EFI_STATUS IoStatus,
                           UINT32 LinkFlags, VOID *Context) {
  IP4_TRANSMIT_WRAP *Wrap = (IP4_TRANSMIT_WRAP *)Context;
  ASSERT(Wrap != nullptr && Packet != nullptr);
  Wrap->AppToken->Status = IoStatus;
  NetPacketFree(Packet);
}

VOID EFIAPI Ip4TransmitWrapRelease(VOID *Context) {
  IP4_TRANSMIT_WRAP *Wrap = (IP4_TRANSMIT_WRAP *)Context;
  if (Wrap->IpSecRecycleEvent != nullptr) {
    gBS->SignalEvent(Wrap->IpSecRecycleEvent);
  }
  NET_ITEM_MAP_ENTRY *Item = NetItemMapFind(&Wrap->Instance->TransmitTokens, Wrap->AppToken);
  if (Item != nullptr) {
    NetItemMapRemove(&Wrap->Instance->TransmitTokens, Item, nullptr);
  }
  // A wrap released before submission leaves the token's event unsignalled.
  if (Wrap->Submitted) {
    gBS->SignalEvent(Wrap->AppToken->Event);
    NetDispatchDeferred();
  }
  FreePool(Wrap);
}

EFI_STATUS EFIAPI Ip4TransmitAgeEntry(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID *Context) {
  IP4_TRANSMIT_WRAP *Wrap = (IP4_TRANSMIT_WRAP *)Item->Value;
  // SecondsLeft 0 means no time limit. From 2, the first tick leaves 1 and the second reaches 0
  // and cancels; later ticks skip the entry.
  if (Wrap->SecondsLeft > 0 && --Wrap->SecondsLeft == 0 &&
      Wrap->Instance->BoundInterface != nullptr) {
    Ip4CancelDatagramFrames(Wrap->Instance->BoundInterface, Wrap->Packet, EFI_ABORTED);
  }
  return EFI_SUCCESS;
}
