// FindShortFormHandle (short_path.h): the handle scan both connectors share. The handle buffer
// is given back on every path. Relies on gBS, common/lib device_path.h and load_refusals.h.
#include "bootkite/load_refusals.h"
#include "bootkite/short_path.h"
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/pool.h"

// Tries handles in the order the firmware lists them, and the first match wins. The result joins
// the handle's whole path to what follows ShortNode: handle path A/B and short path S/F give
// A/B/F, whichever of A or B matched.
EFI_STATUS FindShortFormHandle(const EFI_GUID *Protocol, const EFI_DEVICE_PATH_PROTOCOL *ShortNode,
                               SHORT_FORM_NODE_MATCHES Matches, EFI_HANDLE *Handle,
                               EFI_DEVICE_PATH_PROTOCOL **ExpandedPath) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // EFI_NOT_FOUND doubles as the keep-looking state: the break below leaves only the node loop,
  // and the changed Status then ends the handle loop.
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count && Status == EFI_NOT_FOUND; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *HandlePath = DevicePathFromHandle(Handles[Index]);
    if (HandlePath == nullptr) {
      continue;
    }
    // Must precede the node walk, which relies on the lengths stored in the nodes.
    if (!IsDevicePathValid(HandlePath, 0)) {
      CountLoadRefusal(&ImageLoadRefusals()->MalformedHandlePath,
                       "a handle's device path is not well formed, skipped");
      continue;
    }
    for (const EFI_DEVICE_PATH_PROTOCOL *Node = HandlePath; !IsDevicePathEnd(Node);
         Node = NextDevicePathNode(Node)) {
      if (!Matches(Node, ShortNode)) {
        continue;
      }
      *ExpandedPath = AppendDevicePath(HandlePath, NextDevicePathNode(ShortNode));
      // Running out of memory also ends the search, with *Handle left unwritten.
      if (*ExpandedPath == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        *Handle = Handles[Index];
        Status = EFI_SUCCESS;
      }
      break;
    }
  }
  FreePool(Handles);
  return Status;
}
