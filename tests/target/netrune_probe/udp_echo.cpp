// The UDP echo service's step. Relies on udp_endpoint.h and common/lib memory routines.
#include "tests/target/netrune_probe/udp_echo.h"

#include "common/debug/debug.h"
#include "common/lib/memory.h"

namespace {

// Spelled as single characters so that no terminating NUL is counted: sizeof(kStop) is 4, the
// exact length a stopping datagram must have.
const CHAR8 kStop[] = {'s', 't', 'o', 'p'};

}  // namespace

VOID UdpEchoInit(UDP_ECHO *Echo, UDP_ENDPOINT *Endpoint, UINT16 Port, UINT8 *Buffer,
                 UINT32 BufferSize) {
  ZeroMem(Echo, sizeof(*Echo));
  Echo->Endpoint = Endpoint;
  Echo->Port = Port;
  Echo->Buffer = Buffer;
  Echo->BufferSize = BufferSize;
}

// An echo spans several steps: one receives, copies and sends, and a later one finds the transmit
// done and sets *Event. While Sending is set no datagram is taken, so Buffer, which the transmit
// still points into, and LastPeer stay those of the echo in flight.
EFI_STATUS UdpEchoStep(UDP_ECHO *Echo, BOOLEAN *Event) {
  *Event = FALSE;
  if (Echo->Sending) {
    EFI_STATUS Sent;
    if (!UdpEndpointSendDone(Echo->Endpoint, &Sent)) {
      return EFI_SUCCESS;
    }
    Echo->Sending = FALSE;
    if (EFI_ERROR(Sent)) {
      return Sent;
    }
    Echo->Echoed++;
    Echo->EchoedBytes += Echo->SendingLength;
    Echo->LastLength = Echo->SendingLength;
    *Event = TRUE;
    return EFI_SUCCESS;
  }
  if (Echo->Stopped) {
    return EFI_SUCCESS;
  }
  UDP_RECEIVED Received;
  EFI_STATUS Status = UdpEndpointReceive(Echo->Endpoint, &Received);
  if (Status == EFI_NOT_READY) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Length = Received.View.DataLength;
  // This comes before the copy, so that Length fits Buffer. The recycle also posts the next
  // receive, without which the service would hear nothing more.
  if (Received.View.DestinationPort != Echo->Port || Length > Echo->BufferSize) {
    Echo->Ignored++;
    DEBUG_MSG(DEBUG_LEVEL_NET, "UdpEcho: datagram to port %d of %d bytes let go\n",
              Received.View.DestinationPort, Length);
    return UdpEndpointRecycle(Echo->Endpoint);
  }
  UdpCopyData(Received.RxData, &Received.View, 0, Echo->Buffer, Length);
  Echo->LastPeer = Received.Source;
  Echo->LastPeerPort = Received.View.SourcePort;
  // Length and bytes must both match: "stop" with a newline is 5 bytes and is echoed like other
  // data.
  if (Length == sizeof(kStop) && CompareMem(Echo->Buffer, kStop, sizeof(kStop)) == 0) {
    Echo->Stopped = TRUE;
    *Event = TRUE;
    return EFI_SUCCESS;
  }
  // The data is copied: the datagram can go back before the echo leaves.
  Status = UdpEndpointRecycle(Echo->Endpoint);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = UdpEndpointSend(Echo->Endpoint, &Received.Source, Echo->Port, Received.View.SourcePort,
                           Echo->Buffer, Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Echo->Sending = TRUE;
  Echo->SendingLength = Length;
  return EFI_SUCCESS;
}
