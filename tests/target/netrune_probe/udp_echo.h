// A UDP echo service on one endpoint, as a step function that never waits: a datagram to its
// port comes back to its sender from that port with the same data; datagrams to other ports
// or larger than the buffer are counted and let go; the four bytes "stop" end the service and
// stay with the application unrecycled (so that whoever stops the driver next shows that the
// driver takes such a datagram back). Freestanding; relies on udp_endpoint.h.
#pragma once

#include "tests/target/netrune_probe/udp_endpoint.h"

struct UDP_ECHO {
  UDP_ENDPOINT *Endpoint;
  UINT16 Port;
  UINT8 *Buffer;  // the caller's, BufferSize bytes: the data of the datagram being echoed
  UINT32 BufferSize;
  BOOLEAN Sending;
  UINT32 SendingLength;
  BOOLEAN Stopped;  // "stop" came (its datagram is still held)
  UINT32 Echoed;
  UINT64 EchoedBytes;
  UINT32 Ignored;  // to another port, or too large
  UINT32 LastLength;
  EFI_IPv4_ADDRESS LastPeer;
  UINT16 LastPeerPort;
};

// Ready to run on Endpoint; nothing is sent or received yet.
VOID UdpEchoInit(UDP_ECHO *Echo, UDP_ENDPOINT *Endpoint, UINT16 Port, UINT8 *Buffer,
                 UINT32 BufferSize);

// Does what can be done now: completes the echo in flight, takes the next datagram. EFI_SUCCESS,
// or the failure of a receive or of an echo. *Event is set when this step finished an echo
// (Echoed, LastLength and LastPeer tell which) or saw "stop".
EFI_STATUS UdpEchoStep(UDP_ECHO *Echo, BOOLEAN *Event);
