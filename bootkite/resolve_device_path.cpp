// ResolveDevicePath (resolve_device_path.h). An expansion can lead to a path that is again
// short-form (a partition on a USB device); the depth is bounded so that a handle whose own path
// holds the short-form node it stands for cannot send the resolution round for ever. Relies on
// gBS, dxe_dispatch.h, short_path.h, path_nodes.h and load_refusals.h.
#include "bootkite/resolve_device_path.h"

#include "bootkite/dxe_dispatch.h"
#include "bootkite/load_refusals.h"
#include "bootkite/path_nodes.h"
#include "bootkite/short_path.h"
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/pool.h"

namespace {

// A partition on a USB device named by WWID is two expansions; more is a loop.
constexpr UINTN kMaxExpansions = 4;

EFI_STATUS LocateOwner(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE *Handle,
                       EFI_DEVICE_PATH_PROTOCOL **Remaining) {
  EFI_DEVICE_PATH_PROTOCOL *Rest = DevicePath;
  EFI_HANDLE Found = nullptr;
  EFI_STATUS Status = gBS->LocateDevicePath(&kEfiDevicePathProtocolGuid, &Rest, &Found);
  if (!EFI_ERROR(Status)) {
    *Handle = Found;
    *Remaining = Rest;
  }
  return Status;
}

EFI_STATUS Resolve(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                   EFI_DEVICE_PATH_PROTOCOL **RemainingPath, UINTN Expansions) {
  EFI_DEVICE_PATH_PROTOCOL *Full = *DevicePath;
  if (!IsDevicePathValid(Full, 0)) {
    CountLoadRefusal(&ImageLoadRefusals()->MalformedPath, "the device path is not well formed");
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE Found = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Full;
  EFI_HANDLE Previous = nullptr;
  EFI_STATUS Status;
  for (;;) {
    EFI_HANDLE Owner = nullptr;
    Status = LocateOwner(Full, &Owner, &Remaining);
    if (!EFI_ERROR(Status)) {
      Found = Owner;
      // Connecting the same handle again without progress: perhaps a driver is still waiting
      // to be dispatched.
      if (Owner == Previous) {
        Status = RunDxeDispatcher();
      }
      if (!EFI_ERROR(Status)) {
        Previous = Owner;
        Status = gBS->ConnectController(Owner, nullptr, Remaining, FALSE);
      }
    }
    if (EFI_ERROR(Status) || IsDevicePathEnd(Remaining)) {
      break;
    }
  }

  if (!EFI_ERROR(Status)) {
    Status = LocateOwner(Full, &Found, &Remaining);
    if (!EFI_ERROR(Status)) {
      Status = gBS->ConnectController(Found, nullptr, Remaining, FALSE);
      if (EFI_ERROR(Status) && IsMemoryMappedNode(Remaining)) {
        Status = EFI_SUCCESS;
      }
    }
  } else if (IsDevicePathEnd(Remaining) || PathHasShortFormNode(Remaining)) {
    EFI_HANDLE Expander = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *Expanded = nullptr;
    if (Expansions >= kMaxExpansions) {
      CountLoadRefusal(&ImageLoadRefusals()->ExpansionTooDeep,
                       "short-form expansion does not come to an end");
      return EFI_NOT_FOUND;
    }
    Status = ExpandShortPath(Full, &Expander, &Expanded);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    EFI_DEVICE_PATH_PROTOCOL *Made = Expanded;
    Status = Resolve(&Expanded, Handle, RemainingPath, Expansions + 1);
    // A deeper expansion replaced ours: it is the one handed on, ours is done with.
    if (Expanded != Made) {
      FreePool(Made);
    }
    *DevicePath = Expanded;
    return Status;
  } else {
    // Nothing left that a connector could expand: the handle and rest found are the answer.
    Status = EFI_SUCCESS;
  }
  *Handle = Found;
  if (RemainingPath != nullptr) {
    *RemainingPath = Remaining;
  }
  return Status;
}

}  // namespace

EFI_STATUS ResolveDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                             EFI_DEVICE_PATH_PROTOCOL **RemainingPath) {
  if (DevicePath == nullptr || *DevicePath == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Handle = nullptr;
  return Resolve(DevicePath, Handle, RemainingPath, 0);
}
