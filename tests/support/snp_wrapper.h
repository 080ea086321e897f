// Host tests only: SnpWrapper, a simple network card of a test's own standing in front of
// another card. Every member forwards to the inner card with the inner record; a test derives
// from it and points the few members it wants to differ at its own functions. HoldingSnpWrapper
// also keeps the transmit buffers the inner card hands back while Hold is set. Relies on the
// inner card outliving the wrapper and on gBS (the firmware model's boot services).
#pragma once

#include <deque>

#include "uefi/base.h"
#include "uefi/protocol/simple_network.h"

struct SnpWrapper {
  EFI_SIMPLE_NETWORK_PROTOCOL Protocol{};  // first: This leads back to the record
  EFI_SIMPLE_NETWORK_PROTOCOL *Inner = nullptr;
  EFI_HANDLE Handle = nullptr;

  // Takes the inner card's revision, wait event and mode record, and points every member at
  // the forwarder below. Overrides are set after this, before Install.
  void Wrap(EFI_SIMPLE_NETWORK_PROTOCOL *InnerCard);
  // Installs Protocol as EFI_SIMPLE_NETWORK_PROTOCOL on a new handle (Handle).
  EFI_STATUS Install();
  // Uninstalls it again (drivers holding it are stopped first).
  EFI_STATUS Uninstall();

  // The derived record a member was called for.
  template <typename Card>
  static Card *Of(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
    return static_cast<Card *>(reinterpret_cast<SnpWrapper *>(This));
  }
  static EFI_SIMPLE_NETWORK_PROTOCOL *InnerOf(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
    return reinterpret_cast<SnpWrapper *>(This)->Inner;
  }

  // The forwarders, for an override that does its own work around the inner card's.
  static EFI_STATUS EFIAPI Start(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI Stop(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN Rx, UINTN Tx);
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Extended);
  static EFI_STATUS EFIAPI Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable,
                                          UINT32 Disable, BOOLEAN ResetMCast, UINTN Count,
                                          EFI_MAC_ADDRESS *Filter);
  static EFI_STATUS EFIAPI StationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ResetAddress,
                                          EFI_MAC_ADDRESS *New);
  static EFI_STATUS EFIAPI Statistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ResetCounters,
                                      UINTN *Size, EFI_NETWORK_STATISTICS *Table);
  static EFI_STATUS EFIAPI MCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                        EFI_IP_ADDRESS *Ip, EFI_MAC_ADDRESS *Mac);
  static EFI_STATUS EFIAPI NvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite,
                                  UINTN Offset, UINTN Size, VOID *Buffer);
  static EFI_STATUS EFIAPI GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *Interrupts,
                                     VOID **TxBuf);
  static EFI_STATUS EFIAPI Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                    UINTN BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *Src,
                                    EFI_MAC_ADDRESS *Dest, UINT16 *Type);
  static EFI_STATUS EFIAPI Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                   UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *Src,
                                   EFI_MAC_ADDRESS *Dest, UINT16 *Type);
};

// A wrapper whose GetStatus keeps every buffer the inner card has sent while Hold is set (none
// is handed back, so the tokens of those frames stay pending) and hands them back in order,
// one a call, once Hold is cleared.
struct HoldingSnpWrapper : SnpWrapper {
  bool Hold = true;
  std::deque<VOID *> Withheld;

  void Wrap(EFI_SIMPLE_NETWORK_PROTOCOL *InnerCard);
  static EFI_STATUS EFIAPI GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *Interrupts,
                                     VOID **TxBuf);
};
