// EFI_HII_DATABASE_PROTOCOL: registers, updates, lists, exports and removes HII package lists,
// with package notifications and keyboard layouts. Relies on hii.h.
#pragma once

#include "uefi/protocol/hii.h"

// The macro supplies an initializer, while the constant below it gives code a single typed object
// to compare or pass by address.
#define EFI_HII_DATABASE_PROTOCOL_GUID \
  EFI_GUID_INIT(0xef9fc172, 0xa1b2, 0x4693, 0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42)
inline constexpr EFI_GUID kEfiHiiDatabaseProtocolGuid = EFI_HII_DATABASE_PROTOCOL_GUID;

typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
// These four values occupy separate bits (1, 2, 4, 8), so a mask such as NotifyType & 0x00000002
// picks out one kind of event.
#define EFI_HII_DATABASE_NOTIFY_NEW_PACK 0x00000001
#define EFI_HII_DATABASE_NOTIFY_REMOVE_PACK 0x00000002
#define EFI_HII_DATABASE_NOTIFY_EXPORT_PACK 0x00000004
#define EFI_HII_DATABASE_NOTIFY_ADD_PACK 0x00000008

#pragma pack(push, 1)
// Followed by DescriptorCount key descriptors and the description strings. Packed as the
// format is: its GUID sits at offset 2, which a strict-alignment build must read bytewise.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunaligned-access"
struct EFI_HII_KEYBOARD_LAYOUT {
  // Packing puts Guid at 2, the string offset at 18 and DescriptorCount at 22, so the first key
  // descriptor starts at byte 23.
  UINT16 LayoutLength;
  EFI_GUID Guid;
  // Counted in bytes from the start of this record, not from the end of the descriptors.
  UINT32 LayoutDescriptorStringOffset;
  UINT8 DescriptorCount;
};
#pragma clang diagnostic pop
#pragma pack(pop)

struct EFI_HII_DATABASE_PROTOCOL;

// PackageGuid carries a GUID only when PackageType is the GUID package type; for other types it is
// null, so a callback must check before reading it.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, const EFI_GUID *PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER *Package,
                                                    EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

// The database copies the list; the caller keeps its buffer.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(
    const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
    EFI_HANDLE DriverHandle OPTIONAL, EFI_HII_HANDLE *Handle);
// Removal ends the life of Handle, so copies of it kept elsewhere must be dropped.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                         EFI_HII_HANDLE Handle);
// Replacement works by package type: types present in PackageList displace the old packages of
// that type, while types absent from it stay registered. Handle remains valid.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(
    const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
    const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// *HandleBufferLength in bytes; EFI_BUFFER_TOO_SMALL with the size needed.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                        UINT8 PackageType,
                                                        const EFI_GUID *PackageGuid,
                                                        UINTN *HandleBufferLength,
                                                        EFI_HII_HANDLE *Handle);
// A null Handle exports all package lists back to back. BufferSize is in bytes and is used both
// ways: room on entry, size used or needed on return.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                          EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                                          EFI_HII_PACKAGE_LIST_HEADER *Buffer);
// Keep the returned NotifyHandle, since it is what UnregisterPackageNotify takes to end the
// registration.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REGISTER_NOTIFY)(
    const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType, const EFI_GUID *PackageGuid,
    EFI_HII_DATABASE_NOTIFY PackageNotifyFn, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
    EFI_HANDLE *NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UNREGISTER_NOTIFY)(
    const EFI_HII_DATABASE_PROTOCOL *This, EFI_HANDLE NotificationHandle);
// The length is in bytes and only 16 bits wide, unlike the UINTN sizes above. With 16-byte GUIDs
// it can describe at most 4095 entries (65520 bytes).
typedef EFI_STATUS(EFIAPI *EFI_HII_FIND_KEYBOARD_LAYOUTS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                          UINT16 *KeyGuidBufferLength,
                                                          EFI_GUID *KeyGuidBuffer);
// A null KeyGuid asks for the current layout. The length is again a UINT16 byte count, so do not
// pass the address of a UINTN.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                        const EFI_GUID *KeyGuid,
                                                        UINT16 *KeyboardLayoutLength,
                                                        EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
// Selects a layout that is already in the database as the current one; the layout data itself
// arrives in a keyboard layout package.
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                        const EFI_GUID *KeyGuid);
// Maps back from a package list to the DriverHandle given to NewPackageList.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                             EFI_HII_HANDLE PackageListHandle,
                                                             EFI_HANDLE *DriverHandle);

// Callers reach these functions by their position in the table, so the member order is a binary
// contract with the firmware.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
// Eleven 8-byte pointers make 88 bytes. This catches an added or dropped member and a build with
// other pointer sizes, but not two members that have swapped places.
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 11 * 8, "EFI_HII_DATABASE_PROTOCOL");
