// Finding the handle a device path leads to, connecting drivers along the way and expanding
// short-form paths. Relies on boot services, the DXE dispatcher and short_path.h.
#pragma once

#include "uefi/protocol/device_path.h"

// Locates the handle that owns the longest leading part of *DevicePath and connects it with what
// is left, repeating while connecting makes progress (running the dispatcher once when it does
// not). A path whose rest no handle owns is expanded when it holds a short-form node, and the
// expanded path resolved in its place: *DevicePath is then replaced by that new pool path (the
// caller frees it; the path it gave stays its own). *Handle is the handle found (none when no
// handle owns any part, which is no error: a memory range needs none), *RemainingPath
// (optional) the rest of the path after its part. A path that is not well formed is
// EFI_INVALID_PARAMETER.
EFI_STATUS ResolveDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                             EFI_DEVICE_PATH_PROTOCOL **RemainingPath);
