// The status names of %r: success, the warnings 1 to 5 and the errors 1 to 33, indexed by the
// status number. Relies on uefi/base.h for the error bit.
#include "common/print/status_text.h"

namespace {

constexpr const CHAR8 *kWarningTexts[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Index 0 is unused: an error status with number 0 has no name.
constexpr const CHAR8 *kErrorTexts[] = {
    nullptr,
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

}  // namespace

const CHAR8 *StatusText(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    EFI_STATUS Number = Status & ~MAX_BIT;
    return Number < ARRAY_SIZE(kErrorTexts) ? kErrorTexts[Number] : nullptr;
  }
  return Status < ARRAY_SIZE(kWarningTexts) ? kWarningTexts[Status] : nullptr;
}
