// The EFI_RUNTIME_SERVICES table of the model: time from the real-time clock model plus the
// virtual clock, the variable services over FirmwareModel::Current().Variables(), the high
// monotonic count, and ResetSystem, which ends the run like a hand-off does.
#pragma once

#include "uefi/system_table.h"

// One table for the process (it holds only entry points; the state is the current model's).
// Its header CRC32 is filled in.
EFI_RUNTIME_SERVICES *RuntimeServicesTable();

// The entries, for tests that call them without going through a module.
EFI_STATUS EFIAPI ModelGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
EFI_STATUS EFIAPI ModelSetTime(EFI_TIME *Time);
EFI_STATUS EFIAPI ModelGetVariable(CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                   UINT32 *Attributes, UINTN *DataSize, VOID *Data);
EFI_STATUS EFIAPI ModelGetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                           EFI_GUID *VendorGuid);
EFI_STATUS EFIAPI ModelSetVariable(CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                   UINT32 Attributes, UINTN DataSize, VOID *Data);
EFI_STATUS EFIAPI ModelQueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                         UINT64 *RemainingVariableStorageSize,
                                         UINT64 *MaximumVariableSize);
EFI_STATUS EFIAPI ModelGetNextHighMonotonicCount(UINT32 *HighCount);
VOID EFIAPI ModelResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                             VOID *ResetData);

// Calendar arithmetic shared with the clock model: days since 1970-01-01 and back.
INT64 DaysFromCivil(INT64 Year, unsigned Month, unsigned Day);
void CivilFromDays(INT64 Days, INT64 *Year, unsigned *Month, unsigned *Day);
// Whether Time is a valid EFI_TIME (field ranges, day of month, time zone, daylight bits).
bool IsValidEfiTime(const EFI_TIME &Time);
