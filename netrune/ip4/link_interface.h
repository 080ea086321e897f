// IP4_LINK_INTERFACE: one IPv4 station address on the network card of a service, where IPv4
// meets the link layer. It maps next hops to MAC addresses (broadcast, multicast, or ARP through
// an ARP child of its own, one wait queue per next hop), hands frames to the service's MNP
// child, keeps the one MNP receive request and cancels frames on demand. Every completion runs
// as a deferred procedure at TPL_CALLBACK. Relies on netlib (packet, DPC wrapper, service
// children), the MNP and ARP protocols and the service record.
#pragma once

#include "common/lib/list.h"
#include "common/wire/ethernet.h"
#include "common/wire/ipv4.h"
#include "netrune/netlib/packet.h"
#include "uefi/protocol/arp.h"
#include "uefi/protocol/dpc.h"
#include "uefi/protocol/managed_network.h"

struct IP4_PROTOCOL_INSTANCE;

#define IP4_LINK_INTERFACE_SIGNATURE SIGNATURE_32('I', 'P', 'I', 'F')
#define IP4_FRAME_SEND_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'T')
#define IP4_ARP_WAIT_QUEUE_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'A')
#define IP4_FRAME_RECEIVE_SIGNATURE SIGNATURE_32('I', 'P', 'F', 'R')
static_assert(IP4_LINK_INTERFACE_SIGNATURE == 0x46495049, "IPIF, first character lowest");

// Flags of a received frame, from the MNP receive data.
#define IP4_LINK_FLAG_BROADCAST 1u
#define IP4_LINK_FLAG_MULTICAST 2u
#define IP4_LINK_FLAG_PROMISCUOUS 4u

#define IP4_ETHER_PROTO ETHERNET_TYPE_IPV4
// The longest IPv4 header; a received frame's first bytes are made contiguous up to this.
#define IP4_MAX_HEADER_LENGTH IPV4_MAX_HEADER_SIZE

// Why the link interface let a received frame go; each interface counts its own (the service's
// primary interface is the one that receives).
enum IP4_LINK_DROP_REASON : UINT32 {
  Ip4LinkDropNoReceiveData,  // the MNP reported a frame received but gave none
  Ip4LinkDropReceiveError,   // the MNP reported an error with a frame, which goes back unread
  Ip4LinkDropNoMemory,       // no packet could be made over the frame
  Ip4LinkDropReasonCount
};

struct IP4_LINK_DROP_COUNTERS {
  UINT64 Count[Ip4LinkDropReasonCount];
};

// Where a completion waits when its deferred procedure could not be queued (the DPC queue out
// of memory): on the interface's MissedCompletions until Ip4LinkRunMissedCompletions runs it.
// Each request record embeds one, so that the fallback needs no memory.
struct IP4_LINK_MISSED_COMPLETION {
  LIST_ENTRY Link;
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

// Called once per sent frame (the very packet that was sent, LinkFlags 0) or per received frame
// (a new packet over the received data, or none, and the link flags).
typedef VOID (*IP4_LINK_DONE_CALLBACK)(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet,
                                       EFI_STATUS IoStatus, UINT32 LinkFlags, VOID *Context);

struct IP4_LINK_INTERFACE {
  UINT32 Signature;                // IP4_LINK_INTERFACE_SIGNATURE
  LIST_ENTRY ServiceLink;          // in the service's InterfaceList
  INTN RefCnt;                     // 1 at creation
  UINT32 StationAddress;           // host order; 0 until configured
  UINT32 SubnetMask;               // host order
  UINT32 SubnetBroadcastAddress;   // StationAddress | ~SubnetMask
  UINT32 NetworkBroadcastAddress;  // under the shorter of the subnet and classful prefixes
  BOOLEAN Configured;              // an address (possibly 0) has been applied
  EFI_HANDLE ControllerHandle;     // the card (the service's controller)
  EFI_HANDLE DriverBindingHandle;  // agent of every open and close
  EFI_MANAGED_NETWORK_PROTOCOL *ManagedNetwork;  // the service's; not owned
  EFI_ARP_PROTOCOL *ArpProtocol;                 // of ArpChild, or none
  EFI_HANDLE ArpChild;                           // or none
  LIST_ENTRY ArpQues;     // IP4_ARP_WAIT_QUEUE, one per next hop being resolved
  LIST_ENTRY SentFrames;  // IP4_FRAME_SEND_REQUEST handed to the MNP, not completed
  struct IP4_FRAME_RECEIVE_REQUEST *PendingReceive;  // the outstanding receive, or none
  EFI_MAC_ADDRESS MacAddress;                        // the card's current MAC
  EFI_MAC_ADDRESS BroadcastMacAddress;               // the link broadcast MAC
  UINT32 HwAddressSize;                              // significant MAC bytes
  LIST_ENTRY IpInstances;                            // instances bound to this interface
  BOOLEAN PromiscuousReceive;    // some bound instance accepts promiscuous traffic
  LIST_ENTRY MissedCompletions;  // IP4_LINK_MISSED_COMPLETION, in the order they were missed
  IP4_LINK_DROP_COUNTERS Drops;  // received frames let go, by reason
};

// One frame handed to Ip4LinkTransmit. Allocated with room for one fragment per range of the
// packet (at least IP4_SEND_REQUEST_CACHED_ROOM, the room of the records that are cached for
// reuse with their event); TransmitData.FragmentTable runs past the end of the record.
struct IP4_FRAME_SEND_REQUEST {
  UINT32 Signature;        // IP4_FRAME_SEND_SIGNATURE
  LIST_ENTRY RequestLink;  // in SentFrames or in a wait queue's WaitingRequests
  IP4_LINK_INTERFACE *OwnerInterface;
  IP4_PROTOCOL_INSTANCE *Instance;  // the sender, or none for the service's own datagrams
  IP4_LINK_DONE_CALLBACK DoneCallback;
  NET_PACKET *Packet;  // the whole frame payload (IPv4 header and data); not owned
  VOID *CallbackContext;
  EFI_MAC_ADDRESS DestinationMac;
  EFI_MAC_ADDRESS SourceMac;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN CompletionToken;
  IP4_LINK_MISSED_COMPLETION Missed;
  UINT32 FragmentRoom;                             // entries of the fragment table
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TransmitData;  // last: its fragment table grows
};
#define IP4_SEND_REQUEST_CACHED_ROOM 4

// The frames waiting for one next hop to be resolved by ARP.
struct IP4_ARP_WAIT_QUEUE {
  UINT32 Signature;            // IP4_ARP_WAIT_QUEUE_SIGNATURE
  LIST_ENTRY QueueLink;        // in the interface's ArpQues
  LIST_ENTRY WaitingRequests;  // IP4_FRAME_SEND_REQUEST, in queueing order
  IP4_LINK_INTERFACE *OwnerInterface;
  EFI_EVENT ResolvedEvent;      // TPL_NOTIFY; queues Ip4LinkArpResolved
  UINT32 TargetAddress;         // the next hop, network byte order
  EFI_MAC_ADDRESS ResolvedMac;  // zero until ARP writes the answer
  IP4_LINK_MISSED_COMPLETION Missed;
};

// The one outstanding MNP receive of an interface; after a frame arrives it lives until the
// packet made over the frame is released.
struct IP4_FRAME_RECEIVE_REQUEST {
  UINT32 Signature;  // IP4_FRAME_RECEIVE_SIGNATURE
  IP4_LINK_INTERFACE *OwnerInterface;
  IP4_PROTOCOL_INSTANCE *Instance;  // given to Ip4LinkStartReceive (the service: none)
  IP4_LINK_DONE_CALLBACK DoneCallback;
  VOID *CallbackContext;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN CompletionToken;
  IP4_LINK_MISSED_COMPLETION Missed;
};

// The containing-record helper checks a signature at the start of each record.
static_assert(OFFSET_OF(IP4_LINK_INTERFACE, Signature) == 0, "signature first");
static_assert(OFFSET_OF(IP4_FRAME_SEND_REQUEST, Signature) == 0, "signature first");
static_assert(OFFSET_OF(IP4_ARP_WAIT_QUEUE, Signature) == 0, "signature first");
static_assert(OFFSET_OF(IP4_FRAME_RECEIVE_REQUEST, Signature) == 0, "signature first");

// The Match of Ip4LinkCancelFrames.
typedef BOOLEAN (*IP4_FRAME_MATCH)(IP4_FRAME_SEND_REQUEST *Request, VOID *Context);

// A new, unconfigured and unlinked interface (RefCnt 1) with the card's MACs from the MNP mode
// data; nullptr without a managed network, when memory runs out or when GetModeData fails.
IP4_LINK_INTERFACE *Ip4LinkCreate(EFI_MANAGED_NETWORK_PROTOCOL *ManagedNetwork,
                                  EFI_HANDLE ControllerHandle, EFI_HANDLE DriverBindingHandle);

// Stores the address and mask (host order) and computes both broadcast addresses. The caller
// guarantees a class A, B or C address (or 0) and a contiguous mask.
VOID Ip4LinkSetAddress(IP4_LINK_INTERFACE *Interface, UINT32 StationAddress, UINT32 SubnetMask);

// Applies an address (host order): Ip4LinkSetAddress, then replaces any ARP child with one
// configured for the new address (none for address 0). EFI_SUCCESS or the failing step's
// status; on failure the interface has no ARP child and Configured keeps its previous value.
EFI_STATUS Ip4LinkConfigure(IP4_LINK_INTERFACE *Interface, UINT32 StationAddress,
                            UINT32 SubnetMask);

// Sends Packet (the IPv4 header and data) to NextHop (host order). The interface must be
// Configured. On EFI_SUCCESS DoneCallback is called exactly once later with the same packet; on
// an error it is not called. Either way the packet stays the caller's.
EFI_STATUS Ip4LinkTransmit(IP4_LINK_INTERFACE *Interface, IP4_PROTOCOL_INSTANCE *Instance,
                           NET_PACKET *Packet, UINT32 NextHop, IP4_LINK_DONE_CALLBACK DoneCallback,
                           VOID *Context);

// Posts the receive request: EFI_ALREADY_STARTED when one is outstanding, EFI_OUT_OF_RESOURCES,
// or the MNP's Receive status. Each received packet belongs to the callback; its last release
// gives the frame back to the MNP.
EFI_STATUS Ip4LinkStartReceive(IP4_LINK_INTERFACE *Interface, IP4_PROTOCOL_INSTANCE *Instance,
                               IP4_LINK_DONE_CALLBACK DoneCallback, VOID *Context);

// Cancels the outstanding receive request, if any; it completes with the MNP's status.
VOID Ip4LinkStopReceive(IP4_LINK_INTERFACE *Interface);

// Cancels every frame Match accepts (every frame without Match): queued frames complete at once
// with IoStatus, frames already with the MNP with the MNP's cancellation status.
VOID Ip4LinkCancelFrames(IP4_LINK_INTERFACE *Interface, EFI_STATUS IoStatus, IP4_FRAME_MATCH Match,
                         VOID *MatchContext);

// Match: the request was sent by Instance (both may be none).
BOOLEAN Ip4LinkIsInstanceFrame(IP4_FRAME_SEND_REQUEST *Request, VOID *Instance);

// Cancels Instance's frames (none: the service's own) and drops one reference; the last one
// cancels everything, stops receiving, destroys the ARP child, unlinks and frees the interface.
EFI_STATUS Ip4LinkRelease(IP4_LINK_INTERFACE *Interface, IP4_PROTOCOL_INSTANCE *Instance);

// The release callback of a received packet: gives the frame back and frees the request.
VOID EFIAPI Ip4LinkFrameRelease(VOID *Context);

// Runs, at TPL_CALLBACK and in the order they were missed, the completions (frame sent, ARP
// answered, frame received) whose deferred procedure the DPC queue could not take, so that
// every accepted frame still completes exactly once. The service's periodic tick calls it for
// each interface, and the last release of the interface before anything is freed. Callers run
// at TPL_CALLBACK or below.
VOID Ip4LinkRunMissedCompletions(IP4_LINK_INTERFACE *Interface);
