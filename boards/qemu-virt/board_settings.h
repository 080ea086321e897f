// Board settings of QEMU's virt machine (-M virt): its PL011 and GICv2 distributor, a UART clock
// of 24 MHz with the divisor computed from the baud rate. Chosen with -DBOARD=qemu-virt.
#pragma once

#define BOARD_NAME "qemu-virt"

// Debug output.
#define BOARD_DEBUG_PROPERTY_MASK 0x2Fu
#define BOARD_DEBUG_COMPILED_LEVEL_MASK 0xFFFFFFFFu
#define BOARD_DEBUG_RUNTIME_LEVEL_MASK 0x8000000Fu

// PL011 UART.
#define BOARD_UART_BASE 0x09000000ull
#define BOARD_UART_BAUD_RATE 115200u
#define BOARD_UART_RECEIVE_FIFO_DEPTH 0u
#define BOARD_UART_PARITY 1u
#define BOARD_UART_DATA_BITS 8u
#define BOARD_UART_STOP_BITS 1u
#define BOARD_UART_FIXED_INTEGER_DIVISOR 0u
#define BOARD_UART_FIXED_FRACTIONAL_DIVISOR 0u
#define BOARD_UART_CLOCK_HZ 24000000u
#define BOARD_UART_DEFAULT_BAUD_RATE 115200u

// Loader.
#define BOARD_LOAD_LIMIT 0x08000000ull
#define BOARD_FDT_RELOCATION_LIMIT 0x20000000ull
#define BOARD_FDT_ALIGNMENT 0x200000ull
#define BOARD_SPIN_TABLE_SUPPORT 0
#define BOARD_GIC_DISTRIBUTOR_BASE 0x08000000ull
#define BOARD_WAKE_UP_SGI 0u
#define BOARD_PERFORMANCE_REPORT 1

// The IPv4 driver's EFI_COMPONENT_NAME_PROTOCOL and EFI_COMPONENT_NAME2_PROTOCOL: off in the
// shipped image, which installs the driver binding alone; a build may turn them on.
#ifndef BOARD_NETRUNE_COMPONENT_NAME
#define BOARD_NETRUNE_COMPONENT_NAME 0
#endif
#ifndef BOARD_NETRUNE_COMPONENT_NAME2
#define BOARD_NETRUNE_COMPONENT_NAME2 0
#endif
