// Ip4ReceiveFrame (receive.h): one frame from the primary interface through the header checks,
// reassembly and the IPsec hook to ICMP, IGMP or the instances, then the next receive request.
// Relies on the link interface, the checks of receive_check.cpp, the IPsec hook, the delivery
// and the DPC wrapper.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/delivery.h"
#include "netrune/ip4/icmp.h"
#include "netrune/ip4/igmp.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/ipsec_hook.h"
#include "netrune/ip4/receive.h"
#include "netrune/netlib/deferred.h"

namespace {

// The header at byte 0 of the packet and the options after its fixed part, as far as the
// range holding byte 0 has them (the checks refuse a header that is not all there).
EFI_IP4_HEADER *LocateHeader(NET_PACKET *Packet, UINT8 **Options, UINT32 *OptionsLength) {
  UINT32 Index = 0;
  UINT8 *Bytes = NetPacketGetByte(Packet, 0, &Index);
  *Options = nullptr;
  *OptionsLength = 0;
  if (Bytes == nullptr) {
    return nullptr;
  }
  UINTN Contiguous = (UINTN)(Packet->BlockOp[Index].Tail - Bytes);
  UINTN HeadLen = Ipv4HeaderLength(Bytes);
  if (HeadLen > IPV4_MIN_HEADER_SIZE && HeadLen <= Contiguous) {
    *Options = Bytes + IPV4_MIN_HEADER_SIZE;
    *OptionsLength = (UINT32)(HeadLen - IPV4_MIN_HEADER_SIZE);
  }
  return (EFI_IP4_HEADER *)Bytes;
}

}  // namespace

VOID Ip4ReceiveFrame(IP4_PROTOCOL_INSTANCE *Instance, NET_PACKET *Packet, EFI_STATUS IoStatus,
                     UINT32 LinkFlags, VOID *Context) {
  IP4_SERVICE_BLOCK *IpSb = (IP4_SERVICE_BLOCK *)CheckRecordSignature(
      Context, IP4_SERVICE_SIGNATURE, __FILE_NAME__, __LINE__);
  if (EFI_ERROR(IoStatus) || IpSb->ServiceState == IP4_SB_DESTROYING) {
    if (Packet != nullptr) {
      NetPacketFree(Packet);
    }
    return;
  }

  UINT8 *Options = nullptr;
  UINT32 OptionsLength = 0;
  EFI_IP4_HEADER *Header = nullptr;
  EFI_STATUS Status;
  if (Packet == nullptr || Packet->TotalSize == 0) {
    Ip4CountDrop(IpSb, Ip4DropNoData);
    goto Repost;
  }
  Header = LocateHeader(Packet, &Options, &OptionsLength);
  if (EFI_ERROR(Ip4CheckReceived(IpSb, &Packet, Header, Options, OptionsLength, LinkFlags))) {
    goto Repost;
  }
  Header = Packet->Ip.Ip4;
  Status = Ip4IpSecHook(IpSb, &Header, &Packet, &Options, &OptionsLength, EfiIPsecInBound, nullptr);
  if (EFI_ERROR(Status)) {
    Ip4CountDrop(IpSb, Ip4DropIpSec);
    goto Repost;
  }
  if (Ip4HeaderIsZero(Header)) {
    // Tunnel mode: the packet now holds the inner datagram, header and all.
    Header = LocateHeader(Packet, &Options, &OptionsLength);
    if (EFI_ERROR(Ip4CheckReceived(IpSb, &Packet, Header, Options, OptionsLength, LinkFlags))) {
      goto Repost;
    }
  }

  Header = Packet->Ip.Ip4;
  Ip4PacketInfo(Packet)->Status = EFI_SUCCESS;
  switch (Header->Protocol) {
    case IPV4_PROTOCOL_ICMP:
      Ip4IcmpReceive(IpSb, Header, Packet);
      break;
    case IPV4_PROTOCOL_IGMP:
      Ip4IgmpReceive(IpSb, Header, Packet);
      break;
    default:
      Ip4DeliverToInstances(IpSb, Header, Packet, Options, OptionsLength);
      break;
  }
  Packet = nullptr;  // consumed
  NetDispatchDeferred();

Repost:
  if (IpSb->PrimaryInterface != nullptr) {
    Status = Ip4LinkStartReceive(IpSb->PrimaryInterface, nullptr, Ip4ReceiveFrame, IpSb);
    if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
      DEBUG_MSG(DEBUG_LEVEL_ERROR, "Ip4: receive request not posted: %r\n", Status);
    }
  }
  if (Packet != nullptr) {
    NetPacketFree(Packet);
  }
}
