// Ip4SendDatagram and its helpers (transmit.h): the interface, the source address and the
// Identification, the IPsec hook, the next hop (link broadcast, multicast, the given gateway or
// a route lookup), fragmentation when the datagram exceeds the link, and the hand-over to the
// link. Relies on the destination classification, the route tables, the IPsec hook, the header
// build and the link interface.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/ipsec_hook.h"
#include "netrune/ip4/route_table.h"
#include "netrune/ip4/transmit_internal.h"

namespace {

BOOLEAN IsDatagramFrame(IP4_FRAME_SEND_REQUEST *Request, VOID *Packet) {
  return Request->Packet == Packet || Request->CallbackContext == Packet;
}

// The next hop of a datagram to Destination on Interface; EFI_NOT_FOUND without a route.
EFI_STATUS ChooseNextHop(IP4_SERVICE_BLOCK *IpSb, IP4_PROTOCOL_INSTANCE *Instance,
                         IP4_LINK_INTERFACE *Interface, UINT32 Destination, UINT32 Source,
                         UINT32 Gateway, UINT32 *NextHop) {
  if (Destination == IP4_ALL_ONES_ADDRESS ||
      Ip4ClassifyOnInterface(Destination, Interface) > IP4_CAST_MULTICAST) {
    *NextHop = IP4_ALL_ONES_ADDRESS;
    return EFI_SUCCESS;
  }
  if (Ip4IsMulticast(Destination)) {
    *NextHop = Destination;
    return EFI_SUCCESS;
  }
  if (Gateway != 0) {
    *NextHop = Gateway;
    return EFI_SUCCESS;
  }
  IP4_RT_CACHE_ENTRY *Entry = nullptr;
  if (Instance != nullptr && Instance->PrivateRoutes != nullptr) {
    Entry = Ip4RtLookup(Instance->PrivateRoutes, Destination, Source);
  }
  if (Entry == nullptr && IpSb->PrimaryRouteTable != nullptr) {
    Entry = Ip4RtLookup(IpSb->PrimaryRouteTable, Destination, Source);
  }
  if (Entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  *NextHop = Entry->NextHop;
  Ip4RtCacheEntryRelease(Entry);
  return EFI_SUCCESS;
}

// Ip4ChooseInterface when no configured interface's subnet holds the destination: apart, so that
// the usual choice keeps nothing across its one call.
__attribute__((noinline)) IP4_LINK_INTERFACE *ChooseOffSubnet(IP4_SERVICE_BLOCK *IpSb,
                                                              UINT32 Source) {
  if (Source != 0) {
    IP4_LINK_INTERFACE *Interface = Ip4LookupInterfaceByAddress(IpSb, Source);
    if (Interface != nullptr) {
      return Interface;
    }
  }
  // The first configured interface with an address, else the last configured one.
  IP4_LINK_INTERFACE *Chosen = nullptr;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *Interface =
        CR(Link, IP4_LINK_INTERFACE, ServiceLink, IP4_LINK_INTERFACE_SIGNATURE);
    if (Interface->Configured && (Chosen == nullptr || Chosen->StationAddress == 0)) {
      Chosen = Interface;
    }
  }
  return Chosen;
}

}  // namespace

IP4_LINK_INTERFACE *Ip4ChooseInterface(IP4_SERVICE_BLOCK *IpSb, UINT32 Destination, UINT32 Source) {
  ASSERT(IpSb != nullptr);
  IP4_LINK_INTERFACE *Interface = Ip4LookupInterfaceBySubnet(IpSb, Destination);
  if (Interface != nullptr && Interface->StationAddress != 0) {
    return Interface;
  }
  return ChooseOffSubnet(IpSb, Source);
}

VOID Ip4CancelDatagramFrames(IP4_LINK_INTERFACE *Interface, NET_PACKET *Packet,
                             EFI_STATUS IoStatus) {
  Ip4LinkCancelFrames(Interface, IoStatus, IsDatagramFrame, Packet);
}

VOID Ip4SystemPacketSent(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet, EFI_STATUS IoStatus,
                         UINT32 LinkFlags, VOID *Context) {
  NetPacketFree(Packet);
}

EFI_STATUS Ip4SendDatagram(IP4_SERVICE_BLOCK *IpSb, IP4_PROTOCOL_INSTANCE *Instance,
                           NET_PACKET *Packet, EFI_IP4_HEADER *Header, UINT8 *Options,
                           UINT32 OptionsLength, UINT32 NextHop, IP4_LINK_DONE_CALLBACK Callback,
                           VOID *Context) {
  ASSERT(IpSb != nullptr && Packet != nullptr && Header != nullptr && Callback != nullptr);
  ASSERT(OptionsLength <= IPV4_MAX_OPTIONS_SIZE);
  IP4_LINK_INTERFACE *Interface =
      Instance != nullptr
          ? Instance->BoundInterface
          : Ip4ChooseInterface(IpSb, Ip4HeaderDestination(Header), Ip4HeaderSource(Header));
  if (Interface == nullptr) {
    return EFI_NO_MAPPING;
  }
  if (Instance == nullptr && Ip4HeaderSource(Header) == 0) {
    Ip4HeaderSetSource(Header, Interface->StationAddress);
  }
  UINT32 HeaderLength = (IPV4_MIN_HEADER_SIZE + OptionsLength + 3) & ~3u;
  BOOLEAN Raw = Instance != nullptr && Instance->ActiveConfig.RawData;
  if (!Raw) {
    Header->HeaderLength = (UINT8)(HeaderLength / 4);
    Header->Identification = Ip4NextIdentification++;
    Header->Version = IPV4_VERSION;
  }

  NET_PACKET *Original = Packet;
  EFI_IP4_HEADER *H = Header;
  EFI_STATUS Status = Ip4IpSecHook(IpSb, &H, &Packet, &Options, &OptionsLength, EfiIPsecOutBound,
                                   (IP4_TRANSMIT_WRAP *)Context);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A datagram of the driver's own that IPsec rebuilt goes back to the caller on failure.
  BOOLEAN Held = Packet != Original && Context == nullptr;

  UINT32 Gateway = NextHop;
  Status = ChooseNextHop(IpSb, Instance, Interface, Ip4HeaderDestination(Header),
                         Ip4HeaderSource(Header), Gateway, &NextHop);
  if (EFI_ERROR(Status)) {
    goto OnGiveBack;
  }

  {
    UINT32 MaxDatagram = IpSb->MaxPayloadSize + IPV4_MIN_HEADER_SIZE;
    if (Packet->TotalSize + HeaderLength <= MaxDatagram) {
      Status = Ip4BuildHeader(Packet, Header, Options, OptionsLength);
    } else if (Raw) {
      Status = EFI_BAD_BUFFER_SIZE;
      goto OnGiveBack;
    } else {
      Status = Ip4SendPieces(Interface, Instance, Packet, Header, Options, OptionsLength, NextHop,
                             MaxDatagram, HeaderLength);
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = Ip4LinkTransmit(Interface, Instance, Packet, NextHop, Callback, Context);
  }
  if (EFI_ERROR(Status)) {
    goto OnCancel;
  }
  return EFI_SUCCESS;

OnCancel:
  Ip4CancelDatagramFrames(Interface, Packet, Status);
OnGiveBack:
  if (Held) {
    Ip4IpSecGiveBack(Packet);
  }
  return Status;
}
