// Helpers shared by the link interface's files (creation and address, transmit and cancel,
// receive): request clean-up and the list-membership test used by walks that callbacks may
// change under them. Relies on link_interface.h.
#pragma once

#include "netrune/ip4/link_interface.h"
#include "uefi/system_table.h"

// Closes the request's event and frees it; the packet is untouched.
VOID Ip4LinkFreeSendRequest(IP4_FRAME_SEND_REQUEST *Request);

// Whether Node is Head or one of the nodes of Head's list.
BOOLEAN Ip4LinkOnList(const LIST_ENTRY *Head, const LIST_ENTRY *Node);
