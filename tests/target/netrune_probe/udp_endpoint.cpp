// The UDP endpoint over one IPv4 child: its life, the transmit of one datagram at a time and the
// receive token. Relies on common/lib (boot services, memory) and udp_datagram.h.
#include "tests/target/netrune_probe/udp_endpoint.h"

#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/wire/ipv4.h"

// UdpEndpointSend writes FragmentTable[1], one entry past the table declared in TxData. That entry
// has to be TxDataFragment, so a field put between the two would break the transmit.
static_assert(OFFSET_OF(UDP_ENDPOINT, TxDataFragment) ==
                  OFFSET_OF(UDP_ENDPOINT, TxData) +
                      OFFSET_OF(EFI_IP4_TRANSMIT_DATA, FragmentTable) +
                      sizeof(EFI_IP4_FRAGMENT_DATA),
              "the second fragment follows the transmit data's first");

namespace {

// The notifies only set a flag; the datagram itself is handled later, in UdpEndpointReceive, at
// the caller's own pace.
VOID EFIAPI NoteReceived(EFI_EVENT, VOID *Context) {
  ((UDP_ENDPOINT *)Context)->RxCompleted = TRUE;
}

VOID EFIAPI NoteSent(EFI_EVENT, VOID *Context) {
  ((UDP_ENDPOINT *)Context)->TxCompleted = TRUE;
}

// The flag and token are reset before Receive, because the token may be signalled before that call
// returns; a reset afterwards would lose the completion. RxPending tells whether the instance took
// the token.
EFI_STATUS PostReceive(UDP_ENDPOINT *Endpoint) {
  Endpoint->RxCompleted = FALSE;
  Endpoint->RxToken.Status = EFI_NOT_READY;
  Endpoint->RxToken.Packet.RxData = nullptr;
  EFI_STATUS Status = Endpoint->Ip4->Receive(Endpoint->Ip4, &Endpoint->RxToken);
  Endpoint->RxPending = !EFI_ERROR(Status);
  return Status;
}

// Clearing each pointer makes a second call harmless, and the null checks let it run when only the
// first event was created.
VOID CloseEvents(UDP_ENDPOINT *Endpoint) {
  if (Endpoint->RxToken.Event != nullptr) {
    gBS->CloseEvent(Endpoint->RxToken.Event);
    Endpoint->RxToken.Event = nullptr;
  }
  if (Endpoint->TxToken.Event != nullptr) {
    gBS->CloseEvent(Endpoint->TxToken.Event);
    Endpoint->TxToken.Event = nullptr;
  }
}

}  // namespace

EFI_STATUS UdpEndpointOpen(UDP_ENDPOINT *Endpoint, EFI_HANDLE Controller,
                           const EFI_IP4_CONFIG_DATA *Config) {
  // The error paths and CloseEvents rely on this zeroing: an event not yet created reads as null.
  ZeroMem(Endpoint, sizeof(*Endpoint));
  EFI_IP4_CONFIG_DATA Settings = *Config;
  EFI_STATUS Status = gBS->HandleProtocol(Controller, &kEfiIp4ServiceBindingProtocolGuid,
                                          (VOID **)&Endpoint->Binding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Endpoint->Binding->CreateChild(Endpoint->Binding, &Endpoint->Child);
  if (EFI_ERROR(Status)) {
    Endpoint->Child = nullptr;
    return Status;
  }
  Status = gBS->HandleProtocol(Endpoint->Child, &kEfiIp4ProtocolGuid, (VOID **)&Endpoint->Ip4);
  if (EFI_ERROR(Status)) {
    goto OnErrorChild;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteReceived, Endpoint,
                            &Endpoint->RxToken.Event);
  if (EFI_ERROR(Status)) {
    goto OnErrorChild;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteSent, Endpoint,
                            &Endpoint->TxToken.Event);
  if (EFI_ERROR(Status)) {
    goto OnErrorEvents;
  }
  Status = Endpoint->Ip4->Configure(Endpoint->Ip4, &Settings);
  // EFI_NO_MAPPING means that the default address is not there yet, not that the settings are
  // wrong. Whether opening succeeds then rests on the receive posted below.
  if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) {
    goto OnErrorEvents;
  }
  Status = PostReceive(Endpoint);
  if (EFI_ERROR(Status)) {
    goto OnErrorEvents;
  }
  return EFI_SUCCESS;

OnErrorEvents:
  // No token is with the instance on these paths: the events may go before the child.
  CloseEvents(Endpoint);
OnErrorChild:
  Endpoint->Binding->DestroyChild(Endpoint->Binding, Endpoint->Child);
  Endpoint->Child = nullptr;
  return Status;
}

// Only the header is copied into the endpoint. Data is sent from where it lies, so it must stay
// unchanged until UdpEndpointSendDone returns TRUE; until then TxPending turns a further send
// away.
EFI_STATUS UdpEndpointSend(UDP_ENDPOINT *Endpoint, const EFI_IPv4_ADDRESS *Destination,
                           UINT16 SourcePort, UINT16 DestinationPort, const VOID *Data,
                           UINT32 Length) {
  if (Endpoint->TxPending) {
    return EFI_NOT_READY;
  }
  // With IPv4's 65535-byte packet limit, a 20-byte header and 8 bytes of UDP header, at most 65507
  // data bytes fit.
  if (Length > IPV4_MAX_PACKET_SIZE - IPV4_MIN_HEADER_SIZE - UDP_HEADER_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // The source of the pseudo header is the address the instance sends from, which a default
  // address instance learns only once it is configured.
  EFI_IP4_MODE_DATA Mode;
  EFI_STATUS Status = Endpoint->Ip4->GetModeData(Endpoint->Ip4, &Mode, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_IP4_TRANSMIT_DATA *Tx = &Endpoint->TxData;
  // The size covers TxDataFragment too, which serves as the second fragment.
  ZeroMem(Tx, sizeof(*Tx) + sizeof(Endpoint->TxDataFragment));
  Tx->DestinationAddress = *Destination;
  // Four data bytes give two fragments of 8 and 4 bytes and a total of 12. Without data only the
  // header fragment is sent, and the second entry is left out of the count.
  Tx->FragmentCount = Length == 0 ? 1 : 2;
  Tx->TotalDataLength = UDP_HEADER_SIZE + Length;
  EFI_IP4_FRAGMENT_DATA *Fragments = Tx->FragmentTable;
  Fragments[1].FragmentLength = Length;
  Fragments[1].FragmentBuffer = (VOID *)Data;
  // The checksum covers the data through the second fragment alone, as UdpWriteHeader adds the
  // header bytes itself.
  UdpWriteHeader(Endpoint->TxHeader, &Mode.ConfigData.StationAddress, Destination, SourcePort,
                 DestinationPort, &Fragments[1], Length == 0 ? 0 : 1);
  Fragments[0].FragmentLength = UDP_HEADER_SIZE;
  Fragments[0].FragmentBuffer = Endpoint->TxHeader;
  Endpoint->TxToken.Status = EFI_NOT_READY;
  Endpoint->TxToken.Packet.TxData = Tx;
  Endpoint->TxCompleted = FALSE;
  Status = Endpoint->Ip4->Transmit(Endpoint->Ip4, &Endpoint->TxToken);
  Endpoint->TxPending = !EFI_ERROR(Status);
  return Status;
}

// TRUE comes once for each send, since it clears TxPending and so allows the next one. *Status is
// written only then.
BOOLEAN UdpEndpointSendDone(UDP_ENDPOINT *Endpoint, EFI_STATUS *Status) {
  if (!Endpoint->TxPending || !Endpoint->TxCompleted) {
    return FALSE;
  }
  Endpoint->TxPending = FALSE;
  *Status = Endpoint->TxToken.Status;
  return TRUE;
}

// An accepted datagram stays in the token, and Received->RxData points at it, until
// UdpEndpointRecycle. No receive is posted meanwhile, so further calls return EFI_NOT_READY.
EFI_STATUS UdpEndpointReceive(UDP_ENDPOINT *Endpoint, UDP_RECEIVED *Received) {
  while (Endpoint->RxPending && Endpoint->RxCompleted) {
    Endpoint->RxPending = FALSE;
    EFI_IP4_RECEIVE_DATA *Rx = Endpoint->RxToken.Packet.RxData;
    if (EFI_ERROR(Endpoint->RxToken.Status) || Rx == nullptr) {
      return EFI_ERROR(Endpoint->RxToken.Status) ? Endpoint->RxToken.Status : EFI_DEVICE_ERROR;
    }
    UDP_REFUSAL Refusal;
    if (!EFI_ERROR(UdpReadReceived(Rx, &Received->View, &Refusal))) {
      Received->Source = Rx->Header->SourceAddress;
      Received->Destination = Rx->Header->DestinationAddress;
      Received->RxData = Rx;
      return EFI_SUCCESS;
    }
    Endpoint->Refused[Refusal]++;
    DEBUG_MSG(DEBUG_LEVEL_NET, "Udp: datagram dropped: %a\n", UdpRefusalName(Refusal));
    // The recycle posts the token again; the loop goes round only if another datagram has already
    // completed it, so this never waits.
    EFI_STATUS Status = UdpEndpointRecycle(Endpoint);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_NOT_READY;
}

// After the signal the receive data belongs to the driver again, so whatever is needed from it
// must be copied first. Call this only while no receive is pending, because the same token is
// posted again.
EFI_STATUS UdpEndpointRecycle(UDP_ENDPOINT *Endpoint) {
  EFI_IP4_RECEIVE_DATA *Rx = Endpoint->RxToken.Packet.RxData;
  if (Rx != nullptr) {
    gBS->SignalEvent(Rx->RecycleSignal);
    Endpoint->RxToken.Packet.RxData = nullptr;
  }
  return PostReceive(Endpoint);
}

EFI_STATUS UdpEndpointPoll(UDP_ENDPOINT *Endpoint) {
  return Endpoint->Ip4->Poll(Endpoint->Ip4);
}

// The child goes before the events, since destroying it ends its use of the tokens. If that fails,
// Child is kept and the call can be repeated.
EFI_STATUS UdpEndpointClose(UDP_ENDPOINT *Endpoint) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Endpoint->Child != nullptr) {
    Status = Endpoint->Binding->DestroyChild(Endpoint->Binding, Endpoint->Child);
    if (EFI_ERROR(Status)) {
      // The instance may still signal the tokens: their events stay.
      return Status;
    }
  }
  UdpEndpointForget(Endpoint);
  return Status;
}

// Only for a child that no longer exists, as after UdpEndpointClose destroyed it or the driver was
// stopped: the events are closed without asking the instance. A later UdpEndpointClose finds Child
// null and destroys nothing.
VOID UdpEndpointForget(UDP_ENDPOINT *Endpoint) {
  Endpoint->Child = nullptr;
  Endpoint->Ip4 = nullptr;
  Endpoint->Binding = nullptr;
  Endpoint->RxPending = FALSE;
  Endpoint->TxPending = FALSE;
  CloseEvents(Endpoint);
}
