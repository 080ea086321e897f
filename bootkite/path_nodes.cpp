// Node kinds (path_nodes.h). Relies on common/lib device_path.h.
#include "bootkite/path_nodes.h"

#include "common/lib/device_path.h"

// Tests a node's type, subtype and length for the wrappers below. The NULL check comes first
// because the others read the header, so a NULL node is simply no match.
BOOLEAN IsNodeOfKind(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType,
                     UINTN MinLength) {
  return Node != nullptr && DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType &&
                 DevicePathNodeLength(Node) >= MinLength
             ? TRUE
             : FALSE;
}

BOOLEAN IsFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The header and at least the terminator of a name.
  return IsNodeOfKind(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                      SIZE_OF_FILEPATH_DEVICE_PATH + sizeof(CHAR16));
}

BOOLEAN IsFirmwareFileNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The whole structure must fit, file name GUID included.
  return IsNodeOfKind(Node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP,
                      sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH));
}

BOOLEAN IsMemoryMappedNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // MemoryRangeLoad copies this whole structure out of the node, so a shorter node would be read
  // past its end.
  return IsNodeOfKind(Node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH));
}
