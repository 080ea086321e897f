// The MNP probe of NetProbe (mnp_probe.h): one child configured for a local experimental
// EtherType, its mode data, a group join and leave, and a broadcast frame sent to completion.
// Relies on the managed-network declarations, boot services (events, Stall) and ConsolePrint.
#include "tests/target/net_probe/mnp_probe.h"

#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/protocols.h"
#include "common/print/print.h"
#include "uefi/protocol/managed_network.h"

namespace {

// IEEE's local experimental EtherType: nobody on the network takes these frames.
const UINT16 kProbeEtherType = 0x88B5;
// What an Ethernet client is told: the payload limit, whatever the card counts in it.
const UINT32 kEthernetPayload = 1500;
// The limit counts Stall time only: at 1000 us a poll, the wait for the sent frame ends after at
// most 1000 polls.
const UINTN kSendWaitMicroseconds = 1000000;
const UINTN kPollMicroseconds = 1000;

// The steps on a configured child; the caller resets and destroys it.
EFI_STATUS ProbeChild(EFI_MANAGED_NETWORK_PROTOCOL *Mnp) {
  EFI_SIMPLE_NETWORK_MODE Mode;
  // With null for the MNP configuration, only the simple network mode is asked for; Mode is a
  // local copy that later supplies the broadcast address.
  EFI_STATUS Status = Mnp->GetModeData(Mnp, nullptr, &Mode);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: MNP GetModeData: %r\r\n", Status);
    return Status;
  }
  ConsolePrint(u"NetProbe: MNP mode: max packet %d, media present %d, state %d\r\n",
               Mode.MaxPacketSize, Mode.MediaPresent, Mode.State);
  // The match is exact: a driver that counted the 14-byte Ethernet header and reported 1514 would
  // fail here. Stopping also spares the later steps a link that cannot carry the frame.
  if (Mode.MaxPacketSize != kEthernetPayload || !Mode.MediaPresent) {
    ConsolePrint(u"NetProbe: FAIL: MNP mode is not what an Ethernet client needs\r\n");
    return EFI_DEVICE_ERROR;
  }

  EFI_IP_ADDRESS Group;
  ZeroMem(&Group, sizeof(Group));
  Group.v4.Addr[0] = 224;
  Group.v4.Addr[3] = 251;
  EFI_MAC_ADDRESS GroupMac;
  ZeroMem(&GroupMac, sizeof(GroupMac));
  Status = Mnp->McastIpToMac(Mnp, FALSE, &Group, &GroupMac);
  // Each step runs only if the one before succeeded, and otherwise takes over its error. Left
  // therefore holds the first failure of the three, and testing it alone is enough: a failed
  // mapping shows the same status three times.
  EFI_STATUS Joined = EFI_ERROR(Status) ? Status : Mnp->Groups(Mnp, TRUE, &GroupMac);
  EFI_STATUS Left = EFI_ERROR(Joined) ? Joined : Mnp->Groups(Mnp, FALSE, &GroupMac);
  ConsolePrint(u"NetProbe: MNP group 224.0.0.251: mapping %r, join %r, leave %r\r\n", Status,
               Joined, Left);
  if (EFI_ERROR(Left)) {
    ConsolePrint(u"NetProbe: FAIL: MNP multicast group not joined and left\r\n");
    return Left;
  }

  EFI_EVENT Sent = nullptr;
  // A plain event without a notify function, because CheckEvent refuses events of type
  // EVT_NOTIFY_SIGNAL.
  Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &Sent);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: CreateEvent: %r\r\n", Status);
    return Status;
  }
  // 46 bytes is the smallest Ethernet payload: with the 14-byte header it makes the 60-byte
  // minimum frame (checksum not counted), so no padding is needed.
  UINT8 Payload[46];
  for (UINTN Index = 0; Index < sizeof(Payload); Index++) {
    Payload[Index] = (UINT8)Index;
  }
  EFI_MAC_ADDRESS Broadcast = Mode.BroadcastAddress;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx;
  // The zeroed HeaderLength makes MNP build the media header itself from the destination and
  // EtherType, and the null source address stands for the station's own. DataLength then counts
  // payload only and must equal the sum of the fragments, here one of 46 bytes.
  ZeroMem(&Tx, sizeof(Tx));
  Tx.DestinationAddress = &Broadcast;
  Tx.ProtocolType = kProbeEtherType;
  Tx.DataLength = sizeof(Payload);
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0].FragmentLength = sizeof(Payload);
  Tx.FragmentTable[0].FragmentBuffer = Payload;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
  ZeroMem(&Token, sizeof(Token));
  Token.Event = Sent;
  Token.Packet.TxData = &Tx;
  // Success only means the token was accepted; the outcome of the send comes later through the
  // event. On an error nothing is pending, so the wait is skipped.
  Status = Mnp->Transmit(Mnp, &Token);
  if (!EFI_ERROR(Status)) {
    UINTN Waited = 0;
    while (gBS->CheckEvent(Sent) != EFI_SUCCESS && Waited < kSendWaitMicroseconds) {
      // Poll lets the driver move the frame along and complete the token without waiting for its
      // own timer.
      Mnp->Poll(Mnp);
      gBS->Stall(kPollMicroseconds);
      Waited += kPollMicroseconds;
    }
    if (Waited >= kSendWaitMicroseconds) {
      // The token must not outlive this frame: cancelled, it completes before Cancel returns.
      Mnp->Cancel(Mnp, &Token);
      Status = EFI_TIMEOUT;
    } else {
      // The event says that the token is finished, not that the frame went out; Token.Status tells
      // which.
      Status = Token.Status;
    }
  }
  // Closed only once the token is refused, completed or cancelled, so that nothing signals a
  // closed event.
  gBS->CloseEvent(Sent);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: MNP frame not sent: %r\r\n", Status);
    return Status;
  }
  ConsolePrint(u"NetProbe: MNP frame of EtherType 0x%x sent\r\n", kProbeEtherType);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ProbeManagedNetwork(EFI_HANDLE Controller) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status =
      HandleProtocolInterface(Controller, &kEfiManagedNetworkServiceBindingProtocolGuid, &Binding);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: no MNP service binding on the NIC: %r\r\n", Status);
    return Status;
  }
  EFI_HANDLE Child = nullptr;
  // A null handle on entry asks the driver to create a new one for the child.
  Status = Binding->CreateChild(Binding, &Child);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: MNP CreateChild: %r\r\n", Status);
    return Status;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  ZeroMem(&Config, sizeof(Config));
  Config.ProtocolTypeFilter = kProbeEtherType;
  Config.EnableUnicastReceive = TRUE;
  Config.EnableMulticastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  Status = HandleProtocolInterface(Child, &kEfiManagedNetworkProtocolGuid, &Mnp);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: no MNP protocol on the child: %r\r\n", Status);
  } else if (EFI_ERROR(Status = Mnp->Configure(Mnp, &Config))) {
    ConsolePrint(u"NetProbe: FAIL: MNP Configure: %r\r\n", Status);
  } else {
    Status = ProbeChild(Mnp);
    // Configuring with null resets the child before it is destroyed. The result is dropped so that
    // the status of ProbeChild is the one returned.
    Mnp->Configure(Mnp, nullptr);
  }
  // Reached on every path once the child exists, whether or not it was configured. A failure here
  // is always printed but replaces only a success, so the first error survives.
  EFI_STATUS Destroyed = Binding->DestroyChild(Binding, Child);
  if (EFI_ERROR(Destroyed)) {
    ConsolePrint(u"NetProbe: FAIL: MNP DestroyChild: %r\r\n", Destroyed);
    if (!EFI_ERROR(Status)) {
      Status = Destroyed;
    }
  }
  return Status;
}
