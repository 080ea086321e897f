// DHCP address acquisition for the DHCP policy: a DHCP4 child of the controller's DHCP4 service
// asked for the mask, router and DNS servers, the lease applied when the exchange completes,
// and the child released right after (there is no renewal). Without a DHCP4 service a watch
// starts acquisition once the service is installed. Relies on netlib's service children and DPC
// wrapper, the boot services, common/wire/dhcp.h and config2_internal.h.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/wire/dhcp.h"
#include "netrune/config/config2_internal.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/netlib/deferred.h"
#include "netrune/netlib/service_child.h"

namespace {

// A notification for installations of the DHCP4 service binding on any handle, signalled once
// now in case the service appeared before the watch. Without one, acquisition waits for the
// next request.
VOID Ip4Config2WatchDhcpService(IP4_CONFIG2_STATE *Instance) {
  EFI_EVENT Watch = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4Config2DhcpServiceAppeared,
                                 Instance, &Watch))) {
    return;
  }
  if (EFI_ERROR(gBS->RegisterProtocolNotify(&kEfiDhcp4ServiceBindingProtocolGuid, Watch,
                                            &Instance->DhcpServiceRegistration))) {
    gBS->CloseEvent(Watch);
    return;
  }
  Instance->DhcpServiceWatch = Watch;
  gBS->SignalEvent(Watch);
}

// The lease's DNS servers: the first DNS option of the reply, when it holds whole addresses.
VOID Ip4Config2LearnDnsServers(IP4_CONFIG2_STATE *Instance, EFI_DHCP4_PACKET *Reply) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = Instance->Dhcp4;
  UINT32 Count = 0;
  EFI_STATUS Status = Dhcp4->Parse(Dhcp4, Reply, &Count, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Count == 0) {
    if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) {
      Instance->Drops.LeaseDnsIgnored++;
      DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4Config2: lease's reply not parsed (%r)\n", Status);
    }
    return;
  }
  UINT32 Room = Count;
  EFI_DHCP4_PACKET_OPTION **Options =
      (EFI_DHCP4_PACKET_OPTION **)AllocatePool(Room * sizeof(EFI_DHCP4_PACKET_OPTION *));
  if (Options == nullptr) {
    return;
  }
  if (!EFI_ERROR(Dhcp4->Parse(Dhcp4, Reply, &Count, Options))) {
    for (UINT32 I = 0; I < Count && I < Room; I++) {
      if (Options[I]->OpCode != DHCP_OPTION_DNS_SERVERS) {
        continue;
      }
      UINT8 Length = Options[I]->Length;
      if (Length == 0 || Length % sizeof(EFI_IPv4_ADDRESS) != 0 ||
          Ip4Config2StoreDnsList(Instance, Length, Options[I]->Data) == EFI_INVALID_PARAMETER) {
        Instance->Drops.LeaseDnsIgnored++;
        DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4Config2: lease's DNS option of %u bytes ignored\n",
                  (UINT32)Length);
      }
      break;  // only the first one counts
    }
  }
  FreePool(Options);
}

}  // namespace

EFI_STATUS Ip4Config2StartDhcp(IP4_CONFIG2_STATE *Instance) {
  ASSERT(Instance != nullptr);
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  if (IpSb->ServiceState != IP4_SB_UNCONFIGURED || Instance->Dhcp4Child != nullptr) {
    return EFI_SUCCESS;
  }
  // Under the static policy the service stays unconfigured until a manual address is set, also
  // when an instance asks for the default address.
  if (Instance->CurrentPolicy != Ip4Config2PolicyDhcp) {
    return EFI_SUCCESS;
  }

  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = NetServiceChildCreate(IpSb->ControllerHandle, IpSb->DriverBindingHandle,
                                            &kEfiDhcp4ServiceBindingProtocolGuid, &Child);
  if (Status == EFI_UNSUPPORTED && Instance->DhcpServiceWatch == nullptr) {
    Ip4Config2WatchDhcpService(Instance);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Instance->Dhcp4Child = Child;
  if (Instance->DhcpServiceWatch != nullptr) {
    gBS->CloseEvent(Instance->DhcpServiceWatch);
    Instance->DhcpServiceWatch = nullptr;
  }

  Status = gBS->OpenProtocol(Child, &kEfiDhcp4ProtocolGuid, (VOID **)&Instance->Dhcp4,
                             IpSb->DriverBindingHandle, IpSb->ControllerHandle,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    // Only a firmware out of memory refuses a child just made; it is not kept half set up.
    Instance->Dhcp4 = nullptr;
    NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->DriverBindingHandle,
                           &kEfiDhcp4ServiceBindingProtocolGuid, Child);
    Instance->Dhcp4Child = nullptr;
    return Status;
  }

  EFI_DHCP4_PROTOCOL *Dhcp4 = Instance->Dhcp4;
  EFI_DHCP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  Status = Dhcp4->GetModeData(Dhcp4, &Mode);
  if (!EFI_ERROR(Status) && Mode.State == Dhcp4Bound) {
    // The child holds a lease already: take it without a new exchange.
    Ip4Config2DhcpDone(nullptr, Instance);
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    ZeroMem(&Mode, sizeof(Mode));
  }

  UINT8 RequestList[DHCP_OPTION_HEADER_SIZE + 3] = {DHCP_OPTION_PARAMETER_REQUEST_LIST, 3,
                                                    DHCP_OPTION_SUBNET_MASK, DHCP_OPTION_ROUTER,
                                                    DHCP_OPTION_DNS_SERVERS};
  EFI_DHCP4_PACKET_OPTION *Options[1] = {(EFI_DHCP4_PACKET_OPTION *)RequestList};
  EFI_DHCP4_CONFIG_DATA Config = Mode.ConfigData;
  Config.OptionCount = 1;
  Config.OptionList = Options;
  Status = Dhcp4->Configure(Dhcp4, &Config);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4Config2DhcpDone, Instance,
                            &Instance->DhcpDoneEvent);
  if (EFI_ERROR(Status)) {
    Instance->DhcpDoneEvent = nullptr;
    return Status;
  }
  Status = Dhcp4->Start(Dhcp4, Instance->DhcpDoneEvent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  IpSb->ServiceState = IP4_SB_ACQUIRING;
  NetDispatchDeferred();
  return EFI_SUCCESS;
}

VOID EFIAPI Ip4Config2DhcpServiceAppeared(EFI_EVENT Event, VOID *Context) {
  IP4_CONFIG2_STATE *Instance = (IP4_CONFIG2_STATE *)Context;
  if (Instance->Dhcp4Child == nullptr && Instance->CurrentPolicy == Ip4Config2PolicyDhcp) {
    Ip4Config2StartDhcp(Instance);
  }
}

VOID EFIAPI Ip4Config2DhcpDone(EFI_EVENT Event, VOID *Context) {
  IP4_CONFIG2_STATE *Instance = (IP4_CONFIG2_STATE *)Context;
  if (Instance->Dhcp4 == nullptr) {
    return;  // the child went (a failed destroy) before its completion ran
  }
  EFI_DHCP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  EFI_STATUS Status = Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode);
  if (!EFI_ERROR(Status) && Mode.State == Dhcp4Bound) {
    UINT32 Address = Ip4HostAddress(Mode.ClientAddress);
    UINT32 Mask = Ip4HostAddress(Mode.SubnetMask);
    if (Address == 0 || !Ip4Config2AddressUsable(Address, Mask)) {
      // The server's word, not ours: such a lease would break the interface.
      Instance->Drops.LeaseUnusable++;
      DEBUG_MSG(DEBUG_LEVEL_NET, "Ip4Config2: lease of %08x/%08x not usable\n", Address, Mask);
    } else if (!EFI_ERROR(Ip4Config2ApplyAddressAndRouter(Instance, Address, Mask,
                                                          Ip4HostAddress(Mode.RouterAddress)))) {
      Ip4Config2LearnDnsServers(Instance, Mode.ReplyPacket);
    }
  }
  Ip4Config2ReleaseDhcp(Instance);
  NetDispatchDeferred();
}

VOID Ip4Config2ReleaseDhcp(IP4_CONFIG2_STATE *Instance) {
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  if (Instance->Dhcp4 != nullptr) {
    Instance->Dhcp4->Stop(Instance->Dhcp4);
    gBS->CloseProtocol(Instance->Dhcp4Child, &kEfiDhcp4ProtocolGuid, IpSb->DriverBindingHandle,
                       IpSb->ControllerHandle);
    Instance->Dhcp4 = nullptr;
  }
  if (Instance->Dhcp4Child != nullptr) {
    NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->DriverBindingHandle,
                           &kEfiDhcp4ServiceBindingProtocolGuid, Instance->Dhcp4Child);
    Instance->Dhcp4Child = nullptr;
  }
  if (Instance->DhcpDoneEvent != nullptr) {
    gBS->CloseEvent(Instance->DhcpDoneEvent);
    Instance->DhcpDoneEvent = nullptr;
  }
}

EFI_STATUS Ip4Config2DestroyDhcpChild(IP4_CONFIG2_STATE *Instance) {
  IP4_SERVICE_BLOCK *IpSb = IP4_SERVICE_FROM_CONFIG2(Instance);
  if (Instance->Dhcp4 != nullptr) {
    Instance->Dhcp4->Stop(Instance->Dhcp4);
    Instance->Dhcp4->Configure(Instance->Dhcp4, nullptr);
    Instance->Dhcp4 = nullptr;
    EFI_STATUS Status = gBS->CloseProtocol(Instance->Dhcp4Child, &kEfiDhcp4ProtocolGuid,
                                           IpSb->DriverBindingHandle, IpSb->ControllerHandle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Instance->Dhcp4Child == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status =
      NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->DriverBindingHandle,
                             &kEfiDhcp4ServiceBindingProtocolGuid, Instance->Dhcp4Child);
  Instance->Dhcp4Child = nullptr;
  return Status;
}
