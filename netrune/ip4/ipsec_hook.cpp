// Ip4IpSecProcess, the work of Ip4IpSecHook (ipsec_hook.h). Relies on the boot services (protocol
// lookup, events), netlib's packet and the header routines of ip4_header.h.
#include "netrune/ip4/ipsec_hook.h"

#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/packet_info.h"
#include "netrune/ip4/transmit_wrap.h"

static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == sizeof(NET_PACKET_FRAGMENT) &&
                  OFFSET_OF(EFI_IPSEC_FRAGMENT_DATA, FragmentLength) ==
                      OFFSET_OF(NET_PACKET_FRAGMENT, Length) &&
                  OFFSET_OF(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer) ==
                      OFFSET_OF(NET_PACKET_FRAGMENT, Data),
              "a packet's fragment list is handed to IPsec as it is");

// Room the IPsec headers take out of what a datagram may carry unfragmented.
#define IP4_IPSEC_OVERHEAD 54u
#define IP4_IPSEC_HEAD_SPACE 60u
#define IP4_IP_VERSION 4u

EFI_IPSEC2_PROTOCOL *gIp4IpSec = nullptr;

namespace {

VOID SignalIfSet(EFI_EVENT Event) {
  if (Event != nullptr) {
    gBS->SignalEvent(Event);
  }
}

// Release callback of a datagram rebuilt over the IPsec service's bytes.
VOID EFIAPI ReleaseHold(VOID *Context) {
  IP4_IPSEC_PACKET_HOLD *Hold = (IP4_IPSEC_PACKET_HOLD *)Context;
  SignalIfSet(Hold->RecycleEvent);
  if (Hold->Packet != nullptr) {
    NetPacketFree(Hold->Packet);
  }
  FreePool(Hold);
}

}  // namespace

EFI_STATUS Ip4IpSecProcess(IP4_SERVICE_BLOCK *IpSb, EFI_IP4_HEADER **Header, NET_PACKET **Packet,
                           UINT8 **Options, UINT32 *OptionsLength, EFI_IPSEC_TRAFFIC_DIR Direction,
                           IP4_TRANSMIT_WRAP *Wrap) {
  if (gIp4IpSec == nullptr &&
      EFI_ERROR(gBS->LocateProtocol(&kEfiIpsec2ProtocolGuid, nullptr, (VOID **)&gIp4IpSec))) {
    gIp4IpSec = nullptr;
    return EFI_SUCCESS;
  }
  if (gIp4IpSec->DisabledFlag) {
    IpSb->MaxPayloadSize = IpSb->DefaultMaxPayloadSize;
    return EFI_SUCCESS;
  }
  IpSb->MaxPayloadSize = IpSb->DefaultMaxPayloadSize - IP4_IPSEC_OVERHEAD;

  NET_PACKET *Old = *Packet;
  UINT32 OriginalCount = Old->BlockOpNum;
  EFI_IPSEC_FRAGMENT_DATA *Original = (EFI_IPSEC_FRAGMENT_DATA *)AllocateZeroPool(
      (UINTN)(OriginalCount > 0 ? OriginalCount : 1) * sizeof(EFI_IPSEC_FRAGMENT_DATA));
  if (Original == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = NetPacketToFragments(Old, (NET_PACKET_FRAGMENT *)Original, &OriginalCount);
  if (EFI_ERROR(Status)) {
    FreePool(Original);
    return Status;
  }

  EFI_IP4_HEADER *H = *Header;
  EFI_IPSEC_FRAGMENT_DATA *Table = Original;
  UINT32 Count = OriginalCount;
  EFI_EVENT RecycleEvent = nullptr;
  Ip4HeaderToHost(H);  // to network order: the swap is its own inverse
  Status = gIp4IpSec->ProcessExt(gIp4IpSec, IpSb->ControllerHandle, IP4_IP_VERSION, H, &H->Protocol,
                                 (VOID **)Options, OptionsLength, &Table, &Count, Direction,
                                 &RecycleEvent);
  Ip4HeaderToHost(H);
  FreePool(Original);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Table == Original && Count == OriginalCount) {
    return EFI_SUCCESS;  // this datagram bypasses IPsec
  }
  if (Table == nullptr || Count == 0) {
    SignalIfSet(RecycleEvent);  // nothing to carry: the service's answer cannot be sent on
    return EFI_INVALID_PARAMETER;
  }

  const NET_PACKET_FRAGMENT *Fragments = (const NET_PACKET_FRAGMENT *)Table;
  if (Direction == EfiIPsecOutBound && Wrap != nullptr) {
    Wrap->IpSecRecycleEvent = RecycleEvent;
    Wrap->Packet = NetPacketFromFragments(Fragments, Count, IP4_IPSEC_HEAD_SPACE, 0,
                                          Ip4TransmitWrapRelease, Wrap);
    if (Wrap->Packet == nullptr) {
      Wrap->Packet = Old;
      return EFI_OUT_OF_RESOURCES;
    }
    NetPacketDiscard(Old);  // the application's bytes now travel only inside the new packet
    *Packet = Wrap->Packet;
    return EFI_SUCCESS;
  }

  IP4_IPSEC_PACKET_HOLD *Hold = (IP4_IPSEC_PACKET_HOLD *)AllocatePool(sizeof(*Hold));
  if (Hold == nullptr) {
    SignalIfSet(RecycleEvent);
    return EFI_OUT_OF_RESOURCES;
  }
  Hold->RecycleEvent = RecycleEvent;
  Hold->Packet = Old;
  NET_PACKET *New =
      NetPacketFromFragments(Fragments, Count, IP4_IPSEC_HEAD_SPACE, 0, ReleaseHold, Hold);
  if (New == nullptr) {
    SignalIfSet(RecycleEvent);
    FreePool(Hold);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Direction == EfiIPsecInBound && !Ip4HeaderIsZero(H) &&
      *OptionsLength > IPV4_MAX_OPTIONS_SIZE) {
    Hold->Packet = nullptr;  // options no header can carry: Old stays the caller's
    NetPacketFree(New);
    return EFI_INVALID_PARAMETER;
  }
  if (Direction == EfiIPsecInBound && !Ip4HeaderIsZero(H)) {
    // Transport mode: the same header in front of the decrypted payload.
    Status = Ip4BuildHeader(New, H, *Options, *OptionsLength);
    ASSERT_EFI_ERROR(Status);  // 60 bytes of head room hold any header
    if (EFI_ERROR(Status)) {
      Hold->Packet = nullptr;  // Old stays the caller's
      NetPacketFree(New);
      return Status;
    }
    Ip4HeaderToHost(New->Ip.Ip4);
    NetPacketTrim(New, (UINT32)New->Ip.Ip4->HeaderLength * 4, TRUE);
    CopyMem(New->ProtocolData, Old->ProtocolData, IP4_PACKET_INFO_SIZE);
    *Header = New->Ip.Ip4;
  }
  *Packet = New;
  return EFI_SUCCESS;
}

NET_PACKET *Ip4IpSecGiveBack(NET_PACKET *Rebuilt) {
  ASSERT(Rebuilt != nullptr && Rebuilt->Vector->Free == ReleaseHold);
  IP4_IPSEC_PACKET_HOLD *Hold = (IP4_IPSEC_PACKET_HOLD *)Rebuilt->Vector->FreeContext;
  NET_PACKET *Old = Hold->Packet;
  Hold->Packet = nullptr;
  NetPacketFree(Rebuilt);
  return Old;
}
