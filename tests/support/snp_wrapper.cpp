// The forwarding members of SnpWrapper: each calls the inner card's member with the inner
// record, so that the inner card finds its own state; the withholding GetStatus. Relies on gBS
// for the installation.
#include "tests/support/snp_wrapper.h"

#include "common/lib/globals.h"

// Puts a copy of the inner card's protocol record in front of it, with its function pointers
// replaced by static forwarders. A caller passes the wrapper's record, which is cast back to the
// wrapper to find the inner card, and the call goes on with the inner record. The copy is shallow,
// so both records share one mode structure and state changes made by the inner card show through.
// Wrap comes first because it overwrites all the pointers, then a test's overrides, then Install.
void SnpWrapper::Wrap(EFI_SIMPLE_NETWORK_PROTOCOL *InnerCard) {
  Inner = InnerCard;
  Protocol = *InnerCard;
  Protocol.Start = Start;
  Protocol.Stop = Stop;
  Protocol.Initialize = Initialize;
  Protocol.Reset = Reset;
  Protocol.Shutdown = Shutdown;
  Protocol.ReceiveFilters = ReceiveFilters;
  Protocol.StationAddress = StationAddress;
  Protocol.Statistics = Statistics;
  Protocol.MCastIpToMac = MCastIpToMac;
  Protocol.NvData = NvData;
  Protocol.GetStatus = GetStatus;
  Protocol.Transmit = Transmit;
  Protocol.Receive = Receive;
}

// Handle starts null, so the firmware creates a handle and stores it there for Uninstall. What
// gets installed is the address of Protocol inside this object, so the wrapper must not move or go
// away until it is uninstalled.
EFI_STATUS SnpWrapper::Install() {
  return gBS->InstallProtocolInterface(&Handle, &kEfiSimpleNetworkProtocolGuid,
                                       EFI_NATIVE_INTERFACE, &Protocol);
}

EFI_STATUS SnpWrapper::Uninstall() {
  return gBS->UninstallProtocolInterface(Handle, &kEfiSimpleNetworkProtocolGuid, &Protocol);
}

EFI_STATUS EFIAPI SnpWrapper::Start(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return InnerOf(This)->Start(InnerOf(This));
}

EFI_STATUS EFIAPI SnpWrapper::Stop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return InnerOf(This)->Stop(InnerOf(This));
}

EFI_STATUS EFIAPI SnpWrapper::Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN Rx, UINTN Tx) {
  return InnerOf(This)->Initialize(InnerOf(This), Rx, Tx);
}

EFI_STATUS EFIAPI SnpWrapper::Reset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Extended) {
  return InnerOf(This)->Reset(InnerOf(This), Extended);
}

EFI_STATUS EFIAPI SnpWrapper::Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return InnerOf(This)->Shutdown(InnerOf(This));
}

EFI_STATUS EFIAPI SnpWrapper::ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable,
                                             UINT32 Disable, BOOLEAN ResetMCast, UINTN Count,
                                             EFI_MAC_ADDRESS *Filter) {
  return InnerOf(This)->ReceiveFilters(InnerOf(This), Enable, Disable, ResetMCast, Count, Filter);
}

EFI_STATUS EFIAPI SnpWrapper::StationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                             BOOLEAN ResetAddress, EFI_MAC_ADDRESS *New) {
  return InnerOf(This)->StationAddress(InnerOf(This), ResetAddress, New);
}

EFI_STATUS EFIAPI SnpWrapper::Statistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ResetCounters,
                                         UINTN *Size, EFI_NETWORK_STATISTICS *Table) {
  return InnerOf(This)->Statistics(InnerOf(This), ResetCounters, Size, Table);
}

EFI_STATUS EFIAPI SnpWrapper::MCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                           EFI_IP_ADDRESS *Ip, EFI_MAC_ADDRESS *Mac) {
  return InnerOf(This)->MCastIpToMac(InnerOf(This), IPv6, Ip, Mac);
}

EFI_STATUS EFIAPI SnpWrapper::NvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite,
                                     UINTN Offset, UINTN Size, VOID *Buffer) {
  return InnerOf(This)->NvData(InnerOf(This), ReadWrite, Offset, Size, Buffer);
}

EFI_STATUS EFIAPI SnpWrapper::GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *Interrupts,
                                        VOID **TxBuf) {
  return InnerOf(This)->GetStatus(InnerOf(This), Interrupts, TxBuf);
}

EFI_STATUS EFIAPI SnpWrapper::Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                       UINTN BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *Src,
                                       EFI_MAC_ADDRESS *Dest, UINT16 *Type) {
  return InnerOf(This)->Transmit(InnerOf(This), HeaderSize, BufferSize, Buffer, Src, Dest, Type);
}

EFI_STATUS EFIAPI SnpWrapper::Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                      UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *Src,
                                      EFI_MAC_ADDRESS *Dest, UINT16 *Type) {
  return InnerOf(This)->Receive(InnerOf(This), HeaderSize, BufferSize, Buffer, Src, Dest, Type);
}

// The base Wrap has to run first, since it would reset GetStatus to the plain forwarder. Wrap is
// not virtual: called through an SnpWrapper reference, it leaves the withholding out.
void HoldingSnpWrapper::Wrap(EFI_SIMPLE_NETWORK_PROTOCOL *InnerCard) {
  SnpWrapper::Wrap(InnerCard);
  Protocol.GetStatus = GetStatus;
}

// Every buffer the inner card reports passes through the queue, even with Hold clear, when an
// empty queue hands it back within the same call. The interrupt bits are the inner card's own, so
// they can show a finished transmit whose buffer is still withheld.
EFI_STATUS EFIAPI HoldingSnpWrapper::GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                               UINT32 *Interrupts, VOID **TxBuf) {
  HoldingSnpWrapper *Card = Of<HoldingSnpWrapper>(This);
  EFI_STATUS Status = SnpWrapper::GetStatus(This, Interrupts, TxBuf);
  // With a null TxBuf there is nowhere to return a buffer, so nothing is queued or released, even
  // when Hold is clear.
  if (EFI_ERROR(Status) || TxBuf == nullptr) {
    return Status;
  }
  if (*TxBuf != nullptr) {
    Card->Withheld.push_back(*TxBuf);
    *TxBuf = nullptr;
  }
  // Queueing before releasing keeps the order. If A and B were withheld and the inner card reports
  // C on the first call after Hold is cleared, that call returns A and the next two return B and
  // C, provided nothing new is sent.
  if (!Card->Hold && !Card->Withheld.empty()) {
    *TxBuf = Card->Withheld.front();
    Card->Withheld.pop_front();
  }
  return Status;
}
