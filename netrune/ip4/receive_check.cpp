// Ip4CheckReceived (receive.h): the checks of a received IPv4 header in their fixed order, the
// datagram's IP4_PACKET_INFO, and the hand-over of fragments to reassembly. Every refusal is
// counted on the service. Relies on the wire offsets, the destination classification, the
// options check and the reassembly table.
#include "common/debug/debug.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/options.h"
#include "netrune/ip4/reassembly.h"
#include "netrune/ip4/receive.h"
#include "netrune/netlib/checksum.h"

namespace {

EFI_STATUS Refuse(IP4_SERVICE_BLOCK *IpSb, IP4_DROP_REASON Reason) {
  Ip4CountDrop(IpSb, Reason);
  return EFI_INVALID_PARAMETER;
}

// Bytes that follow Header inside the range holding it.
UINT32 ContiguousBytes(NET_PACKET *Packet, const EFI_IP4_HEADER *Header) {
  UINT32 Index = 0;
  if (NetPacketGetByte(Packet, 0, &Index) != (const UINT8 *)Header) {
    return 0;
  }
  return (UINT32)(Packet->BlockOp[Index].Tail - (const UINT8 *)Header);
}

}  // namespace

EFI_STATUS Ip4CheckReceived(IP4_SERVICE_BLOCK *IpSb, NET_PACKET **Packet, EFI_IP4_HEADER *Header,
                            UINT8 *Options, UINT32 OptionsLength, UINT32 LinkFlags) {
  ASSERT(IpSb != nullptr && Packet != nullptr && *Packet != nullptr);
  NET_PACKET *P = *Packet;
  if (Header == nullptr || P->TotalSize < IPV4_MIN_HEADER_SIZE) {
    return Refuse(IpSb, Ip4DropShortHeader);
  }
  const UINT8 *Bytes = (const UINT8 *)Header;
  UINT32 Contiguous = ContiguousBytes(P, Header);
  UINT32 HeadLen = (UINT32)Ipv4HeaderLength(Bytes);
  UINT32 TotalLen = WireRead16(Bytes + IPV4_TOTAL_LENGTH_OFFSET);
  if (P->TotalSize > TotalLen) {
    NetPacketTrim(P, P->TotalSize - TotalLen, FALSE);  // link padding
  }

  if (Ipv4Version(Bytes) != IPV4_VERSION) {
    return Refuse(IpSb, Ip4DropBadVersion);
  }
  if (HeadLen < IPV4_MIN_HEADER_SIZE) {
    return Refuse(IpSb, Ip4DropBadHeaderLength);
  }
  if (TotalLen < HeadLen || TotalLen != P->TotalSize) {
    return Refuse(IpSb, Ip4DropBadLength);
  }
  // A header split over ranges cannot be read in place; the link never makes one.
  if (HeadLen > Contiguous) {
    return Refuse(IpSb, Ip4DropBadHeaderLength);
  }
  if (Header->Checksum != 0 && (UINT16)~NetChecksumBuffer(Header, HeadLen) != 0) {
    return Refuse(IpSb, Ip4DropBadChecksum);
  }

  Ip4HeaderToHost(Header);
  P->Ip.Ip4 = Header;

  IP4_PACKET_INFO *Info = Ip4PacketInfo(P);
  Info->LinkFlags = LinkFlags;
  Info->Cast = Ip4ClassifyDestination(IpSb, Ip4HeaderDestination(Header), Ip4HeaderSource(Header));
  Info->Start = (INTN)(Header->Fragmentation & IPV4_FRAGMENT_OFFSET_MASK) * IPV4_FRAGMENT_UNIT;
  Info->Length = (INTN)(TotalLen - HeadLen);
  Info->End = Info->Start + Info->Length;
  Info->Life = 0;
  Info->Status = EFI_SUCCESS;

  if (Info->Cast == IP4_CAST_NONE) {
    return Refuse(IpSb, Ip4DropNotForUs);
  }
  if (Info->End > (INTN)IPV4_MAX_PACKET_SIZE) {
    return Refuse(IpSb, Ip4DropBeyondMaximum);
  }
  // The options are those of this header: the caller read them from the same bytes.
  if (OptionsLength > 0 && (OptionsLength != HeadLen - IPV4_MIN_HEADER_SIZE ||
                            !Ip4OptionsValid(Options, OptionsLength, TRUE))) {
    return Refuse(IpSb, Ip4DropBadOptions);
  }

  NetPacketTrim(P, HeadLen, TRUE);  // the header stays in the head room, still Ip.Ip4

  BOOLEAN MoreFragments = (Header->Fragmentation & IPV4_FLAG_MORE_FRAGMENTS) != 0;
  if (!MoreFragments && Info->Start == 0) {
    return EFI_SUCCESS;
  }
  if ((Header->Fragmentation & IPV4_FLAG_DONT_FRAGMENT) != 0) {
    return Refuse(IpSb, Ip4DropFragmentDontFragment);
  }
  if (MoreFragments && Info->Length % IPV4_FRAGMENT_UNIT != 0) {
    return Refuse(IpSb, Ip4DropFragmentBadLength);
  }

  *Packet = Ip4ReassemblyAdd(&IpSb->Reassembly, P);
  return *Packet != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
