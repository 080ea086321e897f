// ExpandShortPath and the connector table (short_path.h): connectors are asked in table order
// for each node in turn. Relies on connect_all.h and common/lib device_path.h.
#include "bootkite/short_path.h"

#include "bootkite/connect_all.h"
#include "common/lib/device_path.h"

namespace {

const PATH_CONNECTOR *const kConnectors[] = {
    &kUsbShortPathConnector,
    &kPartitionShortPathConnector,
};

const PATH_CONNECTOR *ConnectorFor(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  for (const PATH_CONNECTOR *Connector : kConnectors) {
    if (Connector->Matches(Node)) {
      return Connector;
    }
  }
  return nullptr;
}

}  // namespace

BOOLEAN PathHasShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (ConnectorFor(Node) != nullptr) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS ExpandShortPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE *Handle,
                           EFI_DEVICE_PATH_PROTOCOL **ExpandedPath) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    const PATH_CONNECTOR *Connector = ConnectorFor(Node);
    if (Connector == nullptr) {
      continue;
    }
    EFI_STATUS Status = Connector->Resolve(Node, Handle, ExpandedPath);
    if (Status == EFI_NOT_FOUND) {
      // The device may sit behind a controller nobody connected yet.
      ConnectAllControllers();
      Status = Connector->Resolve(Node, Handle, ExpandedPath);
    }
    return Status;
  }
  return EFI_NOT_FOUND;
}
