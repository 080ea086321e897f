// Short-form device paths: a path that names a USB device (USB class or WWID node) or a disk
// partition (hard-drive node) without the hardware path that leads to it. A connector
// recognises its kind of node and finds the handle the node stands for; the expanded path is
// that handle's path followed by the nodes after the short-form node. Relies on boot services.
#pragma once

#include "uefi/protocol/device_path.h"

typedef BOOLEAN (*PATH_CONNECTOR_MATCHES)(const EFI_DEVICE_PATH_PROTOCOL *Node);
// ShortNode lies inside a well-formed path; *ExpandedPath is a new pool path the caller frees.
// EFI_NOT_FOUND when no handle matches.
typedef EFI_STATUS (*PATH_CONNECTOR_RESOLVE)(const EFI_DEVICE_PATH_PROTOCOL *ShortNode,
                                             EFI_HANDLE *Handle,
                                             EFI_DEVICE_PATH_PROTOCOL **ExpandedPath);

struct PATH_CONNECTOR {
  const CHAR8 *Name;
  PATH_CONNECTOR_MATCHES Matches;
  PATH_CONNECTOR_RESOLVE Resolve;
};

extern const PATH_CONNECTOR kUsbShortPathConnector;
extern const PATH_CONNECTOR kPartitionShortPathConnector;

// TRUE when some connector recognises one of the nodes of the well-formed DevicePath (up to its
// end).
BOOLEAN PathHasShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// Expands the first short-form node of the well-formed DevicePath: the handle it stands for in
// *Handle, the expanded path (new pool memory) in *ExpandedPath. When the connector finds no
// handle, every controller is connected and it looks once more. EFI_NOT_FOUND when the path has
// no short-form node or nothing matches.
EFI_STATUS ExpandShortPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE *Handle,
                           EFI_DEVICE_PATH_PROTOCOL **ExpandedPath);

// What both connectors do: walks the device paths of every handle that carries Protocol and
// stops at the first node that Matches says stands for ShortNode. Handles whose own path is not
// well formed are skipped. The node Matches is given lies inside a well-formed path.
typedef BOOLEAN (*SHORT_FORM_NODE_MATCHES)(const EFI_DEVICE_PATH_PROTOCOL *HandleNode,
                                           const EFI_DEVICE_PATH_PROTOCOL *ShortNode);
EFI_STATUS FindShortFormHandle(const EFI_GUID *Protocol, const EFI_DEVICE_PATH_PROTOCOL *ShortNode,
                               SHORT_FORM_NODE_MATCHES Matches, EFI_HANDLE *Handle,
                               EFI_DEVICE_PATH_PROTOCOL **ExpandedPath);
