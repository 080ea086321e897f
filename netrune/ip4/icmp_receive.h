// Where the receive path hands ICMP messages. Until the driver answers echo requests and
// applies redirects itself, error messages and the queries it does not answer go to the
// instances, and everything else is dropped. Relies on the service record.
#pragma once

#include "netrune/ip4/ip4_records.h"

// Takes the packet (the message; Header is the host-order IPv4 header). EFI_INVALID_PARAMETER
// for a dropped message, else the delivery's status.
EFI_STATUS Ip4IcmpReceive(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header, NET_PACKET *Packet);
