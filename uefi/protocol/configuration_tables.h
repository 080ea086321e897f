// GUIDs of the EFI configuration tables the platform publishes and the modules look up (the
// flattened device tree, the HOB list, the DXE services). The tables' own layouts are in the
// headers named beside each GUID.
#pragma once

#include "uefi/base.h"

// The flattened device tree blob the firmware hands to the operating system; the table points
// at the blob's header (big-endian total size at byte offset 4).
#define EFI_DTB_TABLE_GUID \
  EFI_GUID_INIT(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0)
inline constexpr EFI_GUID kEfiDtbTableGuid = EFI_DTB_TABLE_GUID;

#define DEVICE_TREE_GUID EFI_DTB_TABLE_GUID

// EFI_HOB_LIST_GUID: uefi/pi/hob.h. DXE_SERVICES_TABLE_GUID: uefi/pi/dxe_services.h.
