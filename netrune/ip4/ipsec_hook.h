// The IPsec hook of both directions: hands a datagram to the optional EFI_IPSEC2_PROTOCOL and,
// when the IPsec service gives back other bytes, puts them in a new packet that keeps the old
// one (or the application's transmit wrap) alive until the service's buffers are recycled.
// Relies on the service and transmit wrap records and the IPsec protocol declaration.
#pragma once

#include "netrune/ip4/ip4_records.h"
#include "uefi/protocol/ipsec2.h"

// Ties a datagram rebuilt over the IPsec service's bytes to the packet it came from.
struct IP4_IPSEC_PACKET_HOLD {
  EFI_EVENT RecycleEvent;  // signalled when the rebuilt datagram is released, or none
  NET_PACKET *Packet;      // the packet it came from, kept alive meanwhile
};

// The protocol as located on first use (none until then). The driver never lets go of it.
extern EFI_IPSEC2_PROTOCOL *gIp4IpSec;

// Runs IPsec over the datagram when an IPsec service is present and enabled. *Header is the
// host-order header (in the packet's head room on the way in); *Packet, *Options and
// *OptionsLength may be replaced. Outbound with a transmit wrap, the new packet becomes the
// wrap's Packet (released through Ip4TransmitWrapRelease); otherwise the old packet lives on
// inside the new one. Inbound in transport mode the header is rebuilt in front of the new
// packet and *Header points at it; in tunnel mode the header comes back all zeros and the packet
// holds the inner datagram. EFI_SUCCESS or an error, with the old packet still the caller's.
// Inline, so that a datagram with no IPsec service installed costs one test; the work is
// Ip4IpSecProcess.
EFI_STATUS Ip4IpSecProcess(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER **Header, NET_PACKET **Packet,
                           UINT8 **Options, UINT32 *OptionsLength, EFI_IPSEC_TRAFFIC_DIR Direction,
                           IP4_TRANSMIT_WRAP *Wrap);
inline EFI_STATUS Ip4IpSecHook(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER **Header,
                               NET_PACKET **Packet, UINT8 **Options, UINT32 *OptionsLength,
                               EFI_IPSEC_TRAFFIC_DIR Direction, IP4_TRANSMIT_WRAP *Wrap) {
  if (!IpSecPresent) {
    return EFI_SUCCESS;
  }
  return Ip4IpSecProcess(IpSb, Header, Packet, Options, OptionsLength, Direction, Wrap);
}

// Undoes the outbound hook's replacement of a driver-made datagram (no transmit wrap): frees the
// rebuilt packet without the one it came from, which is returned to the caller.
NET_PACKET *Ip4IpSecGiveBack(NET_PACKET *Rebuilt);
