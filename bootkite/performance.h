// The platform's performance interface as the loader reads it: the counter's properties and the
// record iterator of a configuration table the platform publishes; without that table, the
// generic timer and no records. Relies on the system table and the CPU counter access.
#pragma once

#include "uefi/platform_tables.h"
#include "uefi/system_table.h"

#define PLATFORM_PERFORMANCE_TABLE_SIGNATURE SIGNATURE_32('P', 'E', 'R', 'F')

// Key 0 asks for the first record; the result is the key of the record after the one filled in,
// 0 after the last record. With no records (or a key it never returned) nothing is filled in
// and the result is 0. A record still open has EndTimeStamp 0. Token stays owned by the table.
typedef UINTN(EFIAPI *PLATFORM_GET_MEASUREMENT)(UINTN Key, const VOID **Handle, const CHAR8 **Token,
                                                UINT64 *StartTimeStamp, UINT64 *EndTimeStamp);

// A start or end mark for Token made by Handle (may be NULL) at TimeStamp (0: now). An end mark
// closes the latest open record of the same Handle and Token.
typedef EFI_STATUS(EFIAPI *PLATFORM_MEASUREMENT_MARK)(const VOID *Handle, const CHAR8 *Token,
                                                      UINT64 TimeStamp);

struct PLATFORM_PERFORMANCE_TABLE {
  UINT32 Signature;
  UINT32 Revision;
  UINT64 CounterStartValue;
  UINT64 CounterEndValue;   // below the start value: the counter counts down
  UINT64 CounterFrequency;  // Hz
  PLATFORM_MEASUREMENT_MARK StartMeasurement;
  PLATFORM_MEASUREMENT_MARK EndMeasurement;
  PLATFORM_GET_MEASUREMENT GetMeasurement;
};
static_assert(sizeof(PLATFORM_PERFORMANCE_TABLE) == 56, "performance table");
static_assert(OFFSET_OF(PLATFORM_PERFORMANCE_TABLE, CounterStartValue) == 8, "CounterStartValue");
static_assert(OFFSET_OF(PLATFORM_PERFORMANCE_TABLE, CounterFrequency) == 24, "CounterFrequency");
static_assert(OFFSET_OF(PLATFORM_PERFORMANCE_TABLE, GetMeasurement) == 48, "GetMeasurement");

// The counter's start and end values; returns its frequency in Hz. Without the platform table
// these are the generic timer's: 0, all ones, CNTFRQ.
UINT64 GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue);

// The record iterator (see PLATFORM_GET_MEASUREMENT); without the platform table there are no
// records: nothing is filled in and the result is 0.
UINTN GetPerformanceMeasurement(UINTN Key, const CHAR8 **Token, UINT64 *StartTimeStamp,
                                UINT64 *EndTimeStamp);

// Start and end marks of the loader's own measurement named Token, now; nothing without the
// platform table. Usable after the boot services are gone.
VOID PerformanceMarkStart(const CHAR8 *Token);
VOID PerformanceMarkEnd(const CHAR8 *Token);
