// The platform's managed network driver (MNP): a driver-binding driver that takes every
// controller carrying EFI_SIMPLE_NETWORK_PROTOCOL and publishes on it the MNP service binding,
// whose children each get an EFI_MANAGED_NETWORK_PROTOCOL. Relies on boot services only.
#pragma once

#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/managed_network.h"

#define MNP_DRIVER_VERSION 0x10u

// Installs the driver binding on *DriverBindingHandle (a new handle when it is none), with
// ImageHandle as the image that owns it. EFI_ALREADY_STARTED when it is installed already.
// Controllers are bound by the driver model (ConnectController).
EFI_STATUS MnpDriverInstall(EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle);

// Disconnects the driver from every controller it manages (children destroyed, service
// bindings uninstalled, cards given back) and uninstalls the driver binding. The error of the
// first disconnect that fails is returned and the binding stays installed.
EFI_STATUS MnpDriverUninstall();

// The driver binding record while installed, else none.
EFI_DRIVER_BINDING_PROTOCOL *MnpDriverBinding();

// Why the MNP let a received frame go: each controller counts its frames by reason.
enum MNP_DROP_REASON : UINT32 {
  MnpDropNotEthernet,  // the card's mode no longer describes a media header laid out as Ethernet's
  MnpDropTooShort,     // shorter than the media header
  MnpDropTooLong,      // longer than the card's largest frame
  MnpDropCardOverrun,  // the card said it wrote more than the buffer it was given
  MnpDropNoChild,      // no configured child takes it
  MnpDropQueueFull,    // a child's queue was full (one count per child that lost it)
  MnpDropNoMemory,     // no memory for the frame, or for one child's share of it
  MnpDropExpired,      // it waited in a child's queue longer than the child allows
  MnpDropFlushed,      // the child was reset, reconfigured or destroyed with it queued
  MnpDropReasonCount
};

struct MNP_DROP_COUNTERS {
  UINT64 Count[MnpDropReasonCount];
};

// A few words for the reason ("too short", ...); "unknown" for a value out of range.
const CHAR8 *MnpDropReasonName(UINT32 Reason);

// A copy of the drop counters of the controller's service. EFI_NOT_FOUND when the driver does
// not manage the controller (the counters go with the service).
EFI_STATUS MnpGetDropCounters(EFI_HANDLE Controller, MNP_DROP_COUNTERS *Counters);
