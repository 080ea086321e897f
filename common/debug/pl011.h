// The ARM PrimeCell PL011 UART as the debug output uses it: register offsets, line-control bits
// and the two operations that program and feed it. Registers are reached through common/lib/mmio.h.
#pragma once

#include "uefi/base.h"

#define PL011_UARTDR 0x000u
#define PL011_UARTRSR 0x004u  // UARTRSR on read, UARTECR on write
#define PL011_UARTFR 0x018u
#define PL011_UARTIBRD 0x024u
#define PL011_UARTFBRD 0x028u
#define PL011_UARTLCR_H 0x02Cu
#define PL011_UARTCR 0x030u
#define PL011_UARTPERIPHID2 0xFE8u

#define PL011_UARTFR_TXFF 0x20u

#define PL011_LCR_H_PEN 0x02u
#define PL011_LCR_H_EPS 0x04u
#define PL011_LCR_H_STP2 0x08u
#define PL011_LCR_H_FEN 0x10u
#define PL011_LCR_H_WLEN_5 0x00u
#define PL011_LCR_H_WLEN_6 0x20u
#define PL011_LCR_H_WLEN_7 0x40u
#define PL011_LCR_H_WLEN_8 0x60u
#define PL011_LCR_H_SPS 0x80u

#define PL011_UARTCR_UARTEN 0x001u
#define PL011_UARTCR_TXE 0x100u
#define PL011_UARTCR_RXE 0x200u

// Parity and stop-bit codes of Pl011Configure (the values of the UEFI serial I/O interface).
#define PL011_PARITY_DEFAULT 0u
#define PL011_PARITY_NONE 1u
#define PL011_PARITY_EVEN 2u
#define PL011_PARITY_ODD 3u
#define PL011_PARITY_MARK 4u
#define PL011_PARITY_SPACE 5u

#define PL011_STOP_BITS_DEFAULT 0u
#define PL011_STOP_BITS_ONE 1u
#define PL011_STOP_BITS_ONE_FIVE 2u
#define PL011_STOP_BITS_TWO 3u

// Programs the UART at Base. Every argument is in/out: 0 asks for the default and the value
// actually used is reported back. EFI_INVALID_PARAMETER (a parity, word length, stop-bit count or
// baud rate the UART cannot do) writes no register and leaves the arguments as they were.
// The divisors come from the board settings (fixed ones, or computed from the UART clock).
EFI_STATUS Pl011Configure(UINTN Base, UINT64 *BaudRate, UINT32 *ReceiveFifoDepth, UINT32 *Parity,
                          UINT32 *DataBits, UINT32 *StopBits);

// Writes Count bytes to UARTDR one by one, each after the transmit FIFO has room. No timeout.
UINTN Pl011Transmit(UINTN Base, const UINT8 *Bytes, UINTN Count);
