// The layout of the saved configuration variable, one per controller, named after its MAC text
// under the Config2 protocol's GUID: a header, one 12-byte record per saved item in data-type
// order, and the items' data packed backwards from the end of the variable, all little-endian,
// with a 16-bit one's-complement sum of 0xFFFF over the whole. Relies on uefi/system_table.h.
#pragma once

#include "uefi/system_table.h"

#define IP4_CONFIG2_VARIABLE_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

// Offsets are 16-bit, so no variable is larger than this.
#define IP4_CONFIG2_VARIABLE_MAX_SIZE 0xFFFFu

struct IP4_CONFIG2_SAVED_HEADER {
  UINT16 Checksum;  // makes the sum over the whole variable 0xFFFF
  UINT16 RecordCount;
};

struct IP4_CONFIG2_SAVED_RECORD {
  UINT16 Offset;    // of the item's data, from the start of the variable
  UINT16 Reserved;  // written as 0, ignored when read
  UINT32 DataSize;
  UINT32 DataType;  // EFI_IP4_CONFIG2_DATA_TYPE
};

static_assert(sizeof(IP4_CONFIG2_SAVED_HEADER) == 4, "saved header");
static_assert(sizeof(IP4_CONFIG2_SAVED_RECORD) == 12, "saved record");
static_assert(OFFSET_OF(IP4_CONFIG2_SAVED_RECORD, DataSize) == 4 &&
                  OFFSET_OF(IP4_CONFIG2_SAVED_RECORD, DataType) == 8,
              "saved record fields");
