// Delivery of received datagrams to protocol instances: which instances accept a datagram, a
// clone queued on each of them, the hand-over of queued datagrams to pending receive tokens as
// EFI_IP4_RECEIVE_DATA, and their return by the application's recycle event. A raw-mode
// instance receives the whole datagram, header and options first. Relies on the instance
// records, the link interface and packet_info.h.
#pragma once

#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/link_interface.h"
#include "netrune/ip4/packet_info.h"

// One datagram handed to an application. Allocated with room for one fragment per range of
// Packet: RxData.FragmentTable runs past the end of the record.
struct IP4_RECEIVE_WRAP {
  LIST_ENTRY Link;  // in the instance's DeliveredQueue
  IP4_PROTOCOL_INSTANCE *Instance;
  NET_PACKET *Packet;
  UINT32 Room;                  // entries of RxData's fragment table
  EFI_IP4_RECEIVE_DATA RxData;  // last: its fragment table grows
};

// Queues a clone of the datagram (payload only; Header is its host-order Ip.Ip4) on every
// instance that accepts it, drops the caller's reference, and hands queued datagrams to pending
// tokens. Takes the packet. EFI_SUCCESS, or EFI_NOT_FOUND when no instance took it.
EFI_STATUS Ip4DeliverToInstances(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header,
                                 NET_PACKET *Packet, UINT8 *Options, UINT32 OptionsLength);

// Hands queued datagrams to pending receive tokens, oldest to oldest, until either runs out.
// EFI_OUT_OF_RESOURCES leaves the datagram at the head of the queue for the next attempt.
EFI_STATUS Ip4InstanceDrainReceived(IP4_PROTOCOL_INSTANCE *Instance);

// The second pass of a delivery: every instance of every configured interface hands what it
// has queued to its pending tokens.
VOID Ip4DrainInterfaces(IP4_SERVICE_BLOCK *IpSb);

// Notify function of a delivered datagram's RecycleSignal (Context: its wrap): the wrap and its
// event wait in a cache for the next datagram. Called directly below TPL_NOTIFY, as the driver
// does to take a datagram back itself, it frees the wrap and closes the event instead.
VOID EFIAPI Ip4ReceiveWrapRecycle(EFI_EVENT Event, VOID *Context);
