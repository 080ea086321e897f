// The two entries of the IPv4 receive path that the configuration policy calls when it rebuilds
// the primary interface: the receive callback it posts the interface's receive request with, and
// the clean-up of the service's partially reassembled datagrams. Defined by the receive path.
// Relies on the link interface's callback type and the service record.
#pragma once

#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/link_interface.h"

// The IP4_LINK_DONE_CALLBACK of the primary interface's receive request; Context is the
// service.
VOID Ip4ReceiveFrame(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet, EFI_STATUS IoStatus,
                     UINT32 LinkFlags, VOID *Context);

// Frees every partially reassembled datagram of the table with its fragments.
VOID Ip4ReassemblyTableClean(IP4_REASSEMBLY_TABLE *Table);
