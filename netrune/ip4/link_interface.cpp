// The link interface's life: creation from the MNP mode data, applying an address (broadcasts
// and the ARP child that serves it) and the reference-counted release that cancels frames and
// destroys the ARP child. Relies on netlib's service children and DPC wrapper, the boot services
// and link_internal.h.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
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
  // A receive callback that posts again on the cancellation would leave a request naming a
  // freed interface; a few more stops catch it.
  for (UINTN Attempt = 0; Attempt < 4 && Interface->PendingReceive != nullptr; Attempt++) {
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

  DropArpChild(Interface);
  RemoveEntryList(&Interface->ServiceLink);
  FreePool(Interface);
  return EFI_SUCCESS;
}
