// The platform's performance interface as the model publishes it: a configuration table with
// the counter's properties and the measurement entries (start and end marks, record iterator).
// Module code declares the same layout on its side; the offsets below are the contract.
#pragma once

#include "uefi/base.h"
#include "uefi/platform_tables.h"

#define PERFORMANCE_TABLE_SIGNATURE SIGNATURE_32('P', 'E', 'R', 'F')
#define PERFORMANCE_TABLE_REVISION 1

// A mark for Token (ASCII, at most PERFORMANCE_TOKEN_LENGTH - 1 characters) made by Handle
// (may be NULL). TimeStamp 0 means "now" (the counter's current value). EndMeasurement closes
// the most recent open record with the same Handle and Token: EFI_NOT_FOUND when there is none.
typedef EFI_STATUS(EFIAPI *PERFORMANCE_START_MEASUREMENT)(const VOID *Handle, const CHAR8 *Token,
                                                          UINT64 TimeStamp);
typedef EFI_STATUS(EFIAPI *PERFORMANCE_END_MEASUREMENT)(const VOID *Handle, const CHAR8 *Token,
                                                        UINT64 TimeStamp);
// Record iterator: Key 0 fetches the first record, any other key the record after the one that
// returned it. When it fills in a record it returns that record's key (non-zero, to be passed
// back for the next one); when there is no record there it returns 0 and fills in nothing. So
// a reader loops while the returned key is non-zero. Token points into the model's records
// (valid until the next mark). A record still open has EndTimeStamp 0.
typedef UINTN(EFIAPI *PERFORMANCE_GET_MEASUREMENT)(UINTN Key, const VOID **Handle,
                                                   const CHAR8 **Token, UINT64 *StartTimeStamp,
                                                   UINT64 *EndTimeStamp);

#define PERFORMANCE_TOKEN_LENGTH 32

struct PERFORMANCE_TABLE {
  UINT32 Signature;                                // 0: PERFORMANCE_TABLE_SIGNATURE
  UINT32 Revision;                                 // 4: PERFORMANCE_TABLE_REVISION
  UINT64 CounterStartValue;                        // 8: first value of the counter
  UINT64 CounterEndValue;                          // 16: last value (below start: counts down)
  UINT64 CounterFrequency;                         // 24: Hz
  PERFORMANCE_START_MEASUREMENT StartMeasurement;  // 32
  PERFORMANCE_END_MEASUREMENT EndMeasurement;      // 40
  PERFORMANCE_GET_MEASUREMENT GetMeasurement;      // 48
};
static_assert(sizeof(PERFORMANCE_TABLE) == 56, "PERFORMANCE_TABLE");
static_assert(OFFSET_OF(PERFORMANCE_TABLE, CounterFrequency) == 24, "CounterFrequency");
static_assert(OFFSET_OF(PERFORMANCE_TABLE, GetMeasurement) == 48, "GetMeasurement");
