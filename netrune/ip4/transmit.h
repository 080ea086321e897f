// The transmit path, the one way out for every IPv4 datagram: interface and next-hop choice,
// the header with its Identification, the IPsec hook, fragmentation into views of the caller's
// packet (last piece first), and cancelling what was handed to the link. Relies on the service
// and instance records, the link interface and the route tables.
#pragma once

#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/link_interface.h"

// Head room every piece gets for its header.
#define IP4_TRANSMIT_HEAD_SPACE 60u

// Sends Packet (payload only, at least 60 bytes of head room) with Header (host order; the
// path completes it) and Options. NextHop 0 routes the datagram. On EFI_SUCCESS Callback is
// called exactly once, with Packet, when the piece at offset 0 has been sent or has failed; on an
// error it is not called for Packet, and Packet stays the caller's either way. Errors:
// EFI_NO_MAPPING, EFI_NOT_FOUND, EFI_BAD_BUFFER_SIZE, EFI_OUT_OF_RESOURCES, an IPsec error or a
// link error (pieces already handed over are cancelled).
EFI_STATUS Ip4SendDatagram(IP4_SERVICE_BLOCK *IpSb, IP4_PROTOCOL_INSTANCE *Instance,
                           NET_PACKET *Packet, EFI_IP4_HEADER *Header, UINT8 *Options,
                           UINT32 OptionsLength, UINT32 NextHop, IP4_LINK_DONE_CALLBACK Callback,
                           VOID *Context);

// The interface a datagram from Source to Destination leaves by, or none.
IP4_LINK_INTERFACE *Ip4ChooseInterface(IP4_SERVICE_BLOCK *IpSb, UINT32 Destination, UINT32 Source);

// Cancels with IoStatus every frame on the interface whose packet or callback context is Packet
// (the datagram itself and the pieces cut from it).
VOID Ip4CancelDatagramFrames(IP4_LINK_INTERFACE *Interface, NET_PACKET *Packet,
                             EFI_STATUS IoStatus);

// Sent callback of the pieces and datagrams the driver made itself: frees the packet.
VOID Ip4SystemPacketSent(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet, EFI_STATUS IoStatus,
                         UINT32 LinkFlags, VOID *Context);
