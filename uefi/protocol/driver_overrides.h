// The three protocols through which a platform, a driver family or a bus puts chosen drivers
// ahead of the version order when ConnectController picks drivers for a controller. Relies on
// uefi/system_table.h and the device path header.
#pragma once

#include "uefi/protocol/device_path.h"
#include "uefi/system_table.h"

#define EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID \
  EFI_GUID_INIT(0x6b30c738, 0xa391, 0x11d4, 0x9a, 0x3b, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
inline constexpr EFI_GUID kEfiPlatformDriverOverrideProtocolGuid =
    EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL_GUID;
#define EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID \
  EFI_GUID_INIT(0x3bc1b285, 0x8a15, 0x4a82, 0xaa, 0xbf, 0x4d, 0x7d, 0x13, 0xfb, 0x32, 0x65)
inline constexpr EFI_GUID kEfiBusSpecificDriverOverrideProtocolGuid =
    EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID;
#define EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID \
  EFI_GUID_INIT(0xb1ee129e, 0xda36, 0x4181, 0x91, 0xf8, 0x04, 0xa4, 0x92, 0x37, 0x66, 0xa7)
inline constexpr EFI_GUID kEfiDriverFamilyOverrideProtocolGuid =
    EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL_GUID;

struct EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL;

// *DriverImageHandle null asks for the first driver for the controller, the one returned last
// for the next; EFI_NOT_FOUND ends the list.
typedef EFI_STATUS(EFIAPI *EFI_PLATFORM_DRIVER_OVERRIDE_GET_DRIVER)(
    EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL *This, EFI_HANDLE ControllerHandle,
    EFI_HANDLE *DriverImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_PLATFORM_DRIVER_OVERRIDE_GET_DRIVER_PATH)(
    EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL *This, EFI_HANDLE ControllerHandle,
    EFI_DEVICE_PATH_PROTOCOL **DriverImagePath);
typedef EFI_STATUS(EFIAPI *EFI_PLATFORM_DRIVER_OVERRIDE_DRIVER_LOADED)(
    EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL *This, EFI_HANDLE ControllerHandle,
    EFI_DEVICE_PATH_PROTOCOL *DriverImagePath, EFI_HANDLE DriverImageHandle);

struct EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL {
  EFI_PLATFORM_DRIVER_OVERRIDE_GET_DRIVER GetDriver;
  EFI_PLATFORM_DRIVER_OVERRIDE_GET_DRIVER_PATH GetDriverPath;
  EFI_PLATFORM_DRIVER_OVERRIDE_DRIVER_LOADED DriverLoaded;
};

struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL;

// Lives on the controller; the same walk as the platform's GetDriver, without the controller.
typedef EFI_STATUS(EFIAPI *EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_GET_DRIVER)(
    EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *This, EFI_HANDLE *DriverImageHandle);

struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL {
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_GET_DRIVER GetDriver;
};

struct EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL;

// Lives on a driver's binding handle; higher versions are tried first.
typedef UINT32(EFIAPI *EFI_DRIVER_FAMILY_OVERRIDE_GET_VERSION)(
    EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL *This);

struct EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL {
  EFI_DRIVER_FAMILY_OVERRIDE_GET_VERSION GetVersion;
};
