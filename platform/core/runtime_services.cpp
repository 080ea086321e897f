// The EFI_RUNTIME_SERVICES table: entries forwarding to the current model's variable store,
// real-time clock and device models; ResetSystem ends the run with a report. Calendar
// arithmetic is the proleptic Gregorian calendar counted in days from 1970-01-01.
#include "platform/core/runtime_services.h"

#include <cstring>

#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/variables.h"

// Years are counted from March, so the leap day falls at the end of the year and month lengths
// follow one formula. Month must be 1 to 12 and is not checked here. For 1970-01-01: Year becomes
// 1969, Era 4, YearOfEra 369, DayOfYear 306, DayOfEra 135080, and 4 * 146097 + 135080 - 719468 =
// 0.
INT64 DaysFromCivil(INT64 Year, unsigned Month, unsigned Day) {
  Year -= Month <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down;
  // YearOfEra then stays within 0 to 399.
  INT64 Era = (Year >= 0 ? Year : Year - 399) / 400;
  INT64 YearOfEra = Year - Era * 400;
  // Month is unsigned, so adding -3 wraps around to Month - 3: March gives 0, while January gives
  // 10 and February 11.
  INT64 DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
  INT64 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + DayOfEra - 719468;
}

// Inverse of DaysFromCivil, through the same March-based years and 400-year eras of 146097 days.
// Day 0 gives DayOfEra 135080, YearOfEra 369, DayOfYear 306 and MonthPrime 10, hence 1970-01-01.
void CivilFromDays(INT64 Days, INT64 *Year, unsigned *Month, unsigned *Day) {
  Days += 719468;
  INT64 Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  INT64 DayOfEra = Days - Era * 146097;
  // The corrections take out leap days before dividing by 365. Day 1460 of an era is a leap day:
  // plain division would give year 4, but (1460 - 1) / 365 keeps it in year 3.
  INT64 YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  INT64 DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  INT64 MonthPrime = (5 * DayOfYear + 2) / 153;
  *Day = static_cast<unsigned>(DayOfYear - (153 * MonthPrime + 2) / 5 + 1);
  *Month = static_cast<unsigned>(MonthPrime < 10 ? MonthPrime + 3 : MonthPrime - 9);
  *Year = YearOfEra + Era * 400 + (*Month <= 2);
}

bool IsValidEfiTime(const EFI_TIME &T) {
  static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month has to be in range before it indexes kDays below.
  if (T.Year < 1900 || T.Year > 9999 || T.Month < 1 || T.Month > 12 || T.Day < 1 || T.Hour > 23 ||
      T.Minute > 59 || T.Second > 59 || T.Nanosecond > 999999999u) {
    return false;
  }
  // Century years are leap only when divisible by 400: 2000 has a February 29, 1900 does not.
  bool Leap = (T.Year % 4 == 0 && T.Year % 100 != 0) || T.Year % 400 == 0;
  unsigned Max = (T.Month == 2 && !Leap) ? 28 : kDays[T.Month - 1];
  if (T.Day > Max) {
    return false;
  }
  // The unspecified marker lies outside the range of -1440 to 1440 minutes, so it is let through
  // separately.
  if (T.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (T.TimeZone < -1440 || T.TimeZone > 1440)) {
    return false;
  }
  return (T.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

EFI_STATUS EFIAPI ModelGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FirmwareModel &Model = FirmwareModel::Current();
  *Time = Model.Devices().Clock().TimeAt(Model.NowNs());
  // Capabilities is optional; a null pointer still yields the time.
  if (Capabilities != nullptr) {
    // A clock read to the nanosecond from the virtual clock, as exact as the virtual clock.
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50000000;  // 50 ppm, in units of 1e-6 ppm
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

// An invalid time is refused before the clock is touched. A valid one is stored together with the
// current virtual time, the same time base that ModelGetTime passes when reading.
EFI_STATUS EFIAPI ModelSetTime(EFI_TIME *Time) {
  if (Time == nullptr || !IsValidEfiTime(*Time)) {
    return EFI_INVALID_PARAMETER;
  }
  FirmwareModel &Model = FirmwareModel::Current();
  Model.Devices().Clock().Set(*Time, Model.NowNs());
  return EFI_SUCCESS;
}

namespace {

// The store of the current model, told when the boot services are gone (only runtime-access
// variables are reachable from then on).
VariableStore &Store() {
  FirmwareModel &Model = FirmwareModel::Current();
  // No flag is kept here, so the store is told again on every access after the exit and has to
  // tolerate repeated calls.
  if (Model.BootServicesExited()) {
    Model.Variables().OnExitBootServices();
  }
  return Model.Variables();
}

}  // namespace

// This and the other variable entries pass their arguments on unchanged; argument checks and
// status codes are the store's. Going through Store() matters, since that is where the store
// learns of the exit.
EFI_STATUS EFIAPI ModelGetVariable(CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                   UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  return Store().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI ModelGetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                           EFI_GUID *VendorGuid) {
  return Store().GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI ModelSetVariable(CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                   UINT32 Attributes, UINTN DataSize, VOID *Data) {
  return Store().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI ModelQueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                         UINT64 *RemainingVariableStorageSize,
                                         UINT64 *MaximumVariableSize) {
  return Store().QueryVariableInfo(Attributes, MaximumVariableStorageSize,
                                   RemainingVariableStorageSize, MaximumVariableSize);
}

EFI_STATUS EFIAPI ModelGetNextHighMonotonicCount(UINT32 *HighCount) {
  if (HighCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *HighCount = FirmwareModel::Current().Devices().NextHighMonotonicCount();
  return EFI_SUCCESS;
}

VOID EFIAPI ModelResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                             VOID *ResetData) {
  FirmwareModel &Model = FirmwareModel::Current();
  // EndRun unwinds with longjmp, which runs no destructor: nothing with one may live in this
  // frame, hence a report that outlives the call.
  static HandOffReport Report;
  // Being static, the report still holds the previous reset's values, including its data, so it is
  // cleared first.
  Report = HandOffReport{};
  Report.Why = HandOffReport::Reason::SystemReset;
  Report.ResetType = ResetType;
  Report.ResetStatus = ResetStatus;
  // The data is copied into the report, which therefore does not depend on the caller's buffer. A
  // null pointer or zero size leaves it empty.
  if (ResetData != nullptr && DataSize != 0) {
    const UINT8 *Bytes = static_cast<const UINT8 *>(ResetData);
    Report.ResetData.assign(Bytes, Bytes + DataSize);
  }
  // Everything must be in the report before EndRun, because control does not come back here.
  Model.Devices().Cpu().FillReport(&Report);
  Report.BootServicesExited = Model.BootServicesExited();
  Model.EndRun(Report);
}

namespace {

// Null arguments are reported ahead of the missing feature; the outputs are never written.
EFI_STATUS EFIAPI UnsupportedGetWakeupTime(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time) {
  if (Enabled == nullptr || Pending == nullptr || Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnsupportedSetWakeupTime(BOOLEAN, EFI_TIME *) {
  return EFI_UNSUPPORTED;
}

// The model never leaves physical addressing.
EFI_STATUS EFIAPI UnsupportedSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnsupportedConvertPointer(UINTN, VOID **Address) {
  return Address == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnsupportedUpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnsupportedQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *,
                                                      EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}

EFI_RUNTIME_SERVICES BuildTable() {
  EFI_RUNTIME_SERVICES T;
  // Clears padding and fields not set below too, so the checksum runs over known bytes.
  std::memset(&T, 0, sizeof(T));
  T.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  T.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  T.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  T.GetTime = ModelGetTime;
  T.SetTime = ModelSetTime;
  T.GetWakeupTime = UnsupportedGetWakeupTime;
  T.SetWakeupTime = UnsupportedSetWakeupTime;
  T.SetVirtualAddressMap = UnsupportedSetVirtualAddressMap;
  T.ConvertPointer = UnsupportedConvertPointer;
  T.GetVariable = ModelGetVariable;
  T.GetNextVariableName = ModelGetNextVariableName;
  T.SetVariable = ModelSetVariable;
  T.GetNextHighMonotonicCount = ModelGetNextHighMonotonicCount;
  T.ResetSystem = ModelResetSystem;
  T.UpdateCapsule = UnsupportedUpdateCapsule;
  T.QueryCapsuleCapabilities = UnsupportedQueryCapsuleCapabilities;
  T.QueryVariableInfo = ModelQueryVariableInfo;
  // The checksum is computed with its own field at zero and after all other fields are set; an
  // entry changed later would make it stale.
  T.Hdr.CRC32 = 0;
  T.Hdr.CRC32 = ModelCrc32(&T, sizeof(T));
  return T;
}

}  // namespace

// The address is the same on every call, but each call rewrites the contents, so pointers obtained
// earlier see the fresh table and any entries replaced in it are lost.
EFI_RUNTIME_SERVICES *RuntimeServicesTable() {
  static EFI_RUNTIME_SERVICES Table = BuildTable();
  // A module may have scribbled on it in an earlier model: every model starts from the original.
  Table = BuildTable();
  return &Table;
}
