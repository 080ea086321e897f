// Helpers shared by the link interface's files (creation and address, transmit and cancel,
// receive): request clean-up, the list-membership test used by walks that callbacks may change
// under them, the queueing of completions with its fallback, and the drop count. Relies on
// link_interface.h.
#pragma once

#include "netrune/ip4/link_interface.h"
#include "netrune/netlib/deferred.h"
#include "uefi/system_table.h"

// Closes the request's event and frees it; the packet is untouched.
VOID Ip4LinkFreeSendRequest(IP4_FRAME_SEND_REQUEST *Request);

// Whether Node is Head or one of the nodes of Head's list.
BOOLEAN Ip4LinkOnList(const LIST_ENTRY *Head, const LIST_ENTRY *Node);

// Puts Missed on the interface's MissedCompletions for Ip4LinkRunMissedCompletions: the DPC
// queue refused Procedure(Context) with Status.
VOID Ip4LinkKeepMissedCompletion(IP4_LINK_INTERFACE *Interface, IP4_LINK_MISSED_COMPLETION *Missed,
                                 EFI_DPC_PROCEDURE Procedure, VOID *Context, EFI_STATUS Status);

// For the notify functions (TPL_NOTIFY): queues Procedure(Context) as a deferred procedure at
// TPL_CALLBACK, or, when the queue cannot take it, keeps Missed for the tick. Inline: every
// frame sent or received comes through here.
inline VOID Ip4LinkQueueCompletion(IP4_LINK_INTERFACE *Interface,
                                   IP4_LINK_MISSED_COMPLETION *Missed, EFI_DPC_PROCEDURE Procedure,
                                   VOID *Context) {
  EFI_STATUS Status = NetQueueDeferred(TPL_CALLBACK, Procedure, Context);
  if (EFI_ERROR(Status)) {
    Ip4LinkKeepMissedCompletion(Interface, Missed, Procedure, Context, Status);
  }
}

// Counts one received frame let go for Reason and says so at the info level.
VOID Ip4LinkCountDrop(IP4_LINK_INTERFACE *Interface, IP4_LINK_DROP_REASON Reason);
