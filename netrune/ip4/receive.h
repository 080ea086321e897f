// The receive path of an IPv4 service: the callback of the primary interface's one receive
// request, the header checks in their fixed order that lead into reassembly, and the
// once-a-second ageing of what the service holds for later. Relies on the service record, the
// link interface and packet_info.h.
#pragma once

#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/link_interface.h"
#include "netrune/ip4/packet_info.h"

// IP4_LINK_DONE_CALLBACK of the primary interface's receive request; Context is the service.
// Takes the packet. Posts the next receive request after every frame except after a link error
// or while the service is being destroyed.
VOID Ip4ReceiveFrame(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet, EFI_STATUS IoStatus,
                     UINT32 LinkFlags, VOID *Context);

// Checks the datagram whose header (network order, the first bytes of *Packet) and options are
// given, fills its IP4_PACKET_INFO, turns the header to host order (the packet's Ip.Ip4), strips
// it and reassembles. EFI_SUCCESS when a complete datagram is ready in *Packet (possibly a new,
// reassembled one). EFI_INVALID_PARAMETER for a bad frame (*Packet is still the caller's) and
// for a fragment taken into reassembly (*Packet is then none).
EFI_STATUS Ip4CheckReceived(IP4_SERVICE_BLOCK *IpSb, NET_PACKET **Packet, EFI_IP4_HEADER *Header,
                            UINT8 *Options, UINT32 OptionsLength, UINT32 LinkFlags);

// The service tick's share of the receive side: ages reassembly entries and the datagrams
// queued on instances, then the instances' transmit tokens.
VOID Ip4PacketAgeTick(IP4_SERVICE_BLOCK *IpSb);
