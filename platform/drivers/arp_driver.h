// The platform's ARP driver: a driver-binding driver that takes every controller carrying the
// managed network service binding and publishes on it the ARP service binding, whose children
// each get an EFI_ARP_PROTOCOL; one MNP child (EtherType 0x0806) and one cache per controller.
// Relies on boot services and the MNP protocols only.
#pragma once

#include "uefi/protocol/arp.h"
#include "uefi/protocol/driver_binding.h"

#define ARP_DRIVER_VERSION 0x10u

// Installs the driver binding on *DriverBindingHandle (a new handle when it is none), with
// ImageHandle as the image that owns it. EFI_ALREADY_STARTED when it is installed already.
// Controllers are bound by the driver model (ConnectController).
EFI_STATUS ArpDriverInstall(EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle);

// Stops every controller the driver manages (children destroyed, service bindings
// uninstalled, MNP children given back) and uninstalls the driver binding. The error of the
// first controller that cannot be stopped is returned and the binding stays installed.
EFI_STATUS ArpDriverUninstall();

// The driver binding record while installed, else none.
EFI_DRIVER_BINDING_PROTOCOL *ArpDriverBinding();

// Why the ARP driver let a received packet go (or part of what it asked for): each controller
// counts its packets by reason.
enum ARP_DROP_REASON : UINT32 {
  ArpDropNotArp,        // the frame is not of the ARP type, or carries no data
  ArpDropTooShort,      // shorter than the fixed header or than the addresses it announces
  ArpDropNotEthernet,   // a hardware type or address length other than the card's
  ArpDropBadLength,     // a protocol address length of 0 or longer than the driver keeps
  ArpDropBadOperation,  // neither a request nor a reply
  ArpDropNoChild,       // no configured child speaks its protocol
  ArpDropOwnPacket,     // one of ours, come back
  ArpDropGroupSender,   // the sender claims a broadcast or multicast hardware address
  ArpDropDenied,        // a deny entry names the sender
  ArpDropNoMemory,      // what it taught could not be kept for want of memory
  ArpDropReplyNotSent,  // the answer it asked for could not be sent
  ArpDropReasonCount
};

struct ARP_DROP_COUNTERS {
  UINT64 Count[ArpDropReasonCount];
};

// A few words for the reason ("too short", ...); "unknown" for a value out of range.
const CHAR8 *ArpDropReasonName(UINT32 Reason);

// A copy of the drop counters of the controller's service. EFI_NOT_FOUND when the driver does
// not manage the controller (the counters go with the service).
EFI_STATUS ArpGetDropCounters(EFI_HANDLE Controller, ARP_DROP_COUNTERS *Counters);
