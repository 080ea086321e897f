// A UDP endpoint of the tests' own over one EFI_IP4_PROTOCOL child of protocol 17: the child
// made through a controller's IPv4 service binding and configured as the caller says, one
// receive token always pending, one datagram in flight at a time (its header written here,
// the data sent from the caller's buffer), and datagrams that fail the UDP checks counted by
// reason and recycled. Nothing here waits: the caller polls (the probe stalls between polls,
// host tests move the model's clock). Freestanding; relies on the boot services of
// common/lib/globals.h and udp_datagram.h.
#pragma once

#include "tests/target/netrune_probe/udp_datagram.h"
#include "uefi/protocol/service_binding.h"

struct UDP_ENDPOINT {
  EFI_SERVICE_BINDING_PROTOCOL *Binding;
  EFI_HANDLE Child;
  EFI_IP4_PROTOCOL *Ip4;
  EFI_IP4_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPending;    // RxToken is with the instance
  BOOLEAN RxCompleted;  // its event was signalled
  EFI_IP4_COMPLETION_TOKEN TxToken;
  BOOLEAN TxPending;    // a datagram is in flight
  BOOLEAN TxCompleted;  // its event was signalled
  UINT8 TxHeader[UDP_HEADER_SIZE];
  // The transmit data with room for its two fragments: the header, then the caller's data.
  EFI_IP4_TRANSMIT_DATA TxData;
  EFI_IP4_FRAGMENT_DATA TxDataFragment;
  UINT64 Refused[UdpRefusalCount];  // received datagrams let go, by reason
};

// One accepted datagram, valid until UdpEndpointRecycle.
struct UDP_RECEIVED {
  UDP_DATAGRAM_VIEW View;
  EFI_IPv4_ADDRESS Source;
  EFI_IPv4_ADDRESS Destination;
  const EFI_IP4_RECEIVE_DATA *RxData;
};

// Creates a child of Controller's IPv4 service binding, configures it with Config (protocol
// 17 is the caller's to choose) and posts the first receive. EFI_NO_MAPPING from the
// configuration (a default address not there yet) counts as success. On failure nothing is
// left behind.
EFI_STATUS UdpEndpointOpen(UDP_ENDPOINT *Endpoint, EFI_HANDLE Controller,
                           const EFI_IP4_CONFIG_DATA *Config);

// Sends Length bytes of Data from SourcePort to Destination:DestinationPort; Data must stay
// valid until UdpEndpointSendDone says the datagram is gone. EFI_NOT_READY while another is in
// flight; otherwise the instance's Transmit status.
EFI_STATUS UdpEndpointSend(UDP_ENDPOINT *Endpoint, const EFI_IPv4_ADDRESS *Destination,
                           UINT16 SourcePort, UINT16 DestinationPort, const VOID *Data,
                           UINT32 Length);
// TRUE once the datagram in flight completed, with its status in *Status.
BOOLEAN UdpEndpointSendDone(UDP_ENDPOINT *Endpoint, EFI_STATUS *Status);

// The next accepted datagram: EFI_SUCCESS with *Received filled (recycle it with
// UdpEndpointRecycle), EFI_NOT_READY when none is there. Datagrams that fail the UDP checks are
// counted, recycled and skipped; a receive the instance ended with an error is returned as it.
EFI_STATUS UdpEndpointReceive(UDP_ENDPOINT *Endpoint, UDP_RECEIVED *Received);
// Gives the datagram back to the instance and posts the next receive.
EFI_STATUS UdpEndpointRecycle(UDP_ENDPOINT *Endpoint);

// The instance's Poll.
EFI_STATUS UdpEndpointPoll(UDP_ENDPOINT *Endpoint);

// Destroys the child (which completes the pending tokens), then closes the events. A
// datagram not recycled yet is left to the driver, which takes it back as the child goes.
EFI_STATUS UdpEndpointClose(UDP_ENDPOINT *Endpoint);
// For a child the driver destroyed itself (its Stop did, completing the pending tokens): only
// the events are closed; a datagram not recycled is the driver's again.
VOID UdpEndpointForget(UDP_ENDPOINT *Endpoint);
