// Transmit: the checks of the application's token, the datagram's header from the instance's
// configuration, the override data or (raw mode) the application's own header, and the
// hand-over of a packet built over the application's fragments to the transmit path. Relies on
// the transmit path and its wrap, the options check, the address helpers and the item map.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/instance.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/options.h"
#include "netrune/ip4/transmit.h"
#include "netrune/ip4/transmit_wrap.h"
#include "netrune/netlib/address.h"

static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == sizeof(NET_PACKET_FRAGMENT) &&
                  OFFSET_OF(EFI_IP4_FRAGMENT_DATA, FragmentBuffer) ==
                      OFFSET_OF(NET_PACKET_FRAGMENT, Data),
              "the application's fragment table is a packet's fragment list");

namespace {

// A source or gateway an application may name: not multicast, class E or a broadcast.
BOOLEAN IsBroadcastOrGroup(UINT32 Address, const IP4_LINK_INTERFACE *Interface) {
  return NetAddressClass(Address) >= NET_CLASS_D || Address == IP4_ALL_ONES_ADDRESS ||
         Ip4ClassifyOnInterface(Address, Interface) > IP4_CAST_LOCAL_HOST;
}

UINT32 RoundToWord(UINT32 Length) {
  return (Length + 3) & ~3u;
}

// What Transmit hands to the transmit path, made from the token and the configuration.
struct IP4_TRANSMIT_PLAN {
  EFI_IP4_HEADER Header;  // host order
  UINT8 *Options;
  UINT32 OptionsLength;
  UINT32 PayloadLength;  // what the don't-fragment size check counts: data and options
  UINT32 Gateway;
  // Raw mode: the application's first fragment as it was before its header was taken off.
  UINT32 RawHeaderLength;
};

// Raw mode: the header is the first bytes of the first fragment. EFI_INVALID_PARAMETER for a
// header that is short, malformed, longer than the fragment or fragmentable.
EFI_STATUS PlanRawHeader(EFI_IP4_TRANSMIT_DATA *TxData, IP4_TRANSMIT_PLAN *Plan) {
  EFI_IP4_FRAGMENT_DATA *First = &TxData->FragmentTable[0];
  const UINT8 *Bytes = (const UINT8 *)First->FragmentBuffer;
  // Nothing is read before the fragment is known to hold the header it announces.
  if (First->FragmentLength < IPV4_MIN_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Words = Bytes[IPV4_VERSION_IHL_OFFSET] & 0x0Fu;
  UINT32 HeaderLength = Words * 4;
  if (Words <= 4 || HeaderLength > First->FragmentLength) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(&Plan->Header, Bytes, IPV4_MIN_HEADER_SIZE);
  Ip4HeaderToHost(&Plan->Header);
  if ((Plan->Header.Fragmentation & IPV4_FLAG_DONT_FRAGMENT) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Plan->Gateway = 0;
  Plan->OptionsLength = HeaderLength - IPV4_MIN_HEADER_SIZE;
  Plan->Options = Plan->OptionsLength == 0 ? nullptr : (UINT8 *)Bytes + IPV4_MIN_HEADER_SIZE;
  // The transmit path copies the options into the header it writes: they must be well formed.
  if (Plan->OptionsLength != 0 && !Ip4OptionsValid(Plan->Options, Plan->OptionsLength, FALSE)) {
    return EFI_INVALID_PARAMETER;
  }
  // The data holds the fixed header too, which is no part of the payload.
  Plan->PayloadLength = TxData->TotalDataLength - IPV4_MIN_HEADER_SIZE;
  Plan->RawHeaderLength = HeaderLength;
  return EFI_SUCCESS;
}

VOID PlanHeader(IP4_PROTOCOL_INSTANCE *Instance, EFI_IP4_TRANSMIT_DATA *TxData,
                IP4_TRANSMIT_PLAN *Plan) {
  const EFI_IP4_CONFIG_DATA *Config = &Instance->ActiveConfig;
  EFI_IP4_HEADER *Header = &Plan->Header;
  BOOLEAN DoNotFragment;
  Ip4HeaderSetDestination(Header, Ip4HostAddress(TxData->DestinationAddress));
  if (TxData->OverrideData != nullptr) {
    const EFI_IP4_OVERRIDE_DATA *Override = TxData->OverrideData;
    Ip4HeaderSetSource(Header, Ip4HostAddress(Override->SourceAddress));
    Plan->Gateway = Ip4HostAddress(Override->GatewayAddress);
    Header->Protocol = Override->Protocol;
    Header->TypeOfService = Override->TypeOfService;
    Header->TimeToLive = Override->TimeToLive;
    DoNotFragment = Override->DoNotFragment;
  } else {
    Ip4HeaderSetSource(Header, Instance->BoundInterface->StationAddress);
    Plan->Gateway = 0;
    Header->Protocol = Config->DefaultProtocol;
    Header->TypeOfService = Config->TypeOfService;
    Header->TimeToLive = Config->TimeToLive;
    DoNotFragment = Config->DoNotFragment;
  }
  Header->Fragmentation = DoNotFragment ? IPV4_FLAG_DONT_FRAGMENT : 0;
  Plan->Options = (UINT8 *)TxData->OptionsBuffer;
  Plan->OptionsLength = TxData->OptionsLength;
  Plan->PayloadLength = TxData->TotalDataLength + RoundToWord(TxData->OptionsLength);
  Plan->RawHeaderLength = 0;
}

}  // namespace

EFI_STATUS Ip4CheckTransmitToken(EFI_IP4_COMPLETION_TOKEN *Token, IP4_LINK_INTERFACE *Interface,
                                 BOOLEAN RawData) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  if (TxData->TotalDataLength == 0 || TxData->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->TotalDataLength > IPV4_MAX_PACKET_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // Summed wide: lengths that wrap around 32 bits must not pass for the total.
  UINT64 Sum = 0;
  for (UINT32 I = 0; I < TxData->FragmentCount; I++) {
    if (TxData->FragmentTable[I].FragmentBuffer == nullptr ||
        TxData->FragmentTable[I].FragmentLength == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += TxData->FragmentTable[I].FragmentLength;
  }
  if (Sum != TxData->TotalDataLength) {
    return EFI_INVALID_PARAMETER;
  }
  if (RawData) {
    return EFI_SUCCESS;
  }

  if (TxData->OptionsLength != 0 &&
      (TxData->OptionsLength > IPV4_MAX_OPTIONS_SIZE || TxData->OptionsBuffer == nullptr ||
       !Ip4OptionsValid((const UINT8 *)TxData->OptionsBuffer, TxData->OptionsLength, FALSE))) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->OverrideData != nullptr) {
    UINT32 Source = Ip4HostAddress(TxData->OverrideData->SourceAddress);
    UINT32 Gateway = Ip4HostAddress(TxData->OverrideData->GatewayAddress);
    if (IsBroadcastOrGroup(Source, Interface)) {
      return EFI_INVALID_PARAMETER;
    }
    if (Gateway != 0 && (IsBroadcastOrGroup(Gateway, Interface) ||
                         (Gateway & Interface->SubnetMask) !=
                             (Interface->StationAddress & Interface->SubnetMask))) {
      return EFI_INVALID_PARAMETER;
    }
  }
  UINT32 HeaderLength = IPV4_MIN_HEADER_SIZE + RoundToWord(TxData->OptionsLength);
  if (HeaderLength > IPV4_MAX_HEADER_SIZE ||
      TxData->TotalDataLength + HeaderLength > IPV4_MAX_PACKET_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_PROTOCOL_INSTANCE *Instance = IP4_INSTANCE_FROM_PROTOCOL(This);
  if (Instance->InstanceState != IP4_INSTANCE_CONFIGURED) {
    return EFI_NOT_STARTED;
  }
  IP4_SERVICE_BLOCK *IpSb = Instance->OwnerService;
  TplGuard Guard(TPL_CALLBACK);
  if (Ip4InstanceAddressNotReady(Instance)) {
    return EFI_NO_MAPPING;
  }
  BOOLEAN Raw = Instance->ActiveConfig.RawData != FALSE;
  EFI_STATUS Status = Ip4CheckTransmitToken(Token, Instance->BoundInterface, Raw);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Ip4TokenPending(&Instance->TransmitTokens, Token)) {
    return EFI_ACCESS_DENIED;
  }

  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  IP4_TRANSMIT_PLAN Plan;
  ZeroMem(&Plan, sizeof(Plan));
  if (Raw) {
    Status = PlanRawHeader(TxData, &Plan);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  } else {
    PlanHeader(Instance, TxData, &Plan);
  }
  if ((Plan.Header.Fragmentation & IPV4_FLAG_DONT_FRAGMENT) != 0 &&
      Plan.PayloadLength > IpSb->MaxPayloadSize) {
    return EFI_BAD_BUFFER_SIZE;
  }

  // The packet is built over the data after the application's header: the first fragment is
  // trimmed for that and put back as it was on every way out, so that the application's table
  // is the same after the call whatever happened.
  EFI_IP4_FRAGMENT_DATA *First = &TxData->FragmentTable[0];
  EFI_IP4_FRAGMENT_DATA FirstAsGiven = *First;
  IP4_TRANSMIT_WRAP *Wrap = (IP4_TRANSMIT_WRAP *)AllocateZeroPool(sizeof(IP4_TRANSMIT_WRAP));
  NET_PACKET *Packet = nullptr;
  UINT32 FragmentCount = TxData->FragmentCount;
  NET_PACKET_FRAGMENT *Fragments = (NET_PACKET_FRAGMENT *)TxData->FragmentTable;
  if (Wrap == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnExit;
  }
  Wrap->Instance = Instance;
  Wrap->AppToken = Token;
  Wrap->SecondsLeft =
      (INTN)(((UINT64)Instance->ActiveConfig.TransmitTimeout + IP4_MICROSECONDS_PER_SECOND - 1) /
             IP4_MICROSECONDS_PER_SECOND);

  if (Plan.RawHeaderLength != 0) {
    First->FragmentBuffer = (UINT8 *)First->FragmentBuffer + Plan.RawHeaderLength;
    First->FragmentLength -= Plan.RawHeaderLength;
    // A first fragment that was only the header is left out, unless it is all there is.
    if (First->FragmentLength == 0 && FragmentCount > 1) {
      Fragments++;
      FragmentCount--;
    }
  }
  Packet = NetPacketFromFragments(Fragments, FragmentCount, IP4_TRANSMIT_HEAD_SPACE, 0,
                                  Ip4TransmitWrapRelease, Wrap);
  if (Packet == nullptr) {
    FreePool(Wrap);
    Status = EFI_OUT_OF_RESOURCES;
    goto OnExit;
  }
  Wrap->Packet = Packet;

  Token->Status = EFI_NOT_READY;
  Status = NetItemMapAdd(&Instance->TransmitTokens, Token, Wrap);
  if (EFI_ERROR(Status)) {
    NetPacketFree(Packet);  // releases the wrap without signalling the token
    goto OnExit;
  }

  Wrap->Submitted = TRUE;
  Status = Ip4SendDatagram(IpSb, Instance, Packet, &Plan.Header, Plan.Options, Plan.OptionsLength,
                           Plan.Gateway, Ip4InstancePacketSent, Wrap);
  if (EFI_ERROR(Status)) {
    // Not signalled: the error is the application's answer. The release takes the token out.
    Wrap->Submitted = FALSE;
    NetPacketFree(Packet);
  }

OnExit:
  *First = FirstAsGiven;
  return Status;
}
