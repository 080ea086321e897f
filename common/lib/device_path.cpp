// Device-path utilities (see device_path.h). Paths come from outside (boot options, the shell,
// other drivers), so every walk is bounded and every length checked before it is used.
// Relies on pool.h, memory.h, strings.h and protocols.h.
#include "common/lib/device_path.h"

#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/protocols.h"
#include "common/lib/strings.h"

namespace {

// Both the smallest legal node length and the room a walk needs before it may read a header. A
// shorter length is refused because a node of length 0 would never move a walk forward.
constexpr UINTN kHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// Largest value the two length bytes of a header can hold.
constexpr UINTN kMaxNodeLength = 0xFFFF;

// Nodes follow each other at arbitrary byte offsets. The cast is usable at any of them because the
// UEFI node header consists of single-byte fields.
const EFI_DEVICE_PATH_PROTOCOL *Header(const VOID *Node) {
  return (const EFI_DEVICE_PATH_PROTOCOL *)Node;
}

// A path made of the end node alone.
EFI_DEVICE_PATH_PROTOCOL *EndOnlyPath() {
  EFI_DEVICE_PATH_PROTOCOL *Path = (EFI_DEVICE_PATH_PROTOCOL *)AllocatePool(kHeaderSize);
  if (Path != nullptr) {
    SetDevicePathEndNode(Path);
  }
  return Path;
}

// The buffer for a built path of Size bytes, or NULL when the walks would refuse such a path.
UINT8 *AllocatePathBuffer(UINTN Size) {
  // Callers pass sums of sizes that are each bounded by MAX_DEVICE_PATH_SIZE or by the 16-bit node
  // length, so the sum itself cannot wrap before this comparison.
  if (Size > MAX_DEVICE_PATH_SIZE) {
    return nullptr;
  }
  return (UINT8 *)AllocatePool(Size);
}

}  // namespace

UINT8 DevicePathType(const VOID *Node) {
  return Header(Node)->Type;
}

UINT8 DevicePathSubType(const VOID *Node) {
  return Header(Node)->SubType;
}

UINTN DevicePathNodeLength(const VOID *Node) {
  // Assembled bytewise, so neither alignment nor host byte order matters: bytes 0x2C, 0x01 give
  // 0x2C | 0x100 = 300. The result may be below the header size in a malformed node, so a walk
  // over unchecked data must test it before advancing.
  return (UINTN)Header(Node)->Length[0] | ((UINTN)Header(Node)->Length[1] << 8);
}

EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node) {
  // On a node of length 0 this returns Node itself, so use it only where the length has been
  // validated.
  return (EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + DevicePathNodeLength(Node));
}

BOOLEAN IsDevicePathEndType(const VOID *Node) {
  return DevicePathType(Node) == END_DEVICE_PATH_TYPE ? TRUE : FALSE;
}

BOOLEAN IsDevicePathEnd(const VOID *Node) {
  return (IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE)
             ? TRUE
             : FALSE;
}

BOOLEAN IsDevicePathEndInstance(const VOID *Node) {
  return (IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE)
             ? TRUE
             : FALSE;
}

// The inverse of DevicePathNodeLength: 300 is stored as 0x2C, 0x01. The range check comes before
// any write, so a refused length cannot leave a half-updated header.
UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length) {
  if (Length < kHeaderSize || Length > kMaxNodeLength) {
    return 0;
  }
  EFI_DEVICE_PATH_PROTOCOL *Target = (EFI_DEVICE_PATH_PROTOCOL *)Node;
  Target->Length[0] = (UINT8)(Length & 0xFF);
  Target->Length[1] = (UINT8)(Length >> 8);
  return (UINT16)Length;
}

VOID SetDevicePathEndNode(VOID *Node) {
  EFI_DEVICE_PATH_PROTOCOL *Target = (EFI_DEVICE_PATH_PROTOCOL *)Node;
  Target->Type = END_DEVICE_PATH_TYPE;
  Target->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(Target, END_DEVICE_PATH_LENGTH);
}

// Walks node by node, keeping Offset <= MaxSize throughout, so MaxSize - Offset never wraps. Each
// accepted node advances Offset by at least a header, which guarantees that the loop ends. With
// MaxSize 10 and a first node of 8 bytes, 2 bytes remain, too few for another header, and the path
// is rejected.
BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  if (DevicePath == nullptr) {
    return FALSE;
  }
  // A caller can tighten the limit but not raise it; a larger request is clamped to the module's
  // own maximum.
  if (MaxSize == 0 || MaxSize > MAX_DEVICE_PATH_SIZE) {
    MaxSize = MAX_DEVICE_PATH_SIZE;
  }
  const UINT8 *Base = (const UINT8 *)DevicePath;
  UINTN Offset = 0;
  for (;;) {
    // The header itself must lie inside the limit before its length can be read.
    if (MaxSize - Offset < kHeaderSize) {
      return FALSE;
    }
    const UINT8 *Node = Base + Offset;
    UINTN Length = DevicePathNodeLength(Node);
    // Compared against the remaining room rather than as Offset + Length, so a node that claims
    // more than is left is refused before the walk steps past the limit.
    if (Length < kHeaderSize || Length > MaxSize - Offset) {
      return FALSE;
    }
    if (IsDevicePathEnd(Node)) {
      // An end node with extra bytes is rejected. GetDevicePathSize and the builders depend on
      // this, since they add or subtract exactly END_DEVICE_PATH_LENGTH for the end node.
      return Length == END_DEVICE_PATH_LENGTH ? TRUE : FALSE;
    }
    Offset += Length;
  }
}

// Validates first, then walks again without bounds checks, which only the validation permits. A
// valid path is never smaller than its end node, so 0 is free to mean failure, and other functions
// here use a non-zero size as their proof that an unchecked walk will terminate.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (!IsDevicePathValid(DevicePath, 0)) {
    return 0;
  }
  const UINT8 *Node = (const UINT8 *)DevicePath;
  while (!IsDevicePathEnd(Node)) {
    Node += DevicePathNodeLength(Node);
  }
  return (UINTN)(Node - (const UINT8 *)DevicePath) + END_DEVICE_PATH_LENGTH;
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) {
    return nullptr;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(Size, DevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr && Second == nullptr) {
    return EndOnlyPath();
  }
  if (First == nullptr) {
    return DuplicateDevicePath(Second);
  }
  if (Second == nullptr) {
    return DuplicateDevicePath(First);
  }
  // Both inputs are measured before anything is allocated, so a malformed one leaves nothing to
  // free. With sizes 24 and 12, 20 bytes of nodes are kept from First and the result takes 32.
  UINTN FirstSize = GetDevicePathSize(First);
  UINTN SecondSize = GetDevicePathSize(Second);
  if (FirstSize == 0 || SecondSize == 0) {
    return nullptr;
  }
  // First's end node is dropped; Second brings its own.
  UINTN FirstNodes = FirstSize - END_DEVICE_PATH_LENGTH;
  UINT8 *Path = AllocatePathBuffer(FirstNodes + SecondSize);
  if (Path == nullptr) {
    return nullptr;
  }
  CopyMem(Path, First, FirstNodes);
  CopyMem(Path + FirstNodes, Second, SecondSize);
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *DeviceNode) {
  if (DeviceNode == nullptr) {
    return DevicePath == nullptr ? EndOnlyPath() : DuplicateDevicePath(DevicePath);
  }
  // A lone node has no end marker to validate against. Its own length field decides how many bytes
  // are copied, so the caller must pass a node whose declared bytes are all readable.
  UINTN NodeLength = DevicePathNodeLength(DeviceNode);
  if (NodeLength < kHeaderSize) {
    return nullptr;
  }
  UINTN PathNodes = 0;
  if (DevicePath != nullptr) {
    UINTN PathSize = GetDevicePathSize(DevicePath);
    if (PathSize == 0) {
      return nullptr;
    }
    PathNodes = PathSize - END_DEVICE_PATH_LENGTH;
  }
  // For a 24-byte path and a 10-byte node this asks for 20 + 10 + 4 = 34 bytes. The old end node
  // is left out and a fresh one is written after the new node.
  UINT8 *Path = AllocatePathBuffer(PathNodes + NodeLength + END_DEVICE_PATH_LENGTH);
  if (Path == nullptr) {
    return nullptr;
  }
  CopyMem(Path, DevicePath, PathNodes);
  CopyMem(Path + PathNodes, DeviceNode, NodeLength);
  SetDevicePathEndNode(Path + PathNodes + NodeLength);
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (DevicePath == nullptr) {
    return DuplicateDevicePath(Instance);
  }
  // A NULL Instance also measures 0 and so yields NULL, unlike AppendDevicePath, where one missing
  // input gives a copy of the other.
  UINTN PathSize = GetDevicePathSize(DevicePath);
  UINTN InstanceSize = GetDevicePathSize(Instance);
  if (PathSize == 0 || InstanceSize == 0) {
    return nullptr;
  }
  UINT8 *Path = AllocatePathBuffer(PathSize + InstanceSize);
  if (Path == nullptr) {
    return nullptr;
  }
  // The end node is copied along this time and then turned into the separator by changing its
  // subtype alone, as its type and length are already right. For a 24-byte path the separator is
  // at offset 20 and Instance starts at 24.
  CopyMem(Path, DevicePath, PathSize);
  ((EFI_DEVICE_PATH_PROTOCOL *)(Path + PathSize - END_DEVICE_PATH_LENGTH))->SubType =
      END_INSTANCE_DEVICE_PATH_SUBTYPE;
  CopyMem(Path + PathSize, Instance, InstanceSize);
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

EFI_DEVICE_PATH_PROTOCOL *GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                    UINTN *Size) {
  if (Size != nullptr) {
    *Size = 0;
  }
  if (DevicePath == nullptr) {
    return nullptr;
  }
  // The cursor is saved and then cleared before any check, so every later failure leaves it NULL.
  // A caller looping until NULL therefore stops, because a further call measures a NULL path as 0.
  const EFI_DEVICE_PATH_PROTOCOL *Start = *DevicePath;
  *DevicePath = nullptr;
  if (GetDevicePathSize(Start) == 0) {
    return nullptr;
  }
  const UINT8 *Node = (const UINT8 *)Start;
  // Stops at either kind of end node, whereas the size check above ran through to the end of the
  // whole path; that check is what bounds this loop.
  while (!IsDevicePathEndType(Node)) {
    Node += DevicePathNodeLength(Node);
  }
  UINTN InstanceNodes = (UINTN)(Node - (const UINT8 *)Start);
  // Needs no size limit of its own: one instance plus an end node is never larger than the
  // validated path it came from.
  UINT8 *Copy = (UINT8 *)AllocatePool(InstanceNodes + END_DEVICE_PATH_LENGTH);
  if (Copy == nullptr) {
    return nullptr;
  }
  CopyMem(Copy, Start, InstanceNodes);
  SetDevicePathEndNode(Copy + InstanceNodes);
  // Node still points into the caller's path, not into the copy, whose end node always closes the
  // whole path. The cursor thus moves within the original buffer, which must stay allocated until
  // the iteration is over.
  if (IsDevicePathEndInstance(Node)) {
    *DevicePath = NextDevicePathNode(Node);
  }
  if (Size != nullptr) {
    *Size = InstanceNodes + END_DEVICE_PATH_LENGTH;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)Copy;
}

// Looks for a separator ahead of the final end node and stops at the first one found. A malformed
// path gives FALSE, the same answer as a single instance.
BOOLEAN IsDevicePathMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (GetDevicePathSize(DevicePath) == 0) {
    return FALSE;
  }
  const UINT8 *Node = (const UINT8 *)DevicePath;
  while (!IsDevicePathEnd(Node)) {
    if (IsDevicePathEndInstance(Node)) {
      return TRUE;
    }
    Node += DevicePathNodeLength(Node);
  }
  return FALSE;
}

EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  if (NodeLength < kHeaderSize) {
    return nullptr;
  }
  // Zeroed so that payload bytes the caller does not fill in have a defined value.
  EFI_DEVICE_PATH_PROTOCOL *Node = (EFI_DEVICE_PATH_PROTOCOL *)AllocateZeroPool(NodeLength);
  if (Node != nullptr) {
    Node->Type = NodeType;
    Node->SubType = NodeSubType;
    SetDevicePathNodeLength(Node, NodeLength);
  }
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL *AppendFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                             const CHAR16 *FileName) {
  if (FileName == nullptr) {
    return nullptr;
  }
  UINTN NameSize = StrSize(FileName);
  // Subtracting on the constant side avoids overflow for a huge name, and it ensures that the cast
  // of NodeLength to UINT16 below loses nothing.
  if (NameSize > kMaxNodeLength - SIZE_OF_FILEPATH_DEVICE_PATH) {
    return nullptr;
  }
  UINTN NodeLength = SIZE_OF_FILEPATH_DEVICE_PATH + NameSize;
  EFI_DEVICE_PATH_PROTOCOL *Node =
      CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (UINT16)NodeLength);
  if (Node == nullptr) {
    return nullptr;
  }
  // The name is copied bytewise: node contents are not aligned.
  CopyMem((UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH, FileName, NameSize);
  EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePathNode(DevicePath, Node);
  // The temporary node was copied into Path, so it is freed whether or not the append succeeded.
  FreePool(Node);
  return Path;
}

EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName) {
  // A handle without a device path gives NULL here, and the result is then a path holding only the
  // file node. The handle's path is only read and copied, so there is nothing to free.
  return AppendFilePathNode(Device != nullptr ? DevicePathFromHandle(Device) : nullptr, FileName);
}

// The result is the installed interface itself, so callers must not free or modify it;
// DuplicateDevicePath gives a private copy.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  if (Handle == nullptr ||
      HandleProtocolInterface(Handle, &kEfiDevicePathProtocolGuid, &DevicePath) != EFI_SUCCESS) {
    return nullptr;
  }
  return DevicePath;
}

namespace {

// Looked up anew on each conversion, with no pointer cached between calls.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText() {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *Protocol = nullptr;
  return LocateProtocolInterface(&kEfiDevicePathToTextProtocolGuid, &Protocol) == EFI_SUCCESS
             ? Protocol
             : nullptr;
}

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText() {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *Protocol = nullptr;
  return LocateProtocolInterface(&kEfiDevicePathFromTextProtocolGuid, &Protocol) == EFI_SUCCESS
             ? Protocol
             : nullptr;
}

}  // namespace

CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  // The protocol call takes no size, so the path is validated here before it is handed over.
  if (GetDevicePathSize(DevicePath) == 0) {
    return nullptr;
  }
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *Protocol = ToText();
  if (Protocol == nullptr) {
    return nullptr;
  }
  return Protocol->ConvertDevicePathToText(DevicePath, DisplayOnly, AllowShortcuts);
}

CHAR16 *ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  // Only the header length can be checked for a single node; the caller answers for the rest of
  // its declared bytes.
  if (DeviceNode == nullptr || DevicePathNodeLength(DeviceNode) < kHeaderSize) {
    return nullptr;
  }
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *Protocol = ToText();
  if (Protocol == nullptr) {
    return nullptr;
  }
  return Protocol->ConvertDeviceNodeToText(DeviceNode, DisplayOnly, AllowShortcuts);
}

// Only NULL is filtered out here. Parsing is left to the protocol and its result is returned as
// is, without passing through IsDevicePathValid.
EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDevicePath(const CHAR16 *TextDevicePath) {
  if (TextDevicePath == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *Protocol = FromText();
  if (Protocol == nullptr) {
    return nullptr;
  }
  return Protocol->ConvertTextToDevicePath(TextDevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDeviceNode(const CHAR16 *TextDeviceNode) {
  if (TextDeviceNode == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *Protocol = FromText();
  if (Protocol == nullptr) {
    return nullptr;
  }
  return Protocol->ConvertTextToDeviceNode(TextDeviceNode);
}
