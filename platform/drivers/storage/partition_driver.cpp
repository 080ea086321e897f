// The partition driver (partition_driver.h): the GPT read through the disk's disk I/O, each
// child's block I/O a window onto the disk's (block numbers offset and bounded), children
// opening the disk's disk I/O BY_CHILD_CONTROLLER. Start unwinds what it made when a child
// cannot be completed. Relies on gBS, gpt.h, pool.h and common/lib device_path.h.
#include "platform/drivers/storage/partition_driver.h"

#include "common/lib/containing_record.h"
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "platform/drivers/storage/driver_slot.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/disk_io.h"

namespace {

// Turns a GPT disk into child handles whose block I/O forwards to the disk. Supported probes a
// controller; Start holds its disk I/O open, has the partition table read through it and creates a
// child per returned entry. Requests on a child are checked against its own block range, then
// shifted by its first block and passed down. No list of children is kept: the firmware's open
// records on the disk's disk I/O tie them to the disk, and both a failed Start and Stop release
// them through StopPartition.
constexpr UINT32 kPartitionSignature = SIGNATURE_32('P', 'A', 'R', 'T');

// One child's state, reached from the protocol pointer callers pass in. It must stay allocated
// while its handle carries the protocols, because BlockIo, Media and DevicePath are all referenced
// from there.
struct PARTITION {
  UINT32 Signature;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  // A copy of the disk's media data taken at creation, so the child can state its own LastBlock
  // and LogicalPartition.
  EFI_BLOCK_IO_MEDIA Media;
  EFI_BLOCK_IO_PROTOCOL *DiskBlockIo;
  EFI_LBA FirstBlock;  // on the disk
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  EFI_HANDLE Handle;
};

DRIVER_SLOT mSlot;
// Counts add up over every disk started; nothing here resets them.
GPT_REFUSALS mRefusals;

PARTITION *PartitionOf(EFI_BLOCK_IO_PROTOCOL *This) {
  return CR(This, PARTITION, BlockIo, kPartitionSignature);
}

// Accepts a request when it names the current medium, is a whole number of blocks and stays inside
// the partition. A size of zero still needs a buffer and a valid Lba.
EFI_STATUS CheckRequest(PARTITION *Partition, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                        const VOID *Buffer) {
  const EFI_BLOCK_IO_MEDIA *Disk = Partition->DiskBlockIo->Media;
  // The child's MediaId is a snapshot while the disk's is read live, so once the disk reports a
  // new medium the child refuses requests, whichever id the caller passes.
  if (MediaId != Partition->Media.MediaId || MediaId != Disk->MediaId) {
    return EFI_MEDIA_CHANGED;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size % Partition->Media.BlockSize != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Blocks = Size / Partition->Media.BlockSize;
  // Testing Lba first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. With LastBlock 99 and Lba 98, 99 - 98 + 1 = 2 blocks fit and a request for 3 is
  // refused.
  if (Lba > Partition->Media.LastBlock || Blocks > Partition->Media.LastBlock - Lba + 1) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Resets the whole disk, so sibling partitions are affected too.
EFI_STATUS EFIAPI PartitionReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN Extended) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BLOCK_IO_PROTOCOL *Disk = PartitionOf(This)->DiskBlockIo;
  return Disk->Reset(Disk, Extended);
}

EFI_STATUS EFIAPI PartitionRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                UINTN BufferSize, VOID *Buffer) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PARTITION *Partition = PartitionOf(This);
  EFI_STATUS Status = CheckRequest(Partition, MediaId, Lba, BufferSize, Buffer);
  // An empty request that passed the checks returns EFI_SUCCESS without reaching the disk.
  if (EFI_ERROR(Status) || BufferSize == 0) {
    return Status;
  }
  EFI_BLOCK_IO_PROTOCOL *Disk = Partition->DiskBlockIo;
  // The shift from partition to disk blocks: with FirstBlock 2048, Lba 5 is read from disk block
  // 2053.
  return Disk->ReadBlocks(Disk, MediaId, Partition->FirstBlock + Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI PartitionWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                 UINTN BufferSize, VOID *Buffer) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PARTITION *Partition = PartitionOf(This);
  if (Partition->Media.ReadOnly) {
    return EFI_WRITE_PROTECTED;
  }
  EFI_STATUS Status = CheckRequest(Partition, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(Status) || BufferSize == 0) {
    return Status;
  }
  EFI_BLOCK_IO_PROTOCOL *Disk = Partition->DiskBlockIo;
  return Disk->WriteBlocks(Disk, MediaId, Partition->FirstBlock + Lba, BufferSize, Buffer);
}

EFI_STATUS EFIAPI PartitionFlush(EFI_BLOCK_IO_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BLOCK_IO_PROTOCOL *Disk = PartitionOf(This)->DiskBlockIo;
  return Disk->FlushBlocks(Disk);
}

// The Context behind GPT_DISK. It lives on PartitionStart's stack, which is enough because the
// reads happen during GptReadPartitions.
struct DISK_READER {
  EFI_DISK_IO_PROTOCOL *DiskIo;
  UINT32 MediaId;
};

EFI_STATUS ReadThroughDiskIo(VOID *Context, UINT64 Offset, UINTN Size, VOID *Buffer) {
  DISK_READER *Reader = (DISK_READER *)Context;
  return Reader->DiskIo->ReadDisk(Reader->DiskIo, Reader->MediaId, Offset, Size, Buffer);
}

// Call it once no handle carries the protocols any more, as both the path and the record are
// freed.
VOID DestroyPartition(PARTITION *Partition) {
  FreePool(Partition->DevicePath);
  FreePool(Partition);
}

// Makes the child for one partition of the disk on Controller.
EFI_STATUS CreatePartition(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *DiskPath, EFI_BLOCK_IO_PROTOCOL *DiskBlockIo,
                           const GPT_PARTITION *Entry) {
  // The value returned when building the device path fails; later steps overwrite it.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  VOID *DiskIo = nullptr;
  HARDDRIVE_DEVICE_PATH Node;
  PARTITION *Partition = (PARTITION *)AllocateZeroPool(sizeof(PARTITION));
  if (Partition == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem(&Node, sizeof(Node));
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_HARDDRIVE_DP;
  SetDevicePathNodeLength(&Node.Header, sizeof(Node));
  Node.PartitionNumber = Entry->Number;
  Node.PartitionStart = Entry->StartingLba;
  // EndingLba is inclusive: blocks 2048 to 4095 give a size of 2048 here and a Media.LastBlock of
  // 2047 below.
  Node.PartitionSize = Entry->EndingLba - Entry->StartingLba + 1;
  CopyMem(Node.Signature, &Entry->Unique, sizeof(EFI_GUID));
  Node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  Node.SignatureType = SIGNATURE_TYPE_GUID;
  // Builds a new path and leaves DiskPath alone, so each child owns its path and DestroyPartition
  // can free it.
  Partition->DevicePath = AppendDevicePathNode(DiskPath, &Node.Header);
  if (Partition->DevicePath == nullptr) {
    goto OnFreePartition;
  }
  Partition->Signature = kPartitionSignature;
  Partition->DiskBlockIo = DiskBlockIo;
  Partition->FirstBlock = Entry->StartingLba;
  CopyMem(&Partition->Media, DiskBlockIo->Media, sizeof(Partition->Media));
  Partition->Media.LogicalPartition = TRUE;
  Partition->Media.LastBlock = Entry->EndingLba - Entry->StartingLba;
  Partition->BlockIo.Revision = DiskBlockIo->Revision;
  Partition->BlockIo.Media = &Partition->Media;
  Partition->BlockIo.Reset = PartitionReset;
  Partition->BlockIo.ReadBlocks = PartitionRead;
  Partition->BlockIo.WriteBlocks = PartitionWrite;
  Partition->BlockIo.FlushBlocks = PartitionFlush;
  // Handle is still null from the zeroed allocation, so a new handle is created. One call installs
  // both protocols or neither, which lets the error path simply free the record.
  Status = gBS->InstallMultipleProtocolInterfaces(&Partition->Handle, &kEfiDevicePathProtocolGuid,
                                                  Partition->DevicePath, &kEfiBlockIoProtocolGuid,
                                                  &Partition->BlockIo, nullptr);
  if (EFI_ERROR(Status)) {
    goto OnFreePartition;
  }
  // The child depends on the disk, as the driver model sees it.
  Status =
      gBS->OpenProtocol(Controller, &kEfiDiskIoProtocolGuid, &DiskIo, This->DriverBindingHandle,
                        Partition->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    goto OnUninstall;
  }
  return EFI_SUCCESS;

// The labels undo the steps in reverse: the protocols leave the handle before the memory they
// point to is freed.
OnUninstall:
  gBS->UninstallMultipleProtocolInterfaces(Partition->Handle, &kEfiDevicePathProtocolGuid,
                                           Partition->DevicePath, &kEfiBlockIoProtocolGuid,
                                           &Partition->BlockIo, nullptr);
OnFreePartition:
  DestroyPartition(Partition);
  return Status;
}

// Removes one child of Controller. On failure the child stays installed and its memory is kept.
EFI_STATUS StopPartition(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                         EFI_HANDLE Child) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  // Comparing ReadBlocks with this driver's own function must come before PartitionOf, which would
  // otherwise treat a foreign protocol as part of a PARTITION.
  if (EFI_ERROR(gBS->OpenProtocol(Child, &kEfiBlockIoProtocolGuid, (VOID **)&BlockIo,
                                  This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      BlockIo->ReadBlocks != PartitionRead) {
    return EFI_DEVICE_ERROR;
  }
  PARTITION *Partition = PartitionOf(BlockIo);
  // Closed before the uninstall, because the child handle ceases to exist once its last protocol
  // is gone.
  gBS->CloseProtocol(Controller, &kEfiDiskIoProtocolGuid, This->DriverBindingHandle, Child);
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Child, &kEfiDevicePathProtocolGuid, Partition->DevicePath, &kEfiBlockIoProtocolGuid,
      &Partition->BlockIo, nullptr);
  // The child is still in use, so its link to the disk is opened again; without it the driver
  // model would no longer see the child as belonging to this controller.
  if (EFI_ERROR(Status)) {
    VOID *DiskIo = nullptr;
    gBS->OpenProtocol(Controller, &kEfiDiskIoProtocolGuid, &DiskIo, This->DriverBindingHandle,
                      Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return Status;
  }
  DestroyPartition(Partition);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PartitionSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
  if (This == nullptr || Controller == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  // Refusing logical partitions keeps the driver off its own children, whose media is marked that
  // way.
  if (EFI_ERROR(gBS->OpenProtocol(Controller, &kEfiBlockIoProtocolGuid, (VOID **)&BlockIo,
                                  This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      BlockIo->Media->LogicalPartition ||
      EFI_ERROR(gBS->OpenProtocol(Controller, &kEfiDevicePathProtocolGuid, nullptr,
                                  This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  VOID *DiskIo = nullptr;
  // Opening BY_DRIVER is the real test of whether the disk I/O is free. Errors such as
  // EFI_ALREADY_STARTED are passed on unchanged, and a successful open is closed at once so that
  // probing leaves nothing held.
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &kEfiDiskIoProtocolGuid, &DiskIo, This->DriverBindingHandle,
                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(Controller, &kEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Creates children for all usable entries; Remaining is not used to pick one.
EFI_STATUS EFIAPI PartitionStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  EFI_STATUS Status = PartitionSupported(This, Controller, Remaining);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *DiskPath = nullptr;
  GPT_PARTITION *Partitions = nullptr;
  UINTN Count = 0;
  gBS->OpenProtocol(Controller, &kEfiBlockIoProtocolGuid, (VOID **)&BlockIo,
                    This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  Status = gBS->OpenProtocol(Controller, &kEfiDevicePathProtocolGuid, (VOID **)&DiskPath,
                             This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || !IsDevicePathValid(DiskPath, 0)) {
    return EFI_UNSUPPORTED;
  }
  // This open is kept after a successful Start and marks the disk as managed. Stop with no
  // children, or the error path below, closes it.
  Status = gBS->OpenProtocol(Controller, &kEfiDiskIoProtocolGuid, (VOID **)&DiskIo,
                             This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  DISK_READER Reader = {DiskIo, BlockIo->Media->MediaId};
  GPT_DISK Disk = {ReadThroughDiskIo, &Reader, BlockIo->Media->BlockSize,
                   BlockIo->Media->LastBlock};
  // A disk without a readable GPT makes Start fail and is released again. A valid table with no
  // used entries succeeds: the disk stays managed with no children.
  Status = GptReadPartitions(&Disk, &Partitions, &Count, &mRefusals);
  // Partitions is null whenever the read fails, so the jump may pass over the FreePool call.
  if (EFI_ERROR(Status)) {
    goto OnCloseDiskIo;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    Status = CreatePartition(This, Controller, DiskPath, BlockIo, &Partitions[Index]);
    if (EFI_ERROR(Status)) {
      goto OnStopChildren;
    }
  }
  FreePool(Partitions);
  return EFI_SUCCESS;

OnStopChildren:
  // The children made so far are ours to take back: the driver model does not know of a Start
  // that failed.
  {
    UINTN Opened = 0;
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
    if (!EFI_ERROR(
            gBS->OpenProtocolInformation(Controller, &kEfiDiskIoProtocolGuid, &Info, &Opened))) {
      for (UINTN Index = 0; Index < Opened; Index++) {
        // The list also holds this driver's own BY_DRIVER open and may hold other agents' opens;
        // both tests together leave just the children made here. Status is not touched, so the
        // caller gets the error that stopped the creation.
        if (Info[Index].AgentHandle == This->DriverBindingHandle &&
            (Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
          StopPartition(This, Controller, Info[Index].ControllerHandle);
        }
      }
      FreePool(Info);
    }
  }
  FreePool(Partitions);
OnCloseDiskIo:
  gBS->CloseProtocol(Controller, &kEfiDiskIoProtocolGuid, This->DriverBindingHandle, Controller);
  return Status;
}

// Serves two kinds of call: with children listed it removes those and keeps the disk open; with
// none it lets go of the disk.
EFI_STATUS EFIAPI PartitionStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  if (This == nullptr || Controller == nullptr ||
      (NumberOfChildren != 0 && ChildHandleBuffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (NumberOfChildren == 0) {
    // Every child is gone already (the driver model stops them first).
    return gBS->CloseProtocol(Controller, &kEfiDiskIoProtocolGuid, This->DriverBindingHandle,
                              Controller);
  }
  // One stubborn child does not keep the others from being stopped, but it turns the result into
  // EFI_DEVICE_ERROR.
  BOOLEAN Failed = FALSE;
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    if (EFI_ERROR(StopPartition(This, Controller, ChildHandleBuffer[Index]))) {
      Failed = TRUE;
    }
  }
  return Failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PartitionDriverInstall(EFI_HANDLE ImageHandle, EFI_HANDLE *DriverBindingHandle) {
  // The two null members are the image and binding handles, which DriverSlotInstall fills in its
  // own copy; that copy is also why a local template is enough.
  const EFI_DRIVER_BINDING_PROTOCOL Template = {
      PartitionSupported,       PartitionStart, PartitionStop,
      PARTITION_DRIVER_VERSION, nullptr,        nullptr};
  return DriverSlotInstall(&mSlot, &Template, ImageHandle, DriverBindingHandle);
}

EFI_STATUS PartitionDriverUninstall() {
  // Disk I/O is the protocol to search by, since Start holds it open on every disk the driver
  // manages.
  return DriverSlotUninstall(&mSlot, &kEfiDiskIoProtocolGuid);
}

const GPT_REFUSALS *PartitionDriverRefusals() {
  // Points at the live counters, so values seen through it change as further disks are started.
  return &mRefusals;
}
