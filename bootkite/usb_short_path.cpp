// UsbShortPathConnector: a USB class node (with its wildcards) or a USB WWID node stands for the
// USB I/O handle whose device path holds a node of the same kind that fits it. Nodes are read
// through local copies (they are packed and may lie anywhere). Relies on short_path.h and
// path_nodes.h.
#include "bootkite/path_nodes.h"
#include "bootkite/short_path.h"
#include "common/lib/device_path.h"
#include "common/lib/memory.h"
#include "uefi/protocol/usb_io.h"

namespace {

constexpr UINT16 kAnyId = 0xFFFF;
constexpr UINT8 kAnyClass = 0xFF;

BOOLEAN IsUsbClassNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNodeOfKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH));
}

BOOLEAN IsUsbWwidNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNodeOfKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH));
}

BOOLEAN IdFits(UINT16 Wanted, UINT16 Actual) {
  return Wanted == kAnyId || Wanted == Actual ? TRUE : FALSE;
}

BOOLEAN ClassFits(UINT8 Wanted, UINT8 Actual) {
  return Wanted == kAnyClass || Wanted == Actual ? TRUE : FALSE;
}

// A handle's node is compared only with a short-form node of its own kind, so neither is ever
// read with the other's layout; a WWID matches only the whole serial number.
BOOLEAN UsbNodeFits(const EFI_DEVICE_PATH_PROTOCOL *HandleNode,
                    const EFI_DEVICE_PATH_PROTOCOL *ShortNode) {
  if (IsUsbClassNode(ShortNode)) {
    if (!IsUsbClassNode(HandleNode)) {
      return FALSE;
    }
    USB_CLASS_DEVICE_PATH Wanted;
    USB_CLASS_DEVICE_PATH Actual;
    CopyMem(&Wanted, ShortNode, sizeof(Wanted));
    CopyMem(&Actual, HandleNode, sizeof(Actual));
    return IdFits(Wanted.VendorId, Actual.VendorId) && IdFits(Wanted.ProductId, Actual.ProductId) &&
                   ClassFits(Wanted.DeviceClass, Actual.DeviceClass) &&
                   ClassFits(Wanted.DeviceSubClass, Actual.DeviceSubClass) &&
                   ClassFits(Wanted.DeviceProtocol, Actual.DeviceProtocol)
               ? TRUE
               : FALSE;
  }
  if (!IsUsbWwidNode(HandleNode) ||
      DevicePathNodeLength(HandleNode) != DevicePathNodeLength(ShortNode)) {
    return FALSE;
  }
  USB_WWID_DEVICE_PATH Wanted;
  USB_WWID_DEVICE_PATH Actual;
  CopyMem(&Wanted, ShortNode, sizeof(Wanted));
  CopyMem(&Actual, HandleNode, sizeof(Actual));
  UINTN SerialBytes = DevicePathNodeLength(ShortNode) - sizeof(USB_WWID_DEVICE_PATH);
  return Wanted.VendorId == Actual.VendorId && Wanted.ProductId == Actual.ProductId &&
                 CompareMem((const UINT8 *)ShortNode + sizeof(USB_WWID_DEVICE_PATH),
                            (const UINT8 *)HandleNode + sizeof(USB_WWID_DEVICE_PATH),
                            SerialBytes) == 0
             ? TRUE
             : FALSE;
}

BOOLEAN UsbMatches(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsUsbClassNode(Node) || IsUsbWwidNode(Node);
}

EFI_STATUS UsbResolve(const EFI_DEVICE_PATH_PROTOCOL *ShortNode, EFI_HANDLE *Handle,
                      EFI_DEVICE_PATH_PROTOCOL **ExpandedPath) {
  return FindShortFormHandle(&kEfiUsbIoProtocolGuid, ShortNode, UsbNodeFits, Handle, ExpandedPath);
}

}  // namespace

extern const PATH_CONNECTOR kUsbShortPathConnector = {"UsbShortPathConnector", UsbMatches,
                                                      UsbResolve};
