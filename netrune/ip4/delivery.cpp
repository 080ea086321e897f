// Ip4DeliverToInstances (delivery.h): the two passes over the configured interfaces, each
// interface's own view of the datagram's cast, the acceptance rules of an instance in their
// order, and the clone queued on each accepting instance. Relies on the destination
// classification, the ICMP wire format and netlib's packet.
#include "netrune/ip4/delivery.h"

#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/lib/memory.h"
#include "common/wire/icmp.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/ip4_header.h"

namespace {

// Microseconds rounded up to whole seconds, in 32-bit arithmetic as the configuration holds it.
#define IP4_US_PER_SECOND 1000000u
#define IP4_RECEIVE_NEVER 0xFFFFFFFFu

IP4_LINK_INTERFACE *InterfaceOf(LIST_ENTRY *Link) {
  return CR(Link, IP4_LINK_INTERFACE, ServiceLink, IP4_LINK_INTERFACE_SIGNATURE);
}

IP4_PROTOCOL_INSTANCE *InstanceOnInterface(LIST_ENTRY *Link) {
  return CR(Link, IP4_PROTOCOL_INSTANCE, InterfaceLink, IP4_PROTOCOL_SIGNATURE);
}

BOOLEAN HasJoined(const IP4_PROTOCOL_INSTANCE *Instance, UINT32 Group) {
  EFI_IPv4_ADDRESS GroupNet = Ip4NetworkAddress(Group);
  for (UINT32 I = 0; I < Instance->JoinedGroupCount; I++) {
    if (CompareMem(&Instance->JoinedGroups[I], &GroupNet, sizeof(GroupNet)) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN Accepts(IP4_PROTOCOL_INSTANCE *Instance, const EFI_IP4_HEADER *Header, NET_PACKET *Packet) {
  const EFI_IP4_CONFIG_DATA *Config = &Instance->ActiveConfig;
  if (Config->ReceiveTimeout == IP4_RECEIVE_NEVER) {
    return FALSE;
  }
  if (Config->AcceptPromiscuous) {
    return TRUE;
  }
  UINT8 Protocol = Header->Protocol;
  if (Protocol == IPV4_PROTOCOL_ICMP && !Config->AcceptAnyProtocol &&
      Config->DefaultProtocol != IPV4_PROTOCOL_ICMP) {
    // An ICMP error counts as traffic of the protocol whose datagram it quotes.
    UINT8 Type = 0;
    if (NetPacketCopy(Packet, ICMP_TYPE_OFFSET, 1, &Type) == 1 && IcmpIsErrorType(Type)) {
      if (!Config->AcceptIcmpErrors ||
          NetPacketCopy(Packet, ICMP_ERROR_QUOTED_PROTOCOL_OFFSET, 1, &Protocol) != 1) {
        return FALSE;
      }
    }
  }
  if (!Config->AcceptAnyProtocol && Protocol != Config->DefaultProtocol) {
    return FALSE;
  }
  INTN Cast = Ip4PacketInfo(Packet)->Cast;
  if (Cast > IP4_CAST_MULTICAST) {
    return Config->AcceptBroadcast;
  }
  if (Cast == IP4_CAST_MULTICAST) {
    if (!Config->UseDefaultAddress && Instance->BoundInterface->StationAddress == 0) {
      return TRUE;
    }
    return HasJoined(Instance, Ip4HeaderDestination(Header));
  }
  return TRUE;
}

EFI_STATUS QueueOnInstance(IP4_PROTOCOL_INSTANCE *Instance, const EFI_IP4_HEADER *Header,
                           NET_PACKET *Packet) {
  if (Instance->InstanceState != IP4_INSTANCE_CONFIGURED) {
    return EFI_NOT_STARTED;
  }
  if (!Accepts(Instance, Header, Packet)) {
    return EFI_INVALID_PARAMETER;
  }
  NET_PACKET *Clone = NetPacketClone(Packet);
  if (Clone == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Timeout = Instance->ActiveConfig.ReceiveTimeout;
  Ip4PacketInfo(Clone)->Life = (Timeout + (IP4_US_PER_SECOND - 1)) / IP4_US_PER_SECOND;
  InsertTailList(&Instance->ReceivedQueue, &Clone->List);
  return EFI_SUCCESS;
}

// How many instances of the interface took the datagram.
UINTN EnqueueOnInterface(IP4_LINK_INTERFACE *Interface, const EFI_IP4_HEADER *Header,
                         NET_PACKET *Packet) {
  IP4_PACKET_INFO *Info = Ip4PacketInfo(Packet);
  INTN Cast;
  if (Info->Cast == IP4_CAST_MULTICAST || Info->Cast == IP4_CAST_LOCAL_BROADCAST) {
    Cast = Info->Cast;  // group membership is for each instance to say
  } else if (Interface->StationAddress == 0) {
    Cast = IP4_CAST_LOCAL_HOST;  // an interface without an address takes what is ours
  } else {
    Cast = Ip4ClassifyOnInterface(Ip4HeaderDestination(Header), Interface);
    if (Cast == IP4_CAST_NONE && Interface->PromiscuousReceive) {
      Cast = IP4_CAST_PROMISCUOUS;
    }
  }
  if (Cast == IP4_CAST_NONE) {
    return 0;
  }
  INTN Saved = Info->Cast;
  Info->Cast = Cast;
  UINTN Taken = 0;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Interface->IpInstances) {
    if (!EFI_ERROR(QueueOnInstance(InstanceOnInterface(Link), Header, Packet))) {
      Taken++;
    }
  }
  Info->Cast = Saved;
  return Taken;
}

}  // namespace

EFI_STATUS Ip4DeliverToInstances(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header,
                                 NET_PACKET *Packet, UINT8 *Options, UINT32 OptionsLength) {
  ASSERT(IpSb != nullptr && Header != nullptr && Packet != nullptr);
  UINTN Taken = 0;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = InterfaceOf(Link);
    if (Interface->Configured) {
      Taken += EnqueueOnInterface(Interface, Header, Packet);
    }
  }
  // Dropped before the hand-over, so that the last instance uses the received bytes as they are.
  NetPacketFree(Packet);
  if (Taken == 0) {
    Ip4CountDrop(IpSb, Ip4DropNoInstance);
    return EFI_NOT_FOUND;
  }
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = InterfaceOf(Link);
    if (!Interface->Configured) {
      continue;
    }
    LIST_ENTRY *InstanceLink;
    LIST_FOR_EACH(InstanceLink, &Interface->IpInstances) {
      Ip4InstanceDrainReceived(InstanceOnInterface(InstanceLink));
    }
  }
  return EFI_SUCCESS;
}
