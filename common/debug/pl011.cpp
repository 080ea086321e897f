// PL011 programming and polled transmit through common/lib/mmio.h (32-bit register accesses,
// one 8-bit write of UARTDR per byte). The divisors come from the debug settings record.
#include "common/debug/pl011.h"

#include "common/debug/debug.h"
#include "common/debug/debug_settings.h"
#include "common/lib/mmio.h"

namespace {

constexpr UINT32 kHardwareFifoDepthRevision3 = 32;
constexpr UINT32 kHardwareFifoDepth = 16;
constexpr UINT32 kMaxIntegerDivisor = 0xFFFF;

// Line-control bits of a parity code, or FALSE for a code the UART does not have.
BOOLEAN ParityBits(UINT32 Parity, UINT32 *Bits) {
  switch (Parity) {
    case PL011_PARITY_NONE:
      *Bits = 0;
      return TRUE;
    case PL011_PARITY_EVEN:
      *Bits = PL011_LCR_H_PEN | PL011_LCR_H_EPS;
      return TRUE;
    case PL011_PARITY_ODD:
      *Bits = PL011_LCR_H_PEN;
      return TRUE;
    case PL011_PARITY_MARK:
      *Bits = PL011_LCR_H_SPS | PL011_LCR_H_EPS | PL011_LCR_H_PEN;
      return TRUE;
    case PL011_PARITY_SPACE:
      *Bits = PL011_LCR_H_SPS | PL011_LCR_H_PEN;
      return TRUE;
    default:
      return FALSE;
  }
}

BOOLEAN WordLengthBits(UINT32 DataBits, UINT32 *Bits) {
  switch (DataBits) {
    case 8:
      *Bits = PL011_LCR_H_WLEN_8;
      return TRUE;
    case 7:
      *Bits = PL011_LCR_H_WLEN_7;
      return TRUE;
    case 6:
      *Bits = PL011_LCR_H_WLEN_6;
      return TRUE;
    case 5:
      *Bits = PL011_LCR_H_WLEN_5;
      return TRUE;
    default:
      return FALSE;
  }
}

BOOLEAN StopBitsBits(UINT32 Stop, UINT32 *Bits) {
  switch (Stop) {
    case PL011_STOP_BITS_ONE:
      *Bits = 0;
      return TRUE;
    case PL011_STOP_BITS_TWO:
      *Bits = PL011_LCR_H_STP2;
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

EFI_STATUS Pl011Configure(UINTN Base, UINT64 *BaudRate, UINT32 *ReceiveFifoDepth, UINT32 *Parity,
                          UINT32 *DataBits, UINT32 *StopBits) {
  ASSERT(BaudRate != nullptr && ReceiveFifoDepth != nullptr && Parity != nullptr &&
         DataBits != nullptr && StopBits != nullptr);
  if (BaudRate == nullptr || ReceiveFifoDepth == nullptr || Parity == nullptr ||
      DataBits == nullptr || StopBits == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // Everything is checked and worked out before the first register access, so that a request
  // the UART cannot do leaves the UART and the caller's values as they were.
  UINT32 UsedParity = *Parity == PL011_PARITY_DEFAULT ? PL011_PARITY_NONE : *Parity;
  UINT32 UsedDataBits = *DataBits == 0 ? 8 : *DataBits;
  UINT32 UsedStopBits = *StopBits == PL011_STOP_BITS_DEFAULT ? PL011_STOP_BITS_ONE : *StopBits;
  UINT32 ParityLcr;
  UINT32 WordLcr;
  UINT32 StopLcr;
  if (!ParityBits(UsedParity, &ParityLcr) || !WordLengthBits(UsedDataBits, &WordLcr) ||
      !StopBitsBits(UsedStopBits, &StopLcr)) {
    return EFI_INVALID_PARAMETER;
  }

  const DEBUG_SETTINGS *Settings = DebugSettingsCurrent();
  UINT64 UsedBaudRate = *BaudRate;
  UINT32 IntegerDivisor = Settings->UartFixedIntegerDivisor;
  UINT32 FractionalDivisor = Settings->UartFixedFractionalDivisor;
  if (IntegerDivisor == 0) {
    if (UsedBaudRate == 0) {
      UsedBaudRate = Settings->UartDefaultBaudRate;
    }
    ASSERT(UsedBaudRate != 0);
    if (UsedBaudRate == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // The divisor in 64ths: the integer part goes to UARTIBRD, the fraction to UARTFBRD.
    UINT64 Divisor = ((UINT64)Settings->UartClockHz * 4) / UsedBaudRate;
    if ((Divisor >> 6) == 0 || (Divisor >> 6) > kMaxIntegerDivisor) {
      return EFI_INVALID_PARAMETER;  // a rate this clock cannot produce
    }
    IntegerDivisor = (UINT32)(Divisor >> 6);
    FractionalDivisor = (UINT32)(Divisor & 0x3F);
  }

  UINT32 LineControl = ParityLcr | WordLcr | StopLcr;
  UINT32 FifoDepth = *ReceiveFifoDepth;
  if (FifoDepth == 0 || FifoDepth >= 32) {
    LineControl |= PL011_LCR_H_FEN;
    UINT32 Revision = (MmioRead32(Base + PL011_UARTPERIPHID2) >> 4) & 0xF;
    FifoDepth = Revision > 2 ? kHardwareFifoDepthRevision3 : kHardwareFifoDepth;
  } else {
    ASSERT(FifoDepth < 32);
    FifoDepth = 1;
  }

  MmioWrite32(Base + PL011_UARTIBRD, IntegerDivisor);
  MmioWrite32(Base + PL011_UARTFBRD, FractionalDivisor);
  MmioWrite32(Base + PL011_UARTLCR_H, LineControl);
  MmioWrite32(Base + PL011_UARTRSR, 0);
  MmioWrite32(Base + PL011_UARTCR, PL011_UARTCR_RXE | PL011_UARTCR_TXE | PL011_UARTCR_UARTEN);

  *BaudRate = UsedBaudRate;
  *ReceiveFifoDepth = FifoDepth;
  *Parity = UsedParity;
  *DataBits = UsedDataBits;
  *StopBits = UsedStopBits;
  return EFI_SUCCESS;
}

UINTN Pl011Transmit(UINTN Base, const UINT8 *Bytes, UINTN Count) {
  ASSERT(Bytes != nullptr || Count == 0);
  if (Bytes == nullptr) {
    return 0;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    while ((MmioRead32(Base + PL011_UARTFR) & PL011_UARTFR_TXFF) != 0) {
    }
    MmioWrite8(Base + PL011_UARTDR, Bytes[Index]);
  }
  return Count;
}
