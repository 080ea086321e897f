// Configure: which station addresses an instance may own, the rules for configuring a
// configured instance again, binding to the default (primary) interface or to a shared
// interface of its own address, and the MNP child's promiscuous reception that follows the
// instances. Relies on the link interface, the route tables, the interface lookup and the
// configuration policy's DHCP start.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "netrune/config/config2.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/instance.h"
#include "netrune/ip4/route_table.h"
#include "netrune/netlib/address.h"
#include "netrune/netlib/deferred.h"

namespace {

// Notify function of the service's ReconfigureEvent, at TPL_NOTIFY: the work waits for the
// next dispatch at TPL_CALLBACK.
VOID EFIAPI Ip4ServiceReconfigureNotify(EFI_EVENT Event, VOID *Context) {
  NetQueueDeferred(TPL_CALLBACK, Ip4ServiceRestartAutoConfig, Context);
}

VOID CloseReconfigureEvent(IP4_SERVICE_BLOCK *IpSb) {
  if (IpSb->ReconfigureEvent != nullptr) {
    gBS->CloseEvent(IpSb->ReconfigureEvent);
    IpSb->ReconfigureEvent = nullptr;
  }
}

// The primary interface with a reference taken on it and on the primary route table, which the
// instance's table chains to; automatic configuration is started while the service has no
// address. EFI_DEVICE_ERROR when a failed rebuild left the service without them.
EFI_STATUS BindDefaultInterface(IP4_PROTOCOL_INSTANCE *Instance, IP4_LINK_INTERFACE **Interface) {
  IP4_SERVICE_BLOCK *IpSb = Instance->OwnerService;
  if (IpSb->PrimaryInterface == nullptr || IpSb->PrimaryRouteTable == nullptr) {
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "Ip4: no primary interface; restart the controller\n");
    return EFI_DEVICE_ERROR;
  }
  if (IpSb->ServiceState == IP4_SB_UNCONFIGURED) {
    if (IpSb->ReconfigureEvent == nullptr) {
      EFI_STATUS Status =
          gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4ServiceReconfigureNotify, IpSb,
                           &IpSb->ReconfigureEvent);
      if (EFI_ERROR(Status)) {
        IpSb->ReconfigureEvent = nullptr;
        return Status;
      }
    }
    // Without a DHCP4 service yet the policy watches for one and starts when it arrives: the
    // instance waits for the address as it would for a slow server.
    EFI_STATUS Status = Ip4Config2StartDhcp(&IpSb->Config2State);
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
      CloseReconfigureEvent(IpSb);
      return Status;
    }
  }
  IpSb->PrimaryInterface->RefCnt++;
  IpSb->PrimaryRouteTable->RefCnt++;
  Instance->PrivateRoutes->Next = IpSb->PrimaryRouteTable;
  *Interface = IpSb->PrimaryInterface;
  return EFI_SUCCESS;
}

// The configured interface of exactly this address and mask, shared, or a new one.
EFI_STATUS BindOwnInterface(IP4_PROTOCOL_INSTANCE *Instance, UINT32 Address, UINT32 Mask,
                            IP4_LINK_INTERFACE **Interface) {
  IP4_SERVICE_BLOCK *IpSb = Instance->OwnerService;
  IP4_LINK_INTERFACE *Found = Ip4LookupInterfaceByStation(IpSb, Address, Mask);
  if (Found != nullptr) {
    Found->RefCnt++;
  } else {
    Found = Ip4LinkCreate(IpSb->ManagedNetwork, IpSb->ControllerHandle, IpSb->DriverBindingHandle);
    if (Found == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(Ip4LinkConfigure(Found, Address, Mask))) {
      Ip4LinkRelease(Found, Instance);
      return EFI_DEVICE_ERROR;
    }
    InsertTailList(&IpSb->InterfaceList, &Found->ServiceLink);
  }
  // The direct route of its own subnet; present already only if the application added it.
  Ip4RtAdd(Instance->PrivateRoutes, Address, Mask, 0);
  *Interface = Found;
  return EFI_SUCCESS;
}

VOID ReleasePrivateRoutes(IP4_PROTOCOL_INSTANCE *Instance) {
  if (Instance->PrivateRoutes->Next != nullptr) {
    Ip4RtTableRelease(Instance->PrivateRoutes->Next);
  }
  Ip4RtTableRelease(Instance->PrivateRoutes);
  Instance->PrivateRoutes = nullptr;
}

// The configuration of an instance not yet CONFIGURED. EFI_NO_MAPPING: configured, waiting for
// the default address.
EFI_STATUS ApplyFirstConfig(IP4_PROTOCOL_INSTANCE *Instance, const EFI_IP4_CONFIG_DATA *Config) {
  IP4_SERVICE_BLOCK *IpSb = Instance->OwnerService;
  Instance->PrivateRoutes = Ip4RtTableCreate();
  if (Instance->PrivateRoutes == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  IP4_LINK_INTERFACE *Interface = nullptr;
  EFI_STATUS Status = Config->UseDefaultAddress
                          ? BindDefaultInterface(Instance, &Interface)
                          : BindOwnInterface(Instance, Ip4HostAddress(Config->StationAddress),
                                             Ip4HostAddress(Config->SubnetMask), &Interface);
  if (EFI_ERROR(Status)) {
    goto OnErrorRoutes;
  }
  Instance->BoundInterface = Interface;

  // The instance becomes a child of the ARP child for the driver model, which stops it before
  // the ARP child goes.
  if (Interface->ArpProtocol != nullptr) {
    VOID *Arp = nullptr;
    Status = gBS->OpenProtocol(Interface->ArpChild, &kEfiArpProtocolGuid, &Arp,
                               IpSb->DriverBindingHandle, Instance->ChildHandle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      // The interface reference stays in BoundInterface for the next reset to give back.
      CloseReconfigureEvent(IpSb);
      goto OnErrorRoutes;
    }
  }

  InsertTailList(&Interface->IpInstances, &Instance->InterfaceLink);
  CopyMem(&Instance->ActiveConfig, Config, sizeof(Instance->ActiveConfig));
  Instance->InstanceState = IP4_INSTANCE_CONFIGURED;
  return Config->UseDefaultAddress && !Interface->Configured ? EFI_NO_MAPPING : EFI_SUCCESS;

OnErrorRoutes:
  ReleasePrivateRoutes(Instance);
  return Status;
}

}  // namespace

BOOLEAN Ip4IsUsableStationAddress(UINT32 Address, UINT32 Mask) {
  if (Mask == 0) {
    return Address == 0;
  }
  UINT32 Prefix = NetPrefixLength(Mask);
  if (Prefix >= NET_PREFIX_MASK_COUNT) {
    return FALSE;
  }
  UINT32 Class = NetAddressClass(Address);
  if (Class > NET_CLASS_C) {
    return FALSE;
  }
  if ((Address & Mask) == Address || (Address | ~Mask) == Address) {
    return FALSE;
  }
  // Nor the broadcast of its classful network when the subnet is wider than that network.
  UINT32 NetworkPrefix = Prefix < 8 * Class ? Prefix : 8 * Class;
  return (Address | ~NetPrefixMasks[NetworkPrefix]) != Address;
}

BOOLEAN Ip4InstanceAddressNotReady(const IP4_PROTOCOL_INSTANCE *Instance) {
  return Instance->ActiveConfig.UseDefaultAddress && Instance->BoundInterface != nullptr &&
         !Instance->BoundInterface->Configured;
}

EFI_STATUS Ip4InstanceReadyStatus(const IP4_PROTOCOL_INSTANCE *Instance) {
  if (Instance->InstanceState != IP4_INSTANCE_CONFIGURED) {
    return EFI_NOT_STARTED;
  }
  return Ip4InstanceAddressNotReady(Instance) ? EFI_NO_MAPPING : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *IpConfigData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_PROTOCOL_INSTANCE *Instance = IP4_INSTANCE_FROM_PROTOCOL(This);
  IP4_SERVICE_BLOCK *IpSb = Instance->OwnerService;
  TplGuard Guard(TPL_CALLBACK);
  EFI_STATUS Status;

  if (IpConfigData != nullptr) {
    UINT32 Address = Ip4HostAddress(IpConfigData->StationAddress);
    UINT32 Mask = Ip4HostAddress(IpConfigData->SubnetMask);
    BOOLEAN UseDefault = IpConfigData->UseDefaultAddress != FALSE;
    if (!UseDefault && !Ip4IsUsableStationAddress(Address, Mask)) {
      return EFI_INVALID_PARAMETER;
    }
    if (Instance->InstanceState == IP4_INSTANCE_CONFIGURED) {
      const EFI_IP4_CONFIG_DATA *Old = &Instance->ActiveConfig;
      if (UseDefault != (Old->UseDefaultAddress != FALSE)) {
        return EFI_ALREADY_STARTED;
      }
      if (!UseDefault && (CompareMem(&Old->StationAddress, &IpConfigData->StationAddress,
                                     sizeof(EFI_IPv4_ADDRESS)) != 0 ||
                          CompareMem(&Old->SubnetMask, &IpConfigData->SubnetMask,
                                     sizeof(EFI_IPv4_ADDRESS)) != 0)) {
        return EFI_ALREADY_STARTED;
      }
      if (UseDefault && !Instance->BoundInterface->Configured) {
        return EFI_NO_MAPPING;
      }
      // Only the settings beside the address change: what is pending was sent under the old.
      Status =
          EFI_ERROR(Ip4InstanceCancelTokens(Instance, nullptr)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
      if (!EFI_ERROR(Status)) {
        CopyMem(&Instance->ActiveConfig, IpConfigData, sizeof(Instance->ActiveConfig));
      }
    } else {
      Status = ApplyFirstConfig(Instance, IpConfigData);
    }
  } else {
    Status = Ip4InstanceReset(Instance);
    if (Instance->InstanceState == IP4_INSTANCE_CONFIGURED) {
      Instance->InstanceState = IP4_INSTANCE_UNCONFIGURED;
    }
  }

  Ip4ServiceApplyMnpConfig(IpSb, FALSE);
  return Status;
}

EFI_STATUS Ip4ServiceApplyMnpConfig(IP4_SERVICE_BLOCK *IpSb, BOOLEAN Force) {
  ASSERT(IpSb != nullptr && IpSb->ManagedNetwork != nullptr);
  BOOLEAN Promiscuous = FALSE;
  if (!Force) {
    LIST_ENTRY *Link;
    LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
      IP4_LINK_INTERFACE *Interface =
          CR(Link, IP4_LINK_INTERFACE, ServiceLink, IP4_LINK_INTERFACE_SIGNATURE);
      Interface->PromiscuousReceive = FALSE;
      LIST_ENTRY *Bound;
      LIST_FOR_EACH(Bound, &Interface->IpInstances) {
        IP4_PROTOCOL_INSTANCE *Instance = BASE_CR(Bound, IP4_PROTOCOL_INSTANCE, InterfaceLink);
        if (Instance->ActiveConfig.AcceptPromiscuous) {
          Interface->PromiscuousReceive = TRUE;
        }
      }
      Promiscuous = Promiscuous || Interface->PromiscuousReceive;
    }
    if (Promiscuous == (IpSb->MnpConfig.EnablePromiscuousReceive != FALSE)) {
      return EFI_SUCCESS;
    }
    IpSb->MnpConfig.EnablePromiscuousReceive = Promiscuous;
  }
  EFI_STATUS Status = IpSb->ManagedNetwork->Configure(IpSb->ManagedNetwork, &IpSb->MnpConfig);
  if (EFI_ERROR(Status) && !Force) {
    IpSb->MnpConfig.EnablePromiscuousReceive = !Promiscuous;
  }
  return Status;
}

VOID EFIAPI Ip4ServiceRestartAutoConfig(VOID *Context) {
  IP4_SERVICE_BLOCK *IpSb = (IP4_SERVICE_BLOCK *)Context;
  ASSERT(IpSb != nullptr && IpSb->Signature == IP4_SERVICE_SIGNATURE);
  if (IpSb->ServiceState == IP4_SB_DESTROYING) {
    return;
  }
  if (IpSb->ServiceState > IP4_SB_UNCONFIGURED) {
    IpSb->ServiceState = IP4_SB_UNCONFIGURED;
  }
  IpSb->Reconfiguring = TRUE;
  Ip4Config2StartDhcp(&IpSb->Config2State);
}
