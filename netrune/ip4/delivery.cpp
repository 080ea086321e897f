// Ip4DeliverToInstances (delivery.h): the first pass over the configured interfaces (the
// second, the hand-over to tokens, is receive_wrap.cpp's), each interface's own view of the
// datagram's cast, the acceptance rules of an instance in their order, and the clone queued on
// each accepting instance (the last one takes the caller's own reference instead). Relies on the
// destination classification, the ICMP wire format and netlib's packet.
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

// An ICMP error counts as traffic of the protocol whose datagram it quotes: that protocol into
// Protocol (left alone for another message); FALSE for an error the instance does not take.
BOOLEAN IcmpProtocolFor(const EFI_IP4_CONFIG_DATA *Config, NET_PACKET *Packet, UINT8 *Protocol) {
  UINT8 Type = 0;
  if (NetPacketCopy(Packet, ICMP_TYPE_OFFSET, 1, &Type) == 1 && IcmpIsErrorType(Type)) {
    if (!Config->AcceptIcmpErrors ||
        NetPacketCopy(Packet, ICMP_ERROR_QUOTED_PROTOCOL_OFFSET, 1, Protocol) != 1) {
      return FALSE;
    }
  }
  return TRUE;
}

// Whether the instance takes the datagram, which its interface sees as Cast.
BOOLEAN Accepts(IP4_PROTOCOL_INSTANCE *Instance, const EFI_IP4_HEADER *Header, NET_PACKET *Packet,
                INTN Cast) {
  const EFI_IP4_CONFIG_DATA *Config = &Instance->ActiveConfig;
  if (Config->ReceiveTimeout == IP4_RECEIVE_NEVER) {
    return FALSE;
  }
  if (Config->AcceptPromiscuous) {
    return TRUE;
  }
  UINT8 Protocol = Header->Protocol;
  if (Protocol == IPV4_PROTOCOL_ICMP && !Config->AcceptAnyProtocol &&
      Config->DefaultProtocol != IPV4_PROTOCOL_ICMP &&
      !IcmpProtocolFor(Config, Packet, &Protocol)) {
    return FALSE;
  }
  if (!Config->AcceptAnyProtocol && Protocol != Config->DefaultProtocol) {
    return FALSE;
  }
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

// Queues Packet (the caller's, or a clone) on the instance with the instance's receive life.
VOID QueueOnInstance(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet) {
  UINT32 Timeout = Instance->ActiveConfig.ReceiveTimeout;
  Ip4PacketInfo(Packet)->Life = (Timeout + (IP4_US_PER_SECOND - 1)) / IP4_US_PER_SECOND;
  InsertTailList(&Instance->ReceivedQueue, &Packet->List);
}

// Queues a clone that carries Cast on the instance; when memory runs out the instance goes
// without (the others still get theirs).
VOID QueueClone(IP4_PROTOCOL_INSTANCE *Instance, INTN Cast, NET_PACKET *Packet) {
  IP4_PACKET_INFO *Info = Ip4PacketInfo(Packet);
  INTN Current = Info->Cast;
  Info->Cast = Cast;
  NET_PACKET *Clone = NetPacketClone(Packet);
  Info->Cast = Current;
  if (Clone != nullptr) {
    QueueOnInstance(Instance, Clone);
  }
}

// How the interface sees a datagram the service classified as Cast.
INTN InterfaceCast(const IP4_LINK_INTERFACE *Interface, const EFI_IP4_HEADER *Header, INTN Cast) {
  if (Cast == IP4_CAST_MULTICAST || Cast == IP4_CAST_LOCAL_BROADCAST) {
    return Cast;  // group membership is for each instance to say
  }
  if (Interface->StationAddress == 0) {
    return IP4_CAST_LOCAL_HOST;  // an interface without an address takes what is ours
  }
  Cast = Ip4ClassifyOnInterface(Ip4HeaderDestination(Header), Interface);
  if (Cast == IP4_CAST_NONE && Interface->PromiscuousReceive) {
    Cast = IP4_CAST_PROMISCUOUS;
  }
  return Cast;
}

}  // namespace

EFI_STATUS Ip4DeliverToInstances(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER *Header,
                                 NET_PACKET *Packet, UINT8 *Options, UINT32 OptionsLength) {
  ASSERT(IpSb != nullptr && Header != nullptr && Packet != nullptr);
  // The packet keeps the service's cast throughout: each instance is judged by the cast of its
  // interface, which the copy queued for it carries. The last instance found to accept waits
  // for its copy: a clone once another instance accepts as well, the caller's packet itself
  // when none does, so that a datagram for one instance is queued without a clone.
  INTN ServiceCast = Ip4PacketInfo(Packet)->Cast;
  IP4_PROTOCOL_INSTANCE *Last = nullptr;
  INTN LastCast = IP4_CAST_NONE;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = InterfaceOf(Link);
    if (!Interface->Configured) {
      continue;
    }
    INTN Cast = InterfaceCast(Interface, Header, ServiceCast);
    if (Cast == IP4_CAST_NONE) {
      continue;
    }
    LIST_ENTRY *InstanceLink;
    LIST_FOR_EACH(InstanceLink, &Interface->IpInstances) {
      IP4_PROTOCOL_INSTANCE *Instance = InstanceOnInterface(InstanceLink);
      if (Instance->InstanceState != IP4_INSTANCE_CONFIGURED ||
          !Accepts(Instance, Header, Packet, Cast)) {
        continue;
      }
      if (Last != nullptr) {
        QueueClone(Last, LastCast, Packet);
      }
      Last = Instance;
      LastCast = Cast;
    }
  }
  // The caller's reference goes to the last instance that accepted, so that it uses the
  // received bytes as they are (that instance at least took it); nobody's, and it is released.
  if (Last == nullptr) {
    NetPacketFree(Packet);
    Ip4CountDrop(IpSb, Ip4DropNoInstance);
    return EFI_NOT_FOUND;
  }
  Ip4PacketInfo(Packet)->Cast = LastCast;
  QueueOnInstance(Last, Packet);
  Ip4DrainInterfaces(IpSb);
  return EFI_SUCCESS;
}
