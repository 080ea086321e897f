// Where the receive path hands IGMP messages; they are consumed by the service and never
// delivered to instances. Relies on the service record.
#pragma once

#include "netrune/ip4/ip4_records.h"

// Takes the packet (the message; Header is the host-order IPv4 header). EFI_SUCCESS, or
// EFI_INVALID_PARAMETER for a dropped message.
EFI_STATUS Ip4IgmpReceive(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet);
