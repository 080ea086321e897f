// Recognising device-path nodes by kind in paths the loader walks: a node counts as a kind only
// when its header is long enough for the fields the loader reads. Relies on common/lib
// device_path.h.
#pragma once

#include "uefi/protocol/device_path.h"

// Type and SubType match and the node is at least MinLength bytes long.
BOOLEAN IsNodeOfKind(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType,
                     UINTN MinLength);

BOOLEAN IsFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
BOOLEAN IsFirmwareFileNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
BOOLEAN IsMemoryMappedNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
