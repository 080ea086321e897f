// NetProbe, a test application for a firmware running our PlatformSupport image: records the
// firmware's timers and simple network, connects every controller, resolves addresses through
// the ARP service binding on the NIC, drives an MNP child and reconnects. Relies on the ARP, MNP
// and service-binding declarations, common/print and common/lib.
#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "common/lib/memory.h"
#include "common/lib/protocols.h"
#include "common/print/print.h"
#include "tests/target/net_probe/mnp_probe.h"
#include "tests/target/net_probe/snp_states.h"
#include "tests/target/net_probe/timer_probe.h"
#include "uefi/base.h"
#include "uefi/protocol/arp.h"
#include "uefi/protocol/simple_network.h"

extern "C" const CHAR8 kModuleImageName[] = "NetProbe";

namespace {

// QEMU's user-mode network: the address its DHCP server hands out, its gateway, and an
// address in its network that nothing answers for.
const UINT8 kStationAddress[4] = {10, 0, 2, 15};
const UINT8 kGatewayAddress[4] = {10, 0, 2, 2};
const UINT8 kSilentAddress[4] = {10, 0, 2, 99};

// One address to resolve: with the ARP driver's retry defaults for the gateway, or with short
// retries (100 ns units) for the silent address, whose requests the capture counts.
struct ARP_PROBE {
  const UINT8 *Target;
  BOOLEAN Answered;
  UINT32 RetryCount;
  UINT32 RetryTimeOut;
};

const ARP_PROBE kGatewayProbe = {kGatewayAddress, TRUE, 0, 0};
const ARP_PROBE kSilentProbe = {kSilentAddress, FALSE, 2, 1000000};

// How long the reply may take: the ARP driver retries within this, and a gateway that lives in
// QEMU's own process answers in well under a millisecond of guest time.
const UINTN kWaitMicroseconds = 3000000;
const UINTN kPollMicroseconds = 1000;

// Every controller connected with every driver that takes it, children included, so that the
// MNP and ARP drivers of PlatformSupport bind to the NIC's simple network. Handles that no
// driver wants answer EFI_NOT_FOUND, which is no failure here.
VOID ConnectEverything() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    return;
  }
  UINTN Connected = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (!EFI_ERROR(gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE))) {
      Connected++;
    }
  }
  ConsolePrint(u"NetProbe: %d of %d handles connected\r\n", Connected, Count);
  gBS->FreePool(Handles);
}

// "52:55:0a:00:02:02": the console print writes hexadecimal digits in upper case only.
VOID MacToText(const UINT8 *Mac, CHAR16 *Text) {
  static const CHAR16 kDigits[] = u"0123456789abcdef";
  for (UINTN Index = 0; Index < 6; Index++) {
    *Text++ = kDigits[Mac[Index] >> 4];
    *Text++ = kDigits[Mac[Index] & 0xF];
    *Text++ = Index < 5 ? u':' : u'\0';
  }
}

// What the firmware's simple network reports, for the record of how it differs from ours.
VOID ShowSimpleNetwork(EFI_HANDLE Handle, const CHAR16 *When) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (EFI_ERROR(HandleProtocolInterface(Handle, &kEfiSimpleNetworkProtocolGuid, &Snp)) ||
      Snp == nullptr || Snp->Mode == nullptr) {
    ConsolePrint(u"NetProbe: no simple network %s\r\n", When);
    return;
  }
  const EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  CHAR16 Current[18];
  CHAR16 Permanent[18];
  CHAR16 Broadcast[18];
  MacToText(Mode->CurrentAddress.Addr, Current);
  MacToText(Mode->PermanentAddress.Addr, Permanent);
  MacToText(Mode->BroadcastAddress.Addr, Broadcast);
  // Two lines: one would pass the console print's length limit.
  ConsolePrint(
      u"NetProbe: SNP %s: state %d, max packet %d, media header %d, address size %d, "
      u"current %s, permanent %s, broadcast %s\r\n",
      When, Mode->State, Mode->MaxPacketSize, Mode->MediaHeaderSize, Mode->HwAddressSize, Current,
      Permanent, Broadcast);
  ConsolePrint(
      u"NetProbe: SNP %s: filter mask 0x%x, setting 0x%x, mcast filters %d, "
      u"media present supported %d, media present %d, multiple transmit %d, "
      u"address changeable %d, interface type %d\r\n",
      When, Mode->ReceiveFilterMask, Mode->ReceiveFilterSetting, Mode->MaxMCastFilterCount,
      Mode->MediaPresentSupported, Mode->MediaPresent, Mode->MultipleTxSupported,
      Mode->MacAddressChangeable, Mode->IfType);
}

// The first handle with a simple network, or none.
EFI_HANDLE FirstSimpleNetwork() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &kEfiSimpleNetworkProtocolGuid, nullptr, &Count,
                                        &Handles))) {
    return nullptr;
  }
  EFI_HANDLE First = Count > 0 ? Handles[0] : nullptr;
  gBS->FreePool(Handles);
  return First;
}

// The ARP controller: the first handle with the ARP service binding that also carries a simple
// network (the NIC itself, where the ARP driver publishes it).
EFI_STATUS FindArpController(EFI_HANDLE *Controller) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &kEfiArpServiceBindingProtocolGuid,
                                              nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Snp = nullptr;
    if (!EFI_ERROR(HandleProtocolInterface(Handles[Index], &kEfiSimpleNetworkProtocolGuid, &Snp))) {
      *Controller = Handles[Index];
      Status = EFI_SUCCESS;
      break;
    }
  }
  gBS->FreePool(Handles);
  return Status;
}

// Waits for the request's event, polling so that the firmware runs its timers meanwhile. The
// time waited is counted in stalls (the firmware's own time spent in CheckEvent is not in it).
EFI_STATUS WaitForReply(EFI_EVENT Event, UINTN *WaitedMicroseconds) {
  for (UINTN Waited = 0; Waited < kWaitMicroseconds; Waited += kPollMicroseconds) {
    if (gBS->CheckEvent(Event) == EFI_SUCCESS) {
      *WaitedMicroseconds = Waited;
      return EFI_SUCCESS;
    }
    gBS->Stall(kPollMicroseconds);
  }
  *WaitedMicroseconds = kWaitMicroseconds;
  return EFI_TIMEOUT;
}

BOOLEAN IsZeroMac(const UINT8 *Mac) {
  for (UINTN Index = 0; Index < 6; Index++) {
    if (Mac[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// The request on a configured child and its outcome: for an answered address the MAC, then the
// same request again, which the cache must answer at once with the same address; for a silent
// one the driver giving up (the event signalled, no address) within the wait.
EFI_STATUS Resolve(EFI_ARP_PROTOCOL *Arp, EFI_EVENT Resolved, const ARP_PROBE &Probe, UINTN Round) {
  UINT8 Target[4];
  CopyMem(Target, Probe.Target, sizeof(Target));
  UINT8 Mac[sizeof(EFI_MAC_ADDRESS)] = {};
  EFI_STATUS Status = Arp->Request(Arp, Target, Resolved, Mac);
  UINTN Waited = 0;
  if (Status == EFI_NOT_READY) {
    Status = WaitForReply(Resolved, &Waited);
    if (EFI_ERROR(Status)) {
      Arp->Cancel(Arp, Target, Resolved);
    }
  }
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: ARP %d.%d.%d.%d not %s within %d us: %r\r\n", Target[0],
                 Target[1], Target[2], Target[3], Probe.Answered ? u"resolved" : u"given up",
                 Waited, Status);
    return Status;
  }
  if (!Probe.Answered) {
    if (!IsZeroMac(Mac)) {
      ConsolePrint(u"NetProbe: FAIL: ARP %d.%d.%d.%d has an address though nothing answers\r\n",
                   Target[0], Target[1], Target[2], Target[3]);
      return EFI_DEVICE_ERROR;
    }
    ConsolePrint(u"NetProbe: ARP %d.%d.%d.%d unanswered, given up (round %d, after %d us)\r\n",
                 Target[0], Target[1], Target[2], Target[3], Round, Waited);
    return EFI_SUCCESS;
  }
  if (IsZeroMac(Mac)) {
    // The event came, but the request ended without an address (retries used up).
    ConsolePrint(u"NetProbe: FAIL: ARP %d.%d.%d.%d ended without an address\r\n", Target[0],
                 Target[1], Target[2], Target[3]);
    return EFI_TIMEOUT;
  }
  CHAR16 Text[18];
  MacToText(Mac, Text);
  ConsolePrint(u"NetProbe: ARP %d.%d.%d.%d is %s (round %d, after %d us)\r\n", Target[0], Target[1],
               Target[2], Target[3], Text, Round, Waited);
  UINT8 Cached[sizeof(EFI_MAC_ADDRESS)] = {};
  Status = Arp->Request(Arp, Target, nullptr, Cached);
  if (Status != EFI_SUCCESS || CompareMem(Cached, Mac, sizeof(Mac)) != 0) {
    ConsolePrint(u"NetProbe: FAIL: the repeated request is not answered from the cache: %r\r\n",
                 Status);
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  ConsolePrint(u"NetProbe: ARP cache answers round %d at once\r\n", Round);
  return EFI_SUCCESS;
}

// One probe through an ARP child of Controller made for it; the child is gone again on return.
EFI_STATUS ProbeAddress(EFI_HANDLE Controller, const ARP_PROBE &Probe, UINTN Round) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status =
      HandleProtocolInterface(Controller, &kEfiArpServiceBindingProtocolGuid, &Binding);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: ARP service binding unreadable: %r\r\n", Status);
    return Status;
  }
  EFI_HANDLE Child = nullptr;
  Status = Binding->CreateChild(Binding, &Child);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: ARP CreateChild: %r\r\n", Status);
    return Status;
  }
  EFI_EVENT Resolved = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  UINT8 Station[4];
  CopyMem(Station, kStationAddress, sizeof(Station));
  EFI_ARP_CONFIG_DATA Config = {};
  Config.SwAddressType = 0x0800;
  Config.SwAddressLength = 4;
  Config.StationAddress = Station;
  Config.RetryCount = Probe.RetryCount;
  Config.RetryTimeOut = Probe.RetryTimeOut;
  Status = HandleProtocolInterface(Child, &kEfiArpProtocolGuid, &Arp);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: no ARP protocol on the child: %r\r\n", Status);
  } else if (EFI_ERROR(Status = Arp->Configure(Arp, &Config))) {
    ConsolePrint(u"NetProbe: FAIL: ARP Configure: %r\r\n", Status);
  } else {
    Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &Resolved);
    if (EFI_ERROR(Status)) {
      ConsolePrint(u"NetProbe: FAIL: CreateEvent: %r\r\n", Status);
    } else {
      Status = Resolve(Arp, Resolved, Probe, Round);
      gBS->CloseEvent(Resolved);
    }
    Arp->Configure(Arp, nullptr);
  }
  EFI_STATUS Destroyed = Binding->DestroyChild(Binding, Child);
  if (EFI_ERROR(Destroyed)) {
    ConsolePrint(u"NetProbe: FAIL: ARP DestroyChild: %r\r\n", Destroyed);
    if (!EFI_ERROR(Status)) {
      Status = Destroyed;
    }
  }
  return Status;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_HANDLE Nic = FirstSimpleNetwork();
  if (Nic == nullptr) {
    ConsolePrint(u"NetProbe: FAIL: the firmware has no simple network\r\n");
    return EFI_NOT_FOUND;
  }
  ShowTimerBehaviour();
  ShowSimpleNetwork(Nic, u"as the firmware left it");
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (!EFI_ERROR(HandleProtocolInterface(Nic, &kEfiSimpleNetworkProtocolGuid, &Snp))) {
    ShowSimpleNetworkStates(Snp);
  }
  ConnectEverything();
  EFI_HANDLE Controller = nullptr;
  EFI_STATUS Status = FindArpController(&Controller);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetProbe: FAIL: no NIC with an ARP service binding: %r\r\n", Status);
    return Status;
  }
  ShowSimpleNetwork(Controller, u"with MNP and ARP started");
  Status = ProbeAddress(Controller, kGatewayProbe, 1);
  if (!EFI_ERROR(Status)) {
    Status = ProbeAddress(Controller, kSilentProbe, 1);
  }
  if (!EFI_ERROR(Status)) {
    Status = ProbeManagedNetwork(Controller);
  }

  // The drivers stopped and started again on the same card: their Stop has to leave the
  // firmware's simple network in a state that their next Start accepts.
  if (!EFI_ERROR(Status)) {
    Status = gBS->DisconnectController(Controller, nullptr, nullptr);
    ConsolePrint(u"NetProbe: DisconnectController: %r\r\n", Status);
    ShowSimpleNetwork(Controller, u"after the drivers stopped");
    if (!EFI_ERROR(Status)) {
      Status = gBS->ConnectController(Controller, nullptr, nullptr, TRUE);
      ConsolePrint(u"NetProbe: ConnectController again: %r\r\n", Status);
    }
    if (!EFI_ERROR(Status)) {
      Status = FindArpController(&Controller);
      if (EFI_ERROR(Status)) {
        ConsolePrint(u"NetProbe: FAIL: no ARP service binding after reconnecting: %r\r\n", Status);
      }
    }
    if (!EFI_ERROR(Status)) {
      Status = ProbeAddress(Controller, kGatewayProbe, 2);
    }
  }
  ConsolePrint(u"NetProbe: done: %r\r\n", Status);
  return Status;
}
