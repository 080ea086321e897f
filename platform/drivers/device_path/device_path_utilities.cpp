// EFI_DEVICE_PATH_UTILITIES_PROTOCOL over common/lib's device-path routines, which bound every
// walk and refuse malformed paths. Relies on common/lib device_path.h.
#include "common/lib/device_path.h"
#include "platform/drivers/device_path/device_path_text.h"

namespace {

// EFIAPI sets the calling convention used by callers that come in through the protocol table, so
// each wrapper must keep it even though its body is a single call.
UINTN EFIAPI UtilGetSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return GetDevicePathSize(DevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilDuplicate(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return DuplicateDevicePath(DevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppend(const EFI_DEVICE_PATH_PROTOCOL *First,
                                            const EFI_DEVICE_PATH_PROTOCOL *Second) {
  return AppendDevicePath(First, Second);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                const EFI_DEVICE_PATH_PROTOCOL *DeviceNode) {
  return AppendDevicePathNode(DevicePath, DeviceNode);
}

// Instance becomes an alternative to the existing path, not a continuation of it; PathToText shows
// such a boundary as ',' where UtilAppend's result would have '/'.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                    const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  return AppendDevicePathInstance(DevicePath, Instance);
}

// Both pointers go through as given, not as local copies, so the step to the next instance and the
// size land in the caller's own variables.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilNextInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePathInstance,
                                                  UINTN *DevicePathInstanceSize) {
  return GetNextDevicePathInstance(DevicePathInstance, DevicePathInstanceSize);
}

BOOLEAN EFIAPI UtilIsMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return IsDevicePathMultiInstance(DevicePath);
}

// NodeLength counts the 4-byte header, so 6 data bytes need 10.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilCreateNode(UINT8 NodeType, UINT8 NodeSubType,
                                                UINT16 NodeLength) {
  return CreateDeviceNode(NodeType, NodeSubType, NodeLength);
}

}  // namespace

// Entries are matched by position. The three append wrappers share one signature, so the compiler
// would accept them swapped.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL gPlatformDevicePathUtilities = {
    UtilGetSize,        UtilDuplicate,    UtilAppend,          UtilAppendNode,
    UtilAppendInstance, UtilNextInstance, UtilIsMultiInstance, UtilCreateNode,
};
