// A USB device handle: EFI_USB_IO_PROTOCOL answering the device, interface and string
// descriptors of a device a caller describes (transfers are EFI_UNSUPPORTED: there is no bus
// behind it), installed with the device path the caller gives, whose USB class or WWID node is
// what short-form paths are matched against. Relies on boot services.
#pragma once

#include "uefi/protocol/device_path.h"
#include "uefi/protocol/usb_io.h"

struct USB_DEVICE_DESCRIPTION {
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 InterfaceNumber;
  const CHAR16 *SerialNumber;  // string descriptor 1; may be NULL (no serial)
};

// Installs EFI_DEVICE_PATH_PROTOCOL (a copy of DevicePath) and EFI_USB_IO_PROTOCOL on *Handle
// (a new handle when it is none).
EFI_STATUS UsbDeviceInstall(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                            const USB_DEVICE_DESCRIPTION *Description, EFI_HANDLE *Handle);

// Uninstalls what UsbDeviceInstall put on Handle.
EFI_STATUS UsbDeviceUninstall(EFI_HANDLE Handle);
