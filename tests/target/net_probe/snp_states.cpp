// The table of a firmware's simple-network answers per state (snp_states.h): each member called
// once in Stopped, Started and Initialized with valid arguments, status and resulting state
// printed. Relies on EFI_SIMPLE_NETWORK_PROTOCOL and ConsolePrint.
#include "tests/target/net_probe/snp_states.h"

#include "common/lib/memory.h"
#include "common/print/print.h"

namespace {

const CHAR16 *StateName(UINT32 State) {
  switch (State) {
    case EfiSimpleNetworkStopped:
      return u"stopped";
    case EfiSimpleNetworkStarted:
      return u"started";
    case EfiSimpleNetworkInitialized:
      return u"initialized";
    default:
      return u"unknown";
  }
}

VOID Show(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, UINT32 Before, const CHAR16 *Call, EFI_STATUS Status) {
  ConsolePrint(u"NetProbe: SNP %s: %s -> %r (now %s)\r\n", StateName(Before), Call, Status,
               StateName(Snp->Mode->State));
}

// The members that change no state when they succeed. A frame is only offered to Transmit
// while the card cannot send it.
VOID ShowPlainMembers(EFI_SIMPLE_NETWORK_PROTOCOL *Snp) {
  UINT32 State = Snp->Mode->State;
  Show(Snp, State, u"Reset", Snp->Reset(Snp, FALSE));
  Show(Snp, State, u"ReceiveFilters(unicast, broadcast)",
       Snp->ReceiveFilters(
           Snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0, FALSE,
           0, nullptr));
  Show(Snp, State, u"ReceiveFilters(nothing to change)",
       Snp->ReceiveFilters(Snp, 0, 0, FALSE, 0, nullptr));
  Show(Snp, State, u"StationAddress(reset)", Snp->StationAddress(Snp, TRUE, nullptr));
  UINTN Size = sizeof(EFI_NETWORK_STATISTICS);
  EFI_NETWORK_STATISTICS Statistics;
  Show(Snp, State, u"Statistics", Snp->Statistics(Snp, FALSE, &Size, &Statistics));
  EFI_IP_ADDRESS Group;
  ZeroMem(&Group, sizeof(Group));
  Group.v4.Addr[0] = 224;
  Group.v4.Addr[3] = 1;
  EFI_MAC_ADDRESS Mapped;
  ZeroMem(&Mapped, sizeof(Mapped));
  EFI_STATUS Status = Snp->MCastIpToMac(Snp, FALSE, &Group, &Mapped);
  ConsolePrint(
      u"NetProbe: SNP %s: MCastIpToMac(224.0.0.1) -> %r, %02x:%02x:%02x:%02x:%02x:%02x\r\n",
      StateName(State), Status, Mapped.Addr[0], Mapped.Addr[1], Mapped.Addr[2], Mapped.Addr[3],
      Mapped.Addr[4], Mapped.Addr[5]);
  UINT8 NvByte = 0;
  Show(Snp, State, u"NvData(read 1 byte)", Snp->NvData(Snp, TRUE, 0, 1, &NvByte));
  UINT32 Interrupts = 0;
  VOID *Recycled = nullptr;
  Status = Snp->GetStatus(Snp, &Interrupts, &Recycled);
  ConsolePrint(u"NetProbe: SNP %s: GetStatus -> %r, interrupts 0x%x, buffer %s\r\n",
               StateName(State), Status, Interrupts, Recycled == nullptr ? u"none" : u"one");
  UINT8 Frame[1536];
  UINTN FrameSize = sizeof(Frame);
  UINTN HeaderSize = 0;
  Show(Snp, State, u"Receive",
       Snp->Receive(Snp, &HeaderSize, &FrameSize, Frame, nullptr, nullptr, nullptr));
  if (State != EfiSimpleNetworkInitialized) {
    // With the header to fill in, the card needs the destination and the EtherType (a local
    // experimental one: nothing would take the frame were it sent).
    UINT16 EtherType = 0x88B5;
    ZeroMem(Frame, 60);
    Show(Snp, State, u"Transmit(60 bytes, header filled in by the card)",
         Snp->Transmit(Snp, Snp->Mode->MediaHeaderSize, 60, Frame, nullptr,
                       &Snp->Mode->BroadcastAddress, &EtherType));
    Show(Snp, State, u"Transmit(header to fill in, no EtherType)",
         Snp->Transmit(Snp, Snp->Mode->MediaHeaderSize, 60, Frame, nullptr,
                       &Snp->Mode->BroadcastAddress, nullptr));
  }
}

}  // namespace

VOID ShowSimpleNetworkStates(EFI_SIMPLE_NETWORK_PROTOCOL *Snp) {
  if (Snp == nullptr || Snp->Mode == nullptr) {
    return;
  }
  if (Snp->Mode->State != EfiSimpleNetworkStopped) {
    ConsolePrint(u"NetProbe: SNP found %s: the state table starts from stopped only\r\n",
                 StateName(Snp->Mode->State));
    return;
  }
  ShowPlainMembers(Snp);
  Show(Snp, EfiSimpleNetworkStopped, u"Initialize", Snp->Initialize(Snp, 0, 0));
  Show(Snp, Snp->Mode->State, u"Shutdown", Snp->Shutdown(Snp));
  Show(Snp, Snp->Mode->State, u"Stop", Snp->Stop(Snp));
  Show(Snp, Snp->Mode->State, u"Start", Snp->Start(Snp));
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    ShowPlainMembers(Snp);
    Show(Snp, EfiSimpleNetworkStarted, u"Shutdown", Snp->Shutdown(Snp));
    Show(Snp, Snp->Mode->State, u"Start", Snp->Start(Snp));
    Show(Snp, Snp->Mode->State, u"Initialize", Snp->Initialize(Snp, 0, 0));
  }
  if (Snp->Mode->State == EfiSimpleNetworkInitialized) {
    ShowPlainMembers(Snp);
    Show(Snp, EfiSimpleNetworkInitialized, u"Initialize", Snp->Initialize(Snp, 0, 0));
    Show(Snp, Snp->Mode->State, u"Start", Snp->Start(Snp));
    Show(Snp, Snp->Mode->State, u"Stop", Snp->Stop(Snp));
  }
  // Back to where the firmware had it, for the drivers that connect next.
  if (Snp->Mode->State == EfiSimpleNetworkInitialized) {
    Show(Snp, EfiSimpleNetworkInitialized, u"Shutdown", Snp->Shutdown(Snp));
  }
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    Show(Snp, EfiSimpleNetworkStarted, u"Stop", Snp->Stop(Snp));
  }
}
