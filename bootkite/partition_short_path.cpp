// PartitionShortPathConnector: a hard-drive node stands for the disk I/O handle whose device
// path holds a hard-drive node with the same partition number, signature type and signature.
// Relies on short_path.h and path_nodes.h.
#include "bootkite/path_nodes.h"
#include "bootkite/short_path.h"
#include "common/lib/memory.h"
#include "uefi/protocol/disk_io.h"

namespace {

BOOLEAN IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNodeOfKind(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH));
}

BOOLEAN PartitionNodeFits(const EFI_DEVICE_PATH_PROTOCOL *HandleNode,
                          const EFI_DEVICE_PATH_PROTOCOL *ShortNode) {
  if (!IsHardDriveNode(HandleNode)) {
    return FALSE;
  }
  HARDDRIVE_DEVICE_PATH Wanted;
  HARDDRIVE_DEVICE_PATH Actual;
  CopyMem(&Wanted, ShortNode, sizeof(Wanted));
  CopyMem(&Actual, HandleNode, sizeof(Actual));
  return Wanted.SignatureType == Actual.SignatureType &&
                 CompareMem(Wanted.Signature, Actual.Signature, sizeof(Wanted.Signature)) == 0 &&
                 Wanted.PartitionNumber == Actual.PartitionNumber
             ? TRUE
             : FALSE;
}

EFI_STATUS PartitionResolve(const EFI_DEVICE_PATH_PROTOCOL *ShortNode, EFI_HANDLE *Handle,
                            EFI_DEVICE_PATH_PROTOCOL **ExpandedPath) {
  return FindShortFormHandle(&kEfiDiskIoProtocolGuid, ShortNode, PartitionNodeFits, Handle,
                             ExpandedPath);
}

}  // namespace

extern const PATH_CONNECTOR kPartitionShortPathConnector = {"PartitionShortPathConnector",
                                                            IsHardDriveNode, PartitionResolve};
