// Reading the platform performance table: found among the configuration tables on every call
// (the report runs once), checked by signature. Relies on gST and the CPU counter access.
#include "bootkite/performance.h"

#include "common/lib/cpu.h"
#include "common/lib/globals.h"
#include "common/lib/protocols.h"

namespace {

const PLATFORM_PERFORMANCE_TABLE *FindPerformanceTable() {
  PLATFORM_PERFORMANCE_TABLE *Table = nullptr;
  if (gST == nullptr ||
      EfiGetSystemConfigurationTable(&kPlatformPerformanceTableGuid, &Table) != EFI_SUCCESS) {
    return nullptr;
  }
  // A table of another layout under the same GUID is not read.
  return Table != nullptr && Table->Signature == PLATFORM_PERFORMANCE_TABLE_SIGNATURE ? Table
                                                                                      : nullptr;
}

}  // namespace

UINT64 GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue) {
  const PLATFORM_PERFORMANCE_TABLE *Table = FindPerformanceTable();
  if (Table != nullptr) {
    *StartValue = Table->CounterStartValue;
    *EndValue = Table->CounterEndValue;
    return Table->CounterFrequency;
  }
  *StartValue = 0;
  *EndValue = ~(UINT64)0;
  return ReadCntfrq();
}

UINTN GetPerformanceMeasurement(UINTN Key, const CHAR8 **Token, UINT64 *StartTimeStamp,
                                UINT64 *EndTimeStamp) {
  const PLATFORM_PERFORMANCE_TABLE *Table = FindPerformanceTable();
  if (Table == nullptr || Table->GetMeasurement == nullptr) {
    return 0;
  }
  const VOID *Handle = nullptr;
  return Table->GetMeasurement(Key, &Handle, Token, StartTimeStamp, EndTimeStamp);
}

VOID PerformanceMarkStart(const CHAR8 *Token) {
  const PLATFORM_PERFORMANCE_TABLE *Table = FindPerformanceTable();
  if (Table != nullptr && Table->StartMeasurement != nullptr) {
    Table->StartMeasurement(nullptr, Token, 0);
  }
}

VOID PerformanceMarkEnd(const CHAR8 *Token) {
  const PLATFORM_PERFORMANCE_TABLE *Table = FindPerformanceTable();
  if (Table != nullptr && Table->EndMeasurement != nullptr) {
    Table->EndMeasurement(nullptr, Token, 0);
  }
}
