// The ARP driver's records (per-controller service over an MNP child of its own, per-child
// instance, cache entries, pending resolutions and their waiters) and the routines its files
// share. Relies on the ARP, MNP and DPC declarations of uefi/ and on common/lib lists.
#pragma once

#include "common/lib/list.h"
#include "common/wire/arp.h"
#include "common/wire/ethernet.h"
#include "platform/drivers/arp_driver.h"
#include "uefi/protocol/arp.h"
#include "uefi/protocol/dpc.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/system_table.h"

#define ARP_SERVICE_SIGNATURE SIGNATURE_32('A', 'R', 'P', 'S')
#define ARP_INSTANCE_SIGNATURE SIGNATURE_32('A', 'R', 'P', 'I')
#define ARP_ENTRY_SIGNATURE SIGNATURE_32('A', 'R', 'P', 'E')
#define ARP_PENDING_SIGNATURE SIGNATURE_32('A', 'R', 'P', 'P')
#define ARP_TX_SIGNATURE SIGNATURE_32('A', 'R', 'P', 'T')

#define ARP_MAX_SW_LENGTH 16u
#define ARP_MAX_HW_LENGTH 32u

// The service's clock: a periodic tick at TPL_CALLBACK; every time-out counts down by it.
// Times are in 100 ns units, as EFI_ARP_CONFIG_DATA gives them.
#define ARP_TICK 1000000u
// What a zero in EFI_ARP_CONFIG_DATA selects: entries live five minutes; a request is sent,
// then repeated twice a second apart, and fails a second after the last one (three seconds
// in all).
#define ARP_DEFAULT_ENTRY_TIMEOUT 3000000000u
#define ARP_DEFAULT_RETRY_COUNT 2u
#define ARP_DEFAULT_RETRY_TIMEOUT 10000000u

struct ARP_INSTANCE;

// One controller: the MNP child (EtherType ARP) opened BY_DRIVER, its one receive token,
// the cache shared by every ARP child of the controller, and the ARP service binding.
struct ARP_SERVICE {
  UINT32 Signature;
  LIST_ENTRY Link;  // in the driver's list of services
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE DriverBindingHandle;
  EFI_HANDLE MnpChildHandle;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_DPC_PROTOCOL *Dpc;  // none when the platform has no deferred procedure service
  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPosted;
  BOOLEAN Stopping;
  EFI_EVENT Tick;
  LIST_ENTRY Children;  // ARP_INSTANCE.Link
  UINTN ChildCount;
  LIST_ENTRY Cache;     // ARP_ENTRY: resolved (static and dynamic) and deny entries
  LIST_ENTRY Pending;   // ARP_PENDING: resolutions in progress, one per protocol address
  LIST_ENTRY InFlight;  // ARP_TX handed to the MNP and not yet completed
  ARP_DROP_COUNTERS Drops;
};

// One ARP child: its protocol and configuration. StationAddress of Config points to Station.
struct ARP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;  // in the service's Children
  ARP_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_ARP_PROTOCOL Protocol;
  BOOLEAN Configured;
  BOOLEAN Destroying;
  EFI_ARP_CONFIG_DATA Config;  // time-outs and retry count with the defaults filled in
  UINT8 Station[ARP_MAX_SW_LENGTH];
};

// A cache entry. A deny entry may carry only one of the two addresses. Protocol and hardware
// addresses, here and in the records below, are the byte strings the wire carries (network
// order), whatever protocol they belong to.
struct ARP_ENTRY {
  UINT32 Signature;
  LIST_ENTRY Link;  // in the service's Cache
  UINT16 SwType;
  UINT8 SwLength;
  BOOLEAN HasSw;
  BOOLEAN HasHw;
  BOOLEAN Deny;
  BOOLEAN Static;   // never ages (added with a time-out of 0)
  UINT64 TimeLeft;  // 100 ns units, dynamic entries
  UINT64 Lifetime;  // what a refresh gives back
  UINT8 Sw[ARP_MAX_SW_LENGTH];
  UINT8 Hw[ARP_MAX_HW_LENGTH];
};

// Someone waiting for a resolution: the event to signal and where the answer goes.
struct ARP_WAITER {
  LIST_ENTRY Link;  // in ARP_PENDING.Waiters
  ARP_INSTANCE *Instance;
  EFI_EVENT Event;
  VOID *HwAddress;
};

// A resolution in progress: requests sent on behalf of Owner (its station address and retry
// settings), until an answer comes or the retries run out.
struct ARP_PENDING {
  UINT32 Signature;
  LIST_ENTRY Link;  // in the service's Pending
  ARP_INSTANCE *Owner;
  UINT16 SwType;
  UINT8 SwLength;
  UINT8 Sw[ARP_MAX_SW_LENGTH];
  UINT32 RetriesLeft;
  UINT64 TimeLeft;  // until the next retry or the failure
  BOOLEAN Due;      // fell due on the tick being handled
  LIST_ENTRY Waiters;
};

// One ARP packet on its way out; freed when its MNP token completes.
struct ARP_TX {
  UINT32 Signature;
  LIST_ENTRY Link;  // in the service's InFlight
  ARP_SERVICE *Service;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;
  EFI_MAC_ADDRESS Destination;
  EFI_MAC_ADDRESS Source;
  UINT8 Packet[ARP_HEADER_SIZE + 2 * (ARP_MAX_HW_LENGTH + ARP_MAX_SW_LENGTH)];  // ArpPacketSize
};

// ---- arp_protocol.cpp ----
extern const EFI_ARP_PROTOCOL gArpProtocolTemplate;
// Cancels the instance's waiters (their events signalled, answers zeroed) and hands its pending
// resolutions to another waiter or drops them; the instance keeps no state in the service.
VOID ArpInstanceForget(ARP_INSTANCE *Instance);

// ---- arp_cache.cpp ----
// Cache lookups by protocol or hardware address (the first HwAddressSize bytes).
ARP_ENTRY *ArpFindBySw(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength, const VOID *Sw);
ARP_ENTRY *ArpFindByHw(ARP_SERVICE *Service, const VOID *Hw);
ARP_PENDING *ArpFindPending(ARP_SERVICE *Service, UINT16 SwType, UINT8 SwLength, const VOID *Sw);
// Sends one ARP packet through the service's MNP child (from the instance's station address).
EFI_STATUS ArpSendPacket(ARP_SERVICE *Service, UINT16 Operation, UINT16 SwType, UINT8 SwLength,
                         const VOID *SenderSw, const VOID *TargetHw, const VOID *TargetSw,
                         const EFI_MAC_ADDRESS *Destination);
EFI_STATUS ArpSendRequest(ARP_PENDING *Pending);
// Completes a resolution: every waiter gets Hw (or zeros when Hw is none) and its event; the
// pending record is freed. The events are signalled after the record is gone, so that whatever
// their handlers do finds the service consistent.
VOID ArpCompletePending(ARP_SERVICE *Service, ARP_PENDING *Pending, const VOID *Hw);
// Runs the deferred procedures that the signalled events queued.
VOID ArpDispatchDeferred(ARP_SERVICE *Service);
// Counts one packet let go for Reason and says so at the info level.
VOID ArpCountDrop(ARP_SERVICE *Service, ARP_DROP_REASON Reason);
// One received ARP packet: learn the sender, answer a request for a configured address.
VOID ArpProcessPacket(ARP_SERVICE *Service, const UINT8 *Packet, UINT32 Length);
VOID EFIAPI ArpTickNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ArpReceiveNotify(EFI_EVENT Event, VOID *Context);
// Posts the receive token unless it is posted or the service is stopping.
EFI_STATUS ArpPostReceive(ARP_SERVICE *Service);
VOID ArpFreeCache(ARP_SERVICE *Service);
