// The two records through which the IPv4 core's pieces reach each other: the per-controller
// service IP4_SERVICE_BLOCK and the per-child IP4_PROTOCOL_INSTANCE, the transmit wrap tying an
// application token to its datagram, and the two values shared by the whole driver. Relies on
// netlib (item map, packet), common/lib (lists, lock) and the UEFI IPv4/MNP/SNP declarations.
#pragma once

#include "common/lib/containing_record.h"
#include "common/lib/list.h"
#include "common/lib/lock.h"
#include "netrune/ip4/drop_counters.h"
#include "netrune/ip4/embedded_state.h"
#include "netrune/ip4/igmp_state.h"
#include "netrune/ip4/reassembly.h"
#include "netrune/netlib/item_map.h"
#include "netrune/netlib/packet.h"
#include "uefi/protocol/ip4.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/protocol/service_binding.h"
#include "uefi/protocol/simple_network.h"

struct IP4_LINK_INTERFACE;
struct IP4_RT_TABLE;

#define IP4_SERVICE_SIGNATURE SIGNATURE_32('I', 'P', '4', 'S')
#define IP4_PROTOCOL_SIGNATURE SIGNATURE_32('I', 'P', '4', 'P')
static_assert(IP4_SERVICE_SIGNATURE == 0x53345049, "IP4S, first character in the lowest byte");
static_assert(IP4_PROTOCOL_SIGNATURE == 0x50345049, "IP4P, first character in the lowest byte");

// ServiceState values.
#define IP4_SB_UNCONFIGURED 0
#define IP4_SB_ACQUIRING 1   // automatic configuration under way
#define IP4_SB_CONFIGURED 2  // primary address applied
#define IP4_SB_DESTROYING 3  // Stop is releasing the service

// InstanceState values.
#define IP4_INSTANCE_UNCONFIGURED 0
#define IP4_INSTANCE_CONFIGURED 1
#define IP4_INSTANCE_DESTROYING 2

// One per network controller the driver is bound to.
struct IP4_SERVICE_BLOCK {
  UINT32 Signature;  // IP4_SERVICE_SIGNATURE
  EFI_SERVICE_BINDING_PROTOCOL ServiceBindingProtocol;
  UINTN ServiceState;
  UINTN ChildCount;                      // live protocol instances
  LIST_ENTRY ChildList;                  // IP4_PROTOCOL_INSTANCE, creation order
  LIST_ENTRY InterfaceList;              // IP4_LINK_INTERFACE; the primary one at the head
  IP4_LINK_INTERFACE *PrimaryInterface;  // the interface whose address configuration manages
  IP4_RT_TABLE *PrimaryRouteTable;       // the default table; instance tables chain to it
  IP4_REASSEMBLY_TABLE Reassembly;
  IP4_IGMP_STATE IgmpState;
  EFI_HANDLE DriverBindingHandle;  // agent of every protocol open
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL *ManagedNetwork;  // of MnpChild
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig;     // what the MNP child is configured with
  EFI_SIMPLE_NETWORK_MODE LinkMode;              // the link's mode as read at creation
  EFI_EVENT TickTimer;                           // one-second periodic timer
  EFI_EVENT ReconfigureEvent;                    // or none; signalled when the media returns
  BOOLEAN Reconfiguring;   // rebuild the primary interface before the next address
  BOOLEAN MediaConnected;  // media state at the last tick
  IP4_CONFIG2_STATE Config2State;
  CHAR16 *MacAddressText;        // the controller's MAC text (pool)
  UINT32 MaxPayloadSize;         // largest unfragmented payload, options included
  UINT32 DefaultMaxPayloadSize;  // MaxPayloadSize as computed at creation
  IP4_DROP_COUNTERS Drops;       // outside input dropped, by reason
};

static_assert(OFFSET_OF(IP4_SERVICE_BLOCK, Signature) == 0, "signature first");

// The service behind its EFI_SERVICE_BINDING_PROTOCOL (signature checked).
#define IP4_SERVICE_FROM_PROTOCOL(Protocol) \
  CR(Protocol, IP4_SERVICE_BLOCK, ServiceBindingProtocol, IP4_SERVICE_SIGNATURE)

// One per EFI_IP4_PROTOCOL child. While CONFIGURED, BoundInterface and PrivateRoutes are set
// and the instance is on the interface's IpInstances; JoinedGroupCount is 0 exactly when
// JoinedGroups is none; every key of TransmitTokens has a wrap whose Packet is outstanding.
struct IP4_PROTOCOL_INSTANCE {
  UINT32 Signature;  // IP4_PROTOCOL_SIGNATURE
  EFI_IP4_PROTOCOL Ip4Protocol;
  EFI_HANDLE ChildHandle;
  UINTN InstanceState;
  IP4_SERVICE_BLOCK *OwnerService;
  LIST_ENTRY ChildLink;         // in the service's ChildList
  NET_ITEM_MAP ReceiveTokens;   // key: EFI_IP4_COMPLETION_TOKEN, no value; oldest first
  NET_ITEM_MAP TransmitTokens;  // key: token, value: its IP4_TRANSMIT_WRAP
  LIST_ENTRY ReceivedQueue;     // accepted datagrams not yet given to a token
  LIST_ENTRY DeliveredQueue;    // receive wraps given out and not yet recycled
  EFI_LOCK DeliveryLock;        // TPL_NOTIFY; guards DeliveredQueue against the recycle event
  IP4_LINK_INTERFACE *BoundInterface;  // holds one reference, or none
  LIST_ENTRY InterfaceLink;            // in the bound interface's IpInstances
  IP4_RT_TABLE *PrivateRoutes;         // or none
  EFI_IP4_ROUTE_TABLE *RouteSnapshot;  // last exported route array (pool), or none
  UINT32 RouteSnapshotCount;
  EFI_IPv4_ADDRESS *JoinedGroups;  // network order, join order (pool), or none when empty
  UINT32 JoinedGroupCount;
  EFI_IP4_CONFIG_DATA ActiveConfig;  // the configuration in force
};

static_assert(OFFSET_OF(IP4_PROTOCOL_INSTANCE, Signature) == 0, "signature first");

// The instance behind its EFI_IP4_PROTOCOL (signature checked).
#define IP4_INSTANCE_FROM_PROTOCOL(Protocol) \
  CR(Protocol, IP4_PROTOCOL_INSTANCE, Ip4Protocol, IP4_PROTOCOL_SIGNATURE)

// One per datagram accepted by Transmit; allocated zero-filled. Its release is the release
// callback of Packet, so it runs when the last reference to the datagram's data goes.
struct IP4_TRANSMIT_WRAP {
  IP4_PROTOCOL_INSTANCE *Instance;     // the sender
  EFI_IP4_COMPLETION_TOKEN *AppToken;  // the application's token
  EFI_EVENT IpSecRecycleEvent;         // or none; signalled on release when set
  NET_PACKET *Packet;                  // built over the application's fragments
  BOOLEAN Submitted;                   // handed to the transmit path: signal on release
  INTN SecondsLeft;                    // until the datagram is cancelled; 0: no limit
};

static_assert(
    OFFSET_OF(IP4_TRANSMIT_WRAP, Instance) == 0 &&
        OFFSET_OF(IP4_TRANSMIT_WRAP, AppToken) > OFFSET_OF(IP4_TRANSMIT_WRAP, Instance) &&
        OFFSET_OF(IP4_TRANSMIT_WRAP, IpSecRecycleEvent) > OFFSET_OF(IP4_TRANSMIT_WRAP, AppToken) &&
        OFFSET_OF(IP4_TRANSMIT_WRAP, Packet) > OFFSET_OF(IP4_TRANSMIT_WRAP, IpSecRecycleEvent) &&
        OFFSET_OF(IP4_TRANSMIT_WRAP, Submitted) > OFFSET_OF(IP4_TRANSMIT_WRAP, Packet) &&
        OFFSET_OF(IP4_TRANSMIT_WRAP, SecondsLeft) > OFFSET_OF(IP4_TRANSMIT_WRAP, Submitted),
    "IP4_TRANSMIT_WRAP field order");

// Set once the EFI_IPSEC2_PROTOCOL notification has run; only then do the transmit and receive
// paths look the protocol up. Initially FALSE.
extern BOOLEAN IpSecPresent;

// The next IPv4 Identification value; advanced by the transmit path, seeded by every Start.
extern UINT16 Ip4NextIdentification;
