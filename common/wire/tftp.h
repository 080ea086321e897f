// TFTP packets as they lie on the wire (RFC 1350, with the option extension of RFC 2347 and the
// transfer-size option of RFC 2349): the field offsets of the packets, the opcodes, the default
// block size and the option names this system asks for. Relies on byte_order.h.
#pragma once

#include "common/wire/byte_order.h"

// Every packet starts with its 16-bit opcode in network order.
#define TFTP_OPCODE_OFFSET 0u
#define TFTP_OPCODE_SIZE 2u

#define TFTP_OPCODE_RRQ 1u
#define TFTP_OPCODE_WRQ 2u
#define TFTP_OPCODE_DATA 3u
#define TFTP_OPCODE_ACK 4u
#define TFTP_OPCODE_ERROR 5u
#define TFTP_OPCODE_OACK 6u

// DATA and ACK: the 16-bit block number (the first block is 1), then the data of a DATA packet.
#define TFTP_BLOCK_OFFSET 2u
#define TFTP_DATA_HEADER_SIZE 4u

// ERROR: the 16-bit error code, then a null-terminated message.
#define TFTP_ERROR_CODE_OFFSET 2u
#define TFTP_ERROR_MESSAGE_OFFSET 4u
#define TFTP_ERROR_FILE_NOT_FOUND 1u

// OACK: null-terminated option names and values, alternating, right after the opcode.
#define TFTP_OACK_OPTIONS_OFFSET 2u

// A DATA packet shorter than a full block ends the transfer.
#define TFTP_DEFAULT_BLOCK_SIZE 512u

// The transfer-size option: asked for with the value "0", answered with the size in decimal.
#define TFTP_OPTION_TSIZE "tsize"
#define TFTP_OPTION_TSIZE_LENGTH 5u
