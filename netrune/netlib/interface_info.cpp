// Interface discovery (interface_info.h). The device path and the mode data come from other
// drivers, so node lengths and the address size are checked before they are used. Relies on
// gBS, the SNP and MNP records, the pool and the formatted print.
#include "netrune/netlib/interface_info.h"

#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/print/print.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/managed_network.h"

EFI_HANDLE NetFindSnpHandle(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  EFI_HANDLE SnpHandle = nullptr;

  if (!EFI_ERROR(
          gBS->HandleProtocol(ServiceHandle, &kEfiSimpleNetworkProtocolGuid, (VOID **)&Found))) {
    SnpHandle = ServiceHandle;
  } else {
    Found = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(ServiceHandle, &kEfiDevicePathProtocolGuid,
                                       (VOID **)&DevicePath)) &&
        DevicePath != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
      EFI_HANDLE Candidate = nullptr;
      if (!EFI_ERROR(
              gBS->LocateDevicePath(&kEfiSimpleNetworkProtocolGuid, &Remaining, &Candidate)) &&
          !EFI_ERROR(
              gBS->HandleProtocol(Candidate, &kEfiSimpleNetworkProtocolGuid, (VOID **)&Found))) {
        SnpHandle = Candidate;
      } else {
        Found = nullptr;
      }
    }
  }
  if (Snp != nullptr) {
    *Snp = Found;
  }
  return SnpHandle;
}

UINT16 NetVlanIdOf(EFI_HANDLE ServiceHandle) {
  EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ServiceHandle, &kEfiDevicePathProtocolGuid, (VOID **)&Node)) ||
      Node == nullptr) {
    return 0;
  }

  for (;;) {
    UINT16 Length = (UINT16)(Node->Length[0] | (Node->Length[1] << 8));
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return 0;
    }
    // A node shorter than its header would never advance the walk: treat it as the end.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_VLAN_DP &&
        Length >= sizeof(VLAN_DEVICE_PATH)) {
      // Nodes are byte-packed: the identifier may be unaligned.
      UINT16 VlanId;
      CopyMem(&VlanId, (UINT8 *)Node + OFFSET_OF(VLAN_DEVICE_PATH, VlanId), sizeof(VlanId));
      return VlanId;
    }
    Node = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)Node + Length);
  }
}

// The Simple Network mode data through a temporary managed-network child of ServiceHandle.
static EFI_STATUS NetModeThroughMnp(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_MODE *Mode) {
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(
      ServiceHandle, &kEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Child = nullptr;
  Status = Service->CreateChild(Service, &Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = gBS->HandleProtocol(Child, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp);
  if (!EFI_ERROR(Status)) {
    // An unconfigured child reports EFI_NOT_STARTED but still fills the mode data.
    Status = Mnp->GetModeData(Mnp, nullptr, Mode);
    if (Status == EFI_NOT_STARTED) {
      Status = EFI_SUCCESS;
    }
  }
  Service->DestroyChild(Service, Child);
  return Status;
}

EFI_STATUS NetMacAddressOf(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *MacAddress,
                           UINTN *AddressSize) {
  ASSERT(MacAddress != nullptr && AddressSize != nullptr);

  EFI_SIMPLE_NETWORK_MODE Mode;
  ZeroMem(&Mode, sizeof(Mode));
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (NetFindSnpHandle(ServiceHandle, &Snp) != nullptr && Snp != nullptr && Snp->Mode != nullptr) {
    CopyMem(&Mode, Snp->Mode, sizeof(Mode));
  } else {
    EFI_STATUS Status = NetModeThroughMnp(ServiceHandle, &Mode);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  // A size beyond the record would read past CurrentAddress.
  if (Mode.HwAddressSize > sizeof(EFI_MAC_ADDRESS)) {
    return EFI_DEVICE_ERROR;
  }
  ZeroMem(MacAddress, sizeof(*MacAddress));
  CopyMem(MacAddress, &Mode.CurrentAddress, Mode.HwAddressSize);
  *AddressSize = Mode.HwAddressSize;
  return EFI_SUCCESS;
}

EFI_STATUS NetMacText(EFI_HANDLE ServiceHandle, EFI_HANDLE Image, CHAR16 **MacString) {
  ASSERT(MacString != nullptr);

  *MacString = nullptr;
  EFI_MAC_ADDRESS Mac;
  UINTN Size = 0;
  EFI_STATUS Status = NetMacAddressOf(ServiceHandle, &Mac, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT16 VlanId = NetVlanIdOf(ServiceHandle);

  // Two digits per byte, "\" and four digits for a VLAN, and the terminator.
  UINTN Characters = Size * 2 + (VlanId != 0 ? 5 : 0) + 1;
  CHAR16 *Text = (CHAR16 *)AllocateZeroPool(Characters * sizeof(CHAR16));
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Cursor = Text;
  for (UINTN I = 0; I < Size; I++) {
    Cursor += WideSPrint(Cursor, (Characters - (Cursor - Text)) * sizeof(CHAR16), u"%02X",
                         (UINT32)Mac.Addr[I]);
  }
  if (VlanId != 0) {
    WideSPrint(Cursor, (Characters - (Cursor - Text)) * sizeof(CHAR16), u"\\%04X", (UINT32)VlanId);
  }
  *MacString = Text;
  return EFI_SUCCESS;
}

EFI_HANDLE NetControllerOf(EFI_HANDLE Controller, const EFI_GUID *Protocol) {
  ASSERT(Protocol != nullptr);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, Protocol, &Entries, &Count))) {
    return nullptr;
  }
  EFI_HANDLE Found = nullptr;
  for (UINTN I = 0; I < Count; I++) {
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      Found = Entries[I].ControllerHandle;
      break;
    }
  }
  FreePool(Entries);
  return Found;
}
