// The managed network driver's records (per-controller service, per-child instance, transmit
// and receive bookkeeping) and the routines its files share. Relies on the MNP, SNP and DPC
// declarations of uefi/ and on common/lib lists.
#pragma once

#include "common/lib/list.h"
#include "common/wire/ethernet.h"
#include "platform/drivers/mnp_driver.h"
#include "uefi/protocol/dpc.h"
#include "uefi/protocol/managed_network.h"
#include "uefi/system_table.h"

#define MNP_SERVICE_SIGNATURE SIGNATURE_32('M', 'N', 'P', 'S')
#define MNP_CHILD_SIGNATURE SIGNATURE_32('M', 'N', 'P', 'C')
#define MNP_TX_SIGNATURE SIGNATURE_32('M', 'N', 'T', 'X')
#define MNP_RX_BUFFER_SIGNATURE SIGNATURE_32('M', 'N', 'R', 'B')
#define MNP_RX_WRAP_SIGNATURE SIGNATURE_32('M', 'N', 'R', 'W')

// The background poll: every 10 ms (timer units of 100 ns), which is also the step by which
// queue time-outs count down.
#define MNP_POLL_PERIOD 100000u
#define MNP_POLL_PERIOD_US 10000u
// Frames a child keeps while it has no receive token; later ones are dropped for that child.
#define MNP_RX_QUEUE_LIMIT 128u
// Frames taken from the card in one poll, so that a flooding peer cannot hold the caller.
#define MNP_POLL_FRAME_LIMIT 256u
// Transmit buffers collected from the card in one pass of GetStatus.
#define MNP_RECYCLE_LIMIT 256u

struct MNP_CHILD;

// One controller: the SNP opened BY_DRIVER and the MNP service binding installed on it.
struct MNP_SERVICE {
  UINT32 Signature;
  LIST_ENTRY Link;  // in the driver's list of services
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE DriverBindingHandle;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  LIST_ENTRY Children;  // MNP_CHILD.Link
  UINTN ChildCount;
  UINTN ConfiguredCount;
  EFI_EVENT PollTimer;
  BOOLEAN TimerArmed;
  // What Start did to the card, so that Stop gives it back in the state it was found.
  BOOLEAN StartedSnp;
  BOOLEAN InitializedSnp;
  UINT8 *Scratch;  // one frame of the card's largest size, the landing place of SNP Receive
  UINT32 ScratchSize;
  LIST_ENTRY InFlight;  // MNP_TX handed to the card, buffer not yet given back by GetStatus
  LIST_ENTRY Orphans;   // MNP_RX_WRAP delivered to a child that is gone, not yet recycled
  MNP_DROP_COUNTERS Drops;
};

struct MNP_GROUP {
  LIST_ENTRY Link;
  EFI_MAC_ADDRESS Address;  // first HwAddressSize bytes significant, the rest zero
};

// A receive token waiting for a frame.
struct MNP_TOKEN_ENTRY {
  LIST_ENTRY Link;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
};

struct MNP_CHILD {
  UINT32 Signature;
  LIST_ENTRY Link;  // in the service's Children
  MNP_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;
  BOOLEAN Configured;
  BOOLEAN Destroying;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  LIST_ENTRY Groups;  // MNP_GROUP, in joining order
  UINTN GroupCount;
  LIST_ENTRY RxTokens;  // MNP_TOKEN_ENTRY, first come first served
  LIST_ENTRY TxQueue;   // MNP_TX the card could not take yet (it answered EFI_NOT_READY)
  LIST_ENTRY Received;  // MNP_RX_WRAP waiting for a receive token
  UINTN ReceivedCount;
  LIST_ENTRY Delivered;  // MNP_RX_WRAP handed out, until the receiver signals RecycleEvent
};

// One frame on its way out. The frame bytes follow the record in the same allocation; the
// card gets a pointer to them and hands it back through GetStatus.
struct MNP_TX {
  UINT32 Signature;
  LIST_ENTRY Link;  // in the child's TxQueue or the service's InFlight
  MNP_CHILD *Child;
  // The caller's token; none once it was completed early (cancelled while the card still
  // holds the buffer): the record then only waits for its buffer.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
  BOOLEAN Timed;  // TimeLeftUs counts down while queued
  UINT32 TimeLeftUs;
  UINT32 FrameLength;
  UINT32 SnpHeaderSize;  // non-zero: the card writes the media header from the fields below
  EFI_MAC_ADDRESS Destination;
  EFI_MAC_ADDRESS Source;
  UINT16 ProtocolType;
};

// A received frame shared by every child that accepted it; the last recycle frees it.
// RefCnt always equals the number of MNP_RX_WRAP records that point at the buffer.
struct MNP_RX_BUFFER {
  UINT32 Signature;
  INTN RefCnt;
  UINT32 Length;
};

// One child's view of a received frame: the receive data it gets and its recycle event.
struct MNP_RX_WRAP {
  UINT32 Signature;
  LIST_ENTRY Link;  // in the child's Received or Delivered, or the service's Orphans
  MNP_CHILD *Child;
  MNP_RX_BUFFER *Buffer;
  BOOLEAN Timed;
  UINT32 TimeLeftUs;
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
};

inline UINT8 *MnpTxFrame(MNP_TX *Tx) {
  return (UINT8 *)(Tx + 1);
}
// Two bytes of padding put the data after a 14-byte media header on a 4-byte boundary, so
// that consumers may read the IPv4 header in place on strict-alignment processors.
#define MNP_RX_ALIGN_PAD 2u
static_assert(sizeof(MNP_RX_BUFFER) % 8 == 0, "frame bytes start 8-byte aligned");
inline UINT8 *MnpRxBytes(MNP_RX_BUFFER *Buffer) {
  return (UINT8 *)(Buffer + 1) + MNP_RX_ALIGN_PAD;
}

// The largest payload a child may send: the card's MaxPacketSize, except that an Ethernet card
// reporting a whole frame's size there (payload, header, VLAN tag and frame check sequence:
// one firmware's network card says 1522) is taken at the Ethernet payload of 1500.
UINT32 MnpMaxPayload(const EFI_SIMPLE_NETWORK_MODE *Mode);

// Whether the card's media header is laid out as Ethernet's (destination, source, type field)
// for its address size, the only layout the receive path takes apart.
BOOLEAN MnpMediaHeaderParsable(const EFI_SIMPLE_NETWORK_MODE *Mode);

// The card's broadcast address, except that an Ethernet card leaving the field all zeros (one
// firmware's network card never fills it in) is given Ethernet's all-ones address: frames sent
// to zeros reach no one, and frames to all ones would pass for multicast.
VOID MnpBroadcastAddress(const EFI_SIMPLE_NETWORK_MODE *Mode, EFI_MAC_ADDRESS *Broadcast);

// ---- mnp_protocol.cpp ----
// Fills a child's protocol record from the template.
VOID MnpInitChildProtocol(MNP_CHILD *Child);
// Back to unconfigured: every token cancelled (EFI_ABORTED), queued frames dropped, groups
// left; frames already delivered stay until they are recycled. Callers hold TPL_CALLBACK.
VOID MnpChildReset(MNP_CHILD *Child);

// ---- mnp_transmit.cpp ----
// Checks a transmit token against the card's mode; EFI_SUCCESS or EFI_INVALID_PARAMETER.
EFI_STATUS MnpCheckTransmitToken(MNP_SERVICE *Service, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Builds the frame and hands it to the card, or queues it when the card is busy. On success
// the token's event is signalled exactly once later (or already was); on an error nothing is
// kept and the token is untouched.
EFI_STATUS MnpTransmitToken(MNP_CHILD *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Collects the buffers the card has sent and completes their tokens; sends queued frames the
// card can take now. Returns the number of buffers collected.
UINTN MnpCollectTransmitted(MNP_SERVICE *Service);
BOOLEAN MnpTransmitPending(MNP_SERVICE *Service, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Completes the child's transmit tokens (all of them when Token is none) with Status.
// Returns how many it found.
UINTN MnpAbortTransmits(MNP_CHILD *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token,
                        EFI_STATUS Status);
// Counts queued frames down by Elapsed microseconds; expired ones complete with EFI_TIMEOUT.
VOID MnpAgeTransmits(MNP_CHILD *Child, UINT32 ElapsedUs);
// Frees what the service still holds of transmissions (after the card was shut down).
VOID MnpFreeInFlight(MNP_SERVICE *Service);

// ---- mnp_receive.cpp ----
// Counts one frame let go for Reason and says so at the info level.
VOID MnpCountDrop(MNP_SERVICE *Service, MNP_DROP_REASON Reason);
// Takes the frames the card has and queues them on the children that accept them, then
// completes waiting receive tokens. Returns the number of frames taken from the card.
UINTN MnpReceiveFrames(MNP_SERVICE *Service);
// Hands queued frames to the child's waiting receive tokens, oldest first.
VOID MnpDeliverReceived(MNP_CHILD *Child);
// Completes the child's receive tokens (all of them when Token is none) with Status.
// Returns how many it found.
UINTN MnpAbortReceives(MNP_CHILD *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token,
                       EFI_STATUS Status);
BOOLEAN MnpReceivePending(MNP_CHILD *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Drops the frames queued for the child and not yet handed out.
VOID MnpFlushReceived(MNP_CHILD *Child);
// Counts queued frames down; expired ones are dropped.
VOID MnpAgeReceived(MNP_CHILD *Child, UINT32 ElapsedUs);
// Moves the child's delivered frames to the service (the child goes away first).
VOID MnpOrphanDelivered(MNP_CHILD *Child);
// Frees frames nobody recycled (the service goes away).
VOID MnpFreeOrphans(MNP_SERVICE *Service);
// Brings the card's receive filters in line with the configured children.
EFI_STATUS MnpApplyReceiveFilters(MNP_SERVICE *Service);

// ---- mnp_service.cpp ----
// One poll of the card: transmit buffers collected, frames received and delivered. Returns
// whether anything came in or went out. Callers hold TPL_CALLBACK.
BOOLEAN MnpPollService(MNP_SERVICE *Service);
// Creates the service's poll timer (not yet armed), or returns the event's failure.
EFI_STATUS MnpCreatePollTimer(MNP_SERVICE *Service);
// Cancels and closes the poll timer, if there is one.
VOID MnpClosePollTimer(MNP_SERVICE *Service);
// Arms the poll timer while some child is configured, cancels it otherwise.
VOID MnpUpdatePollTimer(MNP_SERVICE *Service);
// Runs the deferred procedures queued by the completions just signalled. Called at the
// caller's TPL after the member's own TPL was restored, so that notify functions pending at
// TPL_CALLBACK have run and queued theirs.
VOID MnpDispatchDeferred(MNP_SERVICE *Service);
// The card brought to the initialized state (started and initialized when it was not).
EFI_STATUS MnpEnsureSnpReady(MNP_SERVICE *Service);
// The card given back as MnpEnsureSnpReady found it (shut down and stopped only where it did
// that itself), after the buffers it has sent were collected.
VOID MnpReleaseCard(MNP_SERVICE *Service);
EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
