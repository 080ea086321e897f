// The network-boot handle (network_boot.h): one record per handle, reached from either protocol
// by its signature. Relies on gBS, pool.h and common/lib device_path.h.
#include "platform/drivers/network_boot/network_boot.h"

#include "common/lib/containing_record.h"
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"

namespace {

constexpr UINT32 kNetworkBootSignature = SIGNATURE_32('N', 'B', 'O', 'T');

// Both protocols and the mode sit inside the record, so CR can step back from the interface
// pointer a caller passes to the record around it. The record must stay where it was allocated for
// as long as the protocols are installed.
struct NETWORK_BOOT {
  UINT32 Signature;
  EFI_LOAD_FILE_PROTOCOL LoadFile;
  EFI_PXE_BASE_CODE_PROTOCOL Pxe;
  EFI_PXE_BASE_CODE_MODE Mode;
  // Tells a start made through PxeStart from one made by BootLoadFile: only the former makes
  // BootLoadFile answer busy. PxeStop clears it.
  BOOLEAN StartedByOther;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // pool copy
  UINT8 *BootFile;                       // pool copy
  UINTN BootFileSize;
  // Handed out by address through NetworkBootCounts, so a reader sees later calls counted without
  // asking again.
  NETWORK_BOOT_COUNTS Counts;
};

NETWORK_BOOT *FromLoadFile(EFI_LOAD_FILE_PROTOCOL *This) {
  return CR(This, NETWORK_BOOT, LoadFile, kNetworkBootSignature);
}

NETWORK_BOOT *FromPxe(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  return CR(This, NETWORK_BOOT, Pxe, kNetworkBootSignature);
}

EFI_STATUS EFIAPI BootLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                               BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NETWORK_BOOT *Boot = FromLoadFile(This);
  // Counted before the policy, path and busy checks, so refused calls are included; only calls
  // with a null argument are left out.
  Boot->Counts.LoadFileCalls++;
  // Only the boot file itself is served, and only to a boot manager's request.
  if (!BootPolicy) {
    return EFI_UNSUPPORTED;
  }
  if (!IsDevicePathEnd(FilePath)) {
    return EFI_NOT_FOUND;
  }
  // A start left behind by an earlier BootLoadFile does not count as busy. Without the second
  // condition the call that follows a size query would be refused.
  if (Boot->Mode.Started && Boot->StartedByOther) {
    Boot->Counts.BusyAnswers++;
    return EFI_ALREADY_STARTED;
  }
  // Stays set after the call, whether or not the file was copied. PxeStart then answers
  // EFI_ALREADY_STARTED until PxeStop is called.
  Boot->Mode.Started = TRUE;
  // For a 1000-byte file, a first call with a null buffer gets EFI_BUFFER_TOO_SMALL and a size of
  // 1000; a second call with 1000 bytes or more gets the file, and the size is set to 1000 again.
  if (Buffer == nullptr || *BufferSize < Boot->BootFileSize) {
    *BufferSize = Boot->BootFileSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(Buffer, Boot->BootFile, Boot->BootFileSize);
  *BufferSize = Boot->BootFileSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PxeStart(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN UseIpv6) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NETWORK_BOOT *Boot = FromPxe(This);
  // Refuses a second start whoever made the first, BootLoadFile included, so StartedByOther is not
  // changed while the base code is running.
  if (Boot->Mode.Started) {
    return EFI_ALREADY_STARTED;
  }
  Boot->Mode.Started = TRUE;
  Boot->Mode.UsingIpv6 = UseIpv6;
  Boot->StartedByOther = TRUE;
  return EFI_SUCCESS;
}

// Ends a start from either side. Both flags are cleared together, so the next BootLoadFile is
// served again; a stop without a start is not counted.
EFI_STATUS EFIAPI PxeStop(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  NETWORK_BOOT *Boot = FromPxe(This);
  if (!Boot->Mode.Started) {
    return EFI_NOT_STARTED;
  }
  Boot->Mode.Started = FALSE;
  Boot->StartedByOther = FALSE;
  Boot->Counts.Stops++;
  return EFI_SUCCESS;
}

// Every other member: the double does no DHCP, discovery, MTFTP or UDP of its own.
EFI_STATUS EFIAPI PxeDhcp(EFI_PXE_BASE_CODE_PROTOCOL *, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeDiscover(EFI_PXE_BASE_CODE_PROTOCOL *, UINT16, UINT16 *, BOOLEAN,
                              EFI_PXE_BASE_CODE_DISCOVER_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeMtftp(EFI_PXE_BASE_CODE_PROTOCOL *, EFI_PXE_BASE_CODE_TFTP_OPCODE, VOID *,
                           BOOLEAN, UINT64 *, UINTN *, EFI_IP_ADDRESS *, UINT8 *,
                           EFI_PXE_BASE_CODE_MTFTP_INFO *, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeUdpWrite(EFI_PXE_BASE_CODE_PROTOCOL *, UINT16, EFI_IP_ADDRESS *,
                              EFI_PXE_BASE_CODE_UDP_PORT *, EFI_IP_ADDRESS *, EFI_IP_ADDRESS *,
                              EFI_PXE_BASE_CODE_UDP_PORT *, UINTN *, VOID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeUdpRead(EFI_PXE_BASE_CODE_PROTOCOL *, UINT16, EFI_IP_ADDRESS *,
                             EFI_PXE_BASE_CODE_UDP_PORT *, EFI_IP_ADDRESS *,
                             EFI_PXE_BASE_CODE_UDP_PORT *, UINTN *, VOID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeSetIpFilter(EFI_PXE_BASE_CODE_PROTOCOL *, EFI_PXE_BASE_CODE_IP_FILTER *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeArp(EFI_PXE_BASE_CODE_PROTOCOL *, EFI_IP_ADDRESS *, EFI_MAC_ADDRESS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeSetParameters(EFI_PXE_BASE_CODE_PROTOCOL *, BOOLEAN *, BOOLEAN *, UINT8 *,
                                   UINT8 *, BOOLEAN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeSetStationIp(EFI_PXE_BASE_CODE_PROTOCOL *, EFI_IP_ADDRESS *,
                                  EFI_IP_ADDRESS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeSetPackets(EFI_PXE_BASE_CODE_PROTOCOL *, BOOLEAN *, BOOLEAN *, BOOLEAN *,
                                BOOLEAN *, BOOLEAN *, BOOLEAN *, EFI_PXE_BASE_CODE_PACKET *,
                                EFI_PXE_BASE_CODE_PACKET *, EFI_PXE_BASE_CODE_PACKET *,
                                EFI_PXE_BASE_CODE_PACKET *, EFI_PXE_BASE_CODE_PACKET *,
                                EFI_PXE_BASE_CODE_PACKET *) {
  return EFI_UNSUPPORTED;
}

NETWORK_BOOT *FindBoot(EFI_HANDLE Handle) {
  EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
  // A handle may carry another driver's load file protocol. The function pointer is compared
  // before FromLoadFile, because CR on a foreign interface would compute the address of a record
  // that does not exist.
  if (Handle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Handle, &kEfiLoadFileProtocolGuid, (VOID **)&LoadFile)) ||
      LoadFile->LoadFile != BootLoadFile) {
    return nullptr;
  }
  return FromLoadFile(LoadFile);
}

}  // namespace

EFI_STATUS NetworkBootInstall(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const VOID *BootFile,
                              UINTN Size, EFI_HANDLE *Handle) {
  if (DevicePath == nullptr || (BootFile == nullptr && Size != 0) || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Starts as the out-of-resources answer, so the failed boot file allocation below can jump
  // without setting it. It is declared here, with the other locals, because C++ forbids a goto
  // past an initialised variable.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  // A null handle asks the firmware to create a new one.
  EFI_HANDLE NewHandle = nullptr;
  NETWORK_BOOT *Boot = (NETWORK_BOOT *)AllocateZeroPool(sizeof(NETWORK_BOOT));
  if (Boot == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Boot->Signature = kNetworkBootSignature;
  Boot->DevicePath = DuplicateDevicePath(DevicePath);
  if (Boot->DevicePath == nullptr) {
    // The copy fails both for a malformed path and for lack of memory; checking the caller's path
    // afterwards tells the two apart.
    Status = IsDevicePathValid(DevicePath, 0) ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
    goto OnFreeBoot;
  }
  Boot->BootFile = (UINT8 *)AllocateCopyPool(Size == 0 ? 1 : Size, BootFile);
  if (Boot->BootFile == nullptr) {
    goto OnFreeDevicePath;
  }
  Boot->BootFileSize = Size;
  Boot->LoadFile.LoadFile = BootLoadFile;
  // The values are matched by position, so their order must follow the members of the protocol
  // structure. The last one points at the mode inside this same record, which lets PxeStart and
  // PxeStop change what callers read through the protocol.
  Boot->Pxe = {EFI_PXE_BASE_CODE_PROTOCOL_REVISION,
               PxeStart,
               PxeStop,
               PxeDhcp,
               PxeDiscover,
               PxeMtftp,
               PxeUdpWrite,
               PxeUdpRead,
               PxeSetIpFilter,
               PxeArp,
               PxeSetParameters,
               PxeSetStationIp,
               PxeSetPackets,
               &Boot->Mode};
  // The three interfaces go on together or not at all, so a failure leaves no handle behind and
  // the pool copies can be freed. The null ends the argument list.
  Status = gBS->InstallMultipleProtocolInterfaces(
      &NewHandle, &kEfiDevicePathProtocolGuid, Boot->DevicePath, &kEfiLoadFileProtocolGuid,
      &Boot->LoadFile, &kEfiPxeBaseCodeProtocolGuid, &Boot->Pxe, nullptr);
  if (EFI_ERROR(Status)) {
    goto OnFreeBootFile;
  }
  *Handle = NewHandle;
  return EFI_SUCCESS;

// The labels fall through and release in the reverse order of allocation; each jump enters at the
// last thing that was obtained.
OnFreeBootFile:
  FreePool(Boot->BootFile);
OnFreeDevicePath:
  FreePool(Boot->DevicePath);
OnFreeBoot:
  FreePool(Boot);
  return Status;
}

EFI_STATUS NetworkBootUninstall(EFI_HANDLE Handle) {
  NETWORK_BOOT *Boot = FindBoot(Handle);
  if (Boot == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The interface pointers must be the ones that were installed, hence the record's own copy of
  // the device path.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Handle, &kEfiDevicePathProtocolGuid, Boot->DevicePath, &kEfiLoadFileProtocolGuid,
      &Boot->LoadFile, &kEfiPxeBaseCodeProtocolGuid, &Boot->Pxe, nullptr);
  // On failure the protocols remain on the handle and still point into the record, so nothing may
  // be freed.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FreePool(Boot->BootFile);
  FreePool(Boot->DevicePath);
  FreePool(Boot);
  return EFI_SUCCESS;
}

// The pointer leads into the record and is good only until NetworkBootUninstall frees it.
const NETWORK_BOOT_COUNTS *NetworkBootCounts(EFI_HANDLE Handle) {
  NETWORK_BOOT *Boot = FindBoot(Handle);
  return Boot == nullptr ? nullptr : &Boot->Counts;
}
