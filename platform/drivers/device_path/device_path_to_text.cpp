// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL: a path is checked as a whole first (a malformed one gives no
// text), then its nodes are written one by one (node_text.cpp) with '/' between nodes and ','
// between instances. Relies on node_text.h, text_writer.h and common/lib device_path.h.
#include "common/lib/device_path.h"
#include "platform/drivers/device_path/device_path_text.h"
#include "platform/drivers/device_path/node_text.h"

namespace {

CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                          BOOLEAN) {
  if (DeviceNode == nullptr ||
      DevicePathNodeLength(DeviceNode) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return nullptr;
  }
  TEXT_WRITER Writer;
  TextWriterInit(&Writer);
  AppendNodeText(&Writer, DeviceNode, DisplayOnly);
  return TextWriterTake(&Writer);
}

CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                          BOOLEAN) {
  if (!IsDevicePathValid(DevicePath, 0)) {
    return nullptr;
  }
  TEXT_WRITER Writer;
  TextWriterInit(&Writer);
  BOOLEAN InstanceStart = TRUE;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (IsDevicePathEndInstance(Node)) {
      TextAppendChar(&Writer, u',');
      InstanceStart = TRUE;
      continue;
    }
    if (!InstanceStart) {
      TextAppendChar(&Writer, u'/');
    }
    AppendNodeText(&Writer, Node, DisplayOnly);
    InstanceStart = FALSE;
  }
  return TextWriterTake(&Writer);
}

}  // namespace

EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gPlatformDevicePathToText = {NodeToText, PathToText};
