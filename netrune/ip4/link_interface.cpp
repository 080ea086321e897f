// The link interface's life: creation from the MNP mode data, applying an address (broadcasts
// and the ARP child that serves it), the queueing of completions with its fallback for a full
// DPC queue, the drop count, and the reference-counted release that cancels frames and
// destroys the ARP child. Relies on netlib's service children and DPC wrapper, the boot services
// and link_internal.h.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/link_internal.h"
#include "netrune/netlib/address.h"
#include "netrune/netlib/deferred.h"
#include "netrune/netlib/service_child.h"

BOOLEAN Ip4LinkOnList(const LIST_ENTRY *Head, const LIST_ENTRY *Node) {
  if (Node == Head) {
    return TRUE;
  }
  for (const LIST_ENTRY *Entry = Head->ForwardLink; Entry != Head; Entry = Entry->ForwardLink) {
    if (Entry == Node) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID Ip4LinkKeepMissedCompletion(IP4_LINK_INTERFACE *Interface, IP4_LINK_MISSED_COMPLETION *Missed,
                                 EFI_DPC_PROCEDURE Procedure, VOID *Context, EFI_STATUS Status) {
  // The completion must not be lost: the record it names stays listed, and its callback is owed.
  DEBUG_MSG(DEBUG_LEVEL_WARNING, "Ip4Link: completion not queued (%r), kept for the tick\n",
            Status);
  Missed->Procedure = Procedure;
  Missed->Context = Context;
  TplGuard Guard(TPL_NOTIFY);
  InsertTailList(&Interface->MissedCompletions, &Missed->Link);
}

VOID Ip4LinkRunMissedCompletions(IP4_LINK_INTERFACE *Interface) {
  ASSERT(Interface != nullptr);
  TplGuard Guard(TPL_CALLBACK);
  for (;;) {
    EFI_DPC_PROCEDURE Procedure = nullptr;
    VOID *Context = nullptr;
    {
      // The notify functions add to the list at TPL_NOTIFY.
      TplGuard Notify(TPL_NOTIFY);
      if (IsListEmpty(&Interface->MissedCompletions)) {
        break;
      }
      LIST_ENTRY *Link = GetFirstNode(&Interface->MissedCompletions);
      RemoveEntryList(Link);
      InitializeListHead(Link);
      IP4_LINK_MISSED_COMPLETION *Missed = BASE_CR(Link, IP4_LINK_MISSED_COMPLETION, Link);
      Procedure = Missed->Procedure;
      Context = Missed->Context;
    }
    // The procedure may free the record the entry lies in.
    Procedure(Context);
  }
}

namespace {

const CHAR8 *const mDropReasonNames[Ip4LinkDropReasonCount] = {"no receive data", "receive error",
                                                               "out of memory"};

}  // namespace

VOID Ip4LinkCountDrop(IP4_LINK_INTERFACE *Interface, IP4_LINK_DROP_REASON Reason) {
  Interface->Drops.Count[Reason]++;
  DEBUG_MSG(DEBUG_LEVEL_INFO, "Ip4Link: frame dropped: %a\n", mDropReasonNames[Reason]);
}

IP4_LINK_INTERFACE *Ip4LinkCreate(EFI_MANAGED_NETWORK_PROTOCOL *ManagedNetwork,
                                  EFI_HANDLE ControllerHandle, EFI_HANDLE DriverBindingHandle) {
  if (ManagedNetwork == nullptr) {
    return nullptr;
  }
  IP4_LINK_INTERFACE *Interface =
      (IP4_LINK_INTERFACE *)AllocateZeroPool(sizeof(IP4_LINK_INTERFACE));
  if (Interface == nullptr) {
    return nullptr;
  }
  Interface->Signature = IP4_LINK_INTERFACE_SIGNATURE;
  // Self-linked, so that releasing an interface nobody linked unlinks nothing.
  InitializeListHead(&Interface->ServiceLink);
  Interface->RefCnt = 1;
  Interface->Configured = FALSE;
  Interface->ControllerHandle = ControllerHandle;
  Interface->DriverBindingHandle = DriverBindingHandle;
  Interface->ManagedNetwork = ManagedNetwork;
  InitializeListHead(&Interface->ArpQues);
  InitializeListHead(&Interface->SentFrames);
  InitializeListHead(&Interface->IpInstances);
  InitializeListHead(&Interface->MissedCompletions);

  EFI_SIMPLE_NETWORK_MODE Mode;
  ZeroMem(&Mode, sizeof(Mode));
  EFI_STATUS Status = ManagedNetwork->GetModeData(ManagedNetwork, nullptr, &Mode);
  if (EFI_ERROR(Status)) {
    FreePool(Interface);
    return nullptr;
  }
  CopyMem(&Interface->MacAddress, &Mode.CurrentAddress, sizeof(EFI_MAC_ADDRESS));
  CopyMem(&Interface->BroadcastMacAddress, &Mode.BroadcastAddress, sizeof(EFI_MAC_ADDRESS));
  Interface->HwAddressSize = Mode.HwAddressSize;
  return Interface;
}

VOID Ip4LinkSetAddress(IP4_LINK_INTERFACE *Interface, UINT32 StationAddress, UINT32 SubnetMask) {
  ASSERT(Interface != nullptr);
  Interface->StationAddress = StationAddress;
  Interface->SubnetMask = SubnetMask;
  Interface->SubnetBroadcastAddress = StationAddress | ~SubnetMask;

  // Address 0 counts as class A, so its network broadcast keeps at most 8 bits.
  UINT32 Class = StationAddress == 0 ? NET_CLASS_A : NetAddressClass(StationAddress);
  ASSERT(Class >= NET_CLASS_A && Class <= NET_CLASS_C);
  UINT32 Prefix = NetPrefixLength(SubnetMask);
  ASSERT(Prefix < NET_PREFIX_MASK_COUNT);
  UINT32 ClassPrefix = 8 * Class;
  UINT32 NetworkPrefix = Prefix < ClassPrefix ? Prefix : ClassPrefix;
  if (NetworkPrefix >= NET_PREFIX_MASK_COUNT) {
    NetworkPrefix = NET_PREFIX_MASK_COUNT - 1;  // only reachable through a broken caller
  }
  Interface->NetworkBroadcastAddress = StationAddress | ~NetPrefixMasks[NetworkPrefix];
}

namespace {

// Closes and destroys the ARP child, if any, and forgets it.
VOID DropArpChild(IP4_LINK_INTERFACE *Interface) {
  if (Interface->ArpChild == nullptr) {
    return;
  }
  if (Interface->ArpProtocol != nullptr) {
    gBS->CloseProtocol(Interface->ArpChild, &kEfiArpProtocolGuid, Interface->DriverBindingHandle,
                       Interface->ControllerHandle);
    Interface->ArpProtocol = nullptr;
  }
  NetServiceChildDestroy(Interface->ControllerHandle, Interface->DriverBindingHandle,
                         &kEfiArpServiceBindingProtocolGuid, Interface->ArpChild);
  Interface->ArpChild = nullptr;
}

}  // namespace

EFI_STATUS Ip4LinkConfigure(IP4_LINK_INTERFACE *Interface, UINT32 StationAddress,
                            UINT32 SubnetMask) {
  ASSERT(Interface != nullptr);
  Ip4LinkSetAddress(Interface, StationAddress, SubnetMask);
  DropArpChild(Interface);

  if (StationAddress == 0) {
    // Such an interface reaches only broadcast and multicast next hops.
    Interface->Configured = TRUE;
    return EFI_SUCCESS;
  }

  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      NetServiceChildCreate(Interface->ControllerHandle, Interface->DriverBindingHandle,
                            &kEfiArpServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Interface->ArpChild = Child;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  Status =
      gBS->OpenProtocol(Child, &kEfiArpProtocolGuid, (VOID **)&Arp, Interface->DriverBindingHandle,
                        Interface->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    DropArpChild(Interface);
    return Status;
  }
  Interface->ArpProtocol = Arp;

  EFI_IPv4_ADDRESS StationNet = Ip4NetworkAddress(StationAddress);
  EFI_ARP_CONFIG_DATA ArpConfig;
  ZeroMem(&ArpConfig, sizeof(ArpConfig));
  ArpConfig.SwAddressType = IP4_ETHER_PROTO;
  ArpConfig.SwAddressLength = (UINT8)sizeof(StationNet);
  ArpConfig.StationAddress = &StationNet;
  // Zero time-outs and retries select the ARP driver's defaults.
  Status = Arp->Configure(Arp, &ArpConfig);
  if (EFI_ERROR(Status)) {
    DropArpChild(Interface);
    return Status;
  }
  Interface->Configured = TRUE;
  return EFI_SUCCESS;
}

BOOLEAN Ip4LinkIsInstanceFrame(IP4_FRAME_SEND_REQUEST *Request, VOID *Instance) {
  return Request->Instance == (IP4_PROTOCOL_INSTANCE *)Instance;
}

EFI_STATUS Ip4LinkRelease(IP4_LINK_INTERFACE *Interface, IP4_PROTOCOL_INSTANCE *Instance) {
  ASSERT(Interface != nullptr && Interface->RefCnt > 0);
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, Ip4LinkIsInstanceFrame, Instance);
  if (--Interface->RefCnt > 0) {
    return EFI_SUCCESS;
  }

  Ip4LinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
  // Completions the DPC queue could not take run now, before the records they name go. A
  // receive callback that posts again on the cancellation would leave a request naming a freed
  // interface; a few more stops catch it.
  for (UINTN Attempt = 0; Attempt < 4; Attempt++) {
    Ip4LinkRunMissedCompletions(Interface);
    if (Interface->PendingReceive == nullptr) {
      break;
    }
    Ip4LinkStopReceive(Interface);
  }
  ASSERT(Interface->PendingReceive == nullptr);
  // The MNP and ARP deliver cancellations before their Cancel returns; a completion that was
  // signalled but not yet run must still run before the records it names are freed.
  if (!IsListEmpty(&Interface->ArpQues) || !IsListEmpty(&Interface->SentFrames)) {
    NetDispatchDeferred();
  }
  ASSERT(IsListEmpty(&Interface->IpInstances));
  ASSERT(IsListEmpty(&Interface->ArpQues));
  ASSERT(IsListEmpty(&Interface->SentFrames));
  ASSERT(IsListEmpty(&Interface->MissedCompletions));

  DropArpChild(Interface);
  RemoveEntryList(&Interface->ServiceLink);
  FreePool(Interface);
  return EFI_SUCCESS;
}
