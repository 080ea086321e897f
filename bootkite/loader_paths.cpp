// Path arguments to device paths (loader_paths.h). Relies on the shell library, the
// device-path-from-text protocol and the device-path node accessors.
#include "bootkite/loader_paths.h"

#include "bootkite/shell_library.h"
#include "common/lib/device_path.h"
#include "common/lib/pool.h"
#include "uefi/protocol/shell.h"

namespace {

// Text that converts to a path whose first node is a device node rather than a file path:
// the from-text conversion makes a file-path node of anything it does not know as a node.
BOOLEAN NamesADevice(const EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText, const CHAR16 *Text) {
  EFI_DEVICE_PATH_PROTOCOL *Path = FromText->ConvertTextToDevicePath(Text);
  if (Path == nullptr) {
    return FALSE;
  }
  BOOLEAN Device = !IsDevicePathEnd(Path) && !(DevicePathType(Path) == MEDIA_DEVICE_PATH &&
                                               DevicePathSubType(Path) == MEDIA_FILEPATH_DP);
  FreePool(Path);
  return Device;
}

VOID Free(CHAR16 **Text) {
  FreePool(*Text);
  *Text = nullptr;
}

}  // namespace

VOID OfferPathToShell(const EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText, CHAR16 **Text,
                      EFI_DEVICE_PATH_PROTOCOL **Path) {
  EFI_SHELL_PROTOCOL *Shell = ShellLibraryShell();
  if (Shell == nullptr || *Text == nullptr || NamesADevice(FromText, *Text)) {
    return;
  }
  EFI_DEVICE_PATH_PROTOCOL *Resolved = Shell->GetDevicePathFromFilePath(*Text);
  if (Resolved != nullptr) {
    Free(Text);
    *Path = Resolved;
  }
}

BOOLEAN ConvertPathText(const EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText, CHAR16 **Text,
                        EFI_DEVICE_PATH_PROTOCOL **Path) {
  if (*Text == nullptr) {
    return TRUE;
  }
  *Path = FromText->ConvertTextToDevicePath(*Text);
  Free(Text);
  return *Path != nullptr ? TRUE : FALSE;
}
