// The instance side of a datagram handed to the transmit path: the sent callback that stores
// the link's status in the application's token, the release of the transmit wrap when the
// datagram's last reference goes, and the per-token ageing the service tick applies. Relies on
// the instance records, the link interface and the item map.
#pragma once

#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/link_interface.h"

// Sent callback of an instance's datagram (Context: its IP4_TRANSMIT_WRAP): the token's Status
// is the link's, then the packet is freed.
VOID Ip4InstancePacketSent(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet, EFI_STATUS IoStatus,
                           UINT32 LinkFlags, VOID *Context);

// Release callback of a transmit packet (Context: the wrap): signals the IPsec recycle event,
// takes the token out of the instance's map, signals it when the datagram was submitted, and
// frees the wrap.
VOID EFIAPI Ip4TransmitWrapRelease(VOID *Context);

// NetItemMapForEach procedure over an instance's TransmitTokens, once a second: a datagram
// whose time runs out has its frames cancelled with EFI_ABORTED. Always EFI_SUCCESS.
EFI_STATUS EFIAPI Ip4TransmitAgeEntry(NET_ITEM_MAP *Map, NET_ITEM_MAP_ENTRY *Item, VOID *Context);
