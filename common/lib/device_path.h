// Device-path utilities: walking nodes, a validated size, building paths (duplicate, append,
// new nodes, file paths), the path of a handle, and conversion to and from text through the
// firmware's device-path text protocols. Relies on pool.h and protocols.h.
#pragma once

#include "uefi/protocol/device_path.h"

// No valid path of ours is larger than this; a walk that gets further is taken as a malformed
// path, and nothing here builds a larger one.
inline constexpr UINTN MAX_DEVICE_PATH_SIZE = 0x20000;

// ---- Walking ----

UINT8 DevicePathType(const VOID *Node);
UINT8 DevicePathSubType(const VOID *Node);
// The node length from its header (little-endian 16 bits, header included).
UINTN DevicePathNodeLength(const VOID *Node);
// The node after Node (Node + its length); no check.
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node);
// Any end node (type 0x7F): the end of an instance or of the whole path.
BOOLEAN IsDevicePathEndType(const VOID *Node);
// The end of the whole path (type 0x7F, subtype 0xFF).
BOOLEAN IsDevicePathEnd(const VOID *Node);
// The end of one instance of a multi-instance path (type 0x7F, subtype 0x01).
BOOLEAN IsDevicePathEndInstance(const VOID *Node);
// Stores Length in the node header. Lengths below 4 or above 0xFFFF are refused: the header is
// left alone and 0 is returned; otherwise Length.
UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length);
// Writes an end-of-path node (0x7F, 0xFF, length 4) at Node.
VOID SetDevicePathEndNode(VOID *Node);

// TRUE when the path is a chain of nodes, each at least 4 bytes long, ending in an end-of-path
// node of length 4, all within MaxSize bytes (0 means MAX_DEVICE_PATH_SIZE). NULL is invalid.
BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);

// Bytes of the path including its end node; 0 for NULL or a malformed path (a node shorter
// than its header, a missing end within MAX_DEVICE_PATH_SIZE), never a loop.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// ---- Building (every result is a new pool buffer the caller frees; NULL when memory runs out,
// an input is malformed or the result would exceed MAX_DEVICE_PATH_SIZE) ----

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// First's nodes followed by Second's. With one of them NULL, a copy of the other; with both
// NULL, a path made of the end node alone.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second);

// DevicePath (or nothing, when NULL) followed by the single node DeviceNode and an end node.
// With DeviceNode NULL, a copy of DevicePath (or the end node alone).
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *DeviceNode);

// DevicePath's instances followed by Instance as a further instance (DevicePath's end node
// becomes an end-of-instance node). With DevicePath NULL, a copy of Instance.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Instance);

// A copy of the first instance of *DevicePath, ended by an end-of-path node; *DevicePath moves
// to the next instance, or to NULL after the last. *Size (when given) receives the copy's size.
// NULL (and *DevicePath NULL, *Size 0) for a NULL, malformed or exhausted path or no memory.
EFI_DEVICE_PATH_PROTOCOL *GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                    UINTN *Size);

// TRUE when the path is well formed and holds more than one instance.
BOOLEAN IsDevicePathMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// A zeroed node of NodeLength bytes (at least 4) with its header filled in.
EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);

// DevicePath's nodes (none when NULL), a media file-path node holding FileName, then the end
// node. NULL when FileName is NULL or too long for a node.
EFI_DEVICE_PATH_PROTOCOL *AppendFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                             const CHAR16 *FileName);

// AppendFilePathNode after the device path of Device when Device is given (and has one).
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName);

// The device path installed on Handle (not a copy), or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle);

// ---- Text (through EFI_DEVICE_PATH_TO_TEXT_PROTOCOL / EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;
// NULL when the firmware has no such protocol; results are pool buffers the caller frees) ----

CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);
CHAR16 *ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);
EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDevicePath(const CHAR16 *TextDevicePath);
EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDeviceNode(const CHAR16 *TextDeviceNode);
