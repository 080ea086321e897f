// The IPv4 configuration policy as the rest of the driver calls it: setting up and cleaning up
// the Config2 state a service embeds, and DHCP address acquisition on the service's controller.
// Relies on the service record (ip4_records.h), which embeds the state.
#pragma once

#include "netrune/ip4/ip4_records.h"

// Module-wide list of the live states, in ascending InterfaceIndex order.
extern LIST_ENTRY Ip4Config2StateList;

// Sets up the zero-filled state of a service whose PrimaryInterface, PrimaryRouteTable,
// MacAddressText and LinkMode exist: items, interface index and name, the saved variable (loaded
// and replayed, or written with the defaults), the protocol members and the form. On failure
// the caller releases the service, which calls Ip4Config2StateCleanup.
EFI_STATUS Ip4Config2StateInit(IP4_CONFIG2_STATE *Instance);

// Releases everything the state holds (DHCP child, events, item data, watchers, form) and
// leaves the module-wide list; nothing when the state was never made ready.
VOID Ip4Config2StateCleanup(IP4_CONFIG2_STATE *Instance);

// Starts acquiring an address through a DHCP4 child of the controller unless the service is
// already acquiring or configured or a child exists. Without a DHCP4 service on the controller
// it watches for one and starts by itself when one is installed.
EFI_STATUS Ip4Config2StartDhcp(IP4_CONFIG2_STATE *Instance);

// Stops, resets and destroys the DHCP4 child (the driver's Stop for that child, a change to the
// static policy, clean-up). A failing CloseProtocol is returned with the child left in place.
EFI_STATUS Ip4Config2DestroyDhcpChild(IP4_CONFIG2_STATE *Instance);
