// The USB device handle (usb_device.h): one record per handle holding the descriptors, reached
// from the protocol by its signature. Relies on gBS, pool.h, strings.h and common/lib
// device_path.h.
#include "platform/drivers/usb_device/usb_device.h"

#include "common/lib/containing_record.h"
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/strings.h"

namespace {

// Publishes a USB device that exists only as stored descriptors. UsbDeviceInstall fills one pool
// record and puts two interfaces on the handle: the record's private device-path copy and the
// protocol table embedded in the record. Calls through that table come back with a pointer to the
// table, from which DeviceOf recovers the record. UsbDeviceUninstall goes from handle to record
// through FindDevice and frees the record only once both interfaces are off the handle. The record
// does not change after installation, so the query functions only read it.
constexpr UINT32 kUsbDeviceSignature = SIGNATURE_32('U', 'S', 'B', 'D');
constexpr UINT16 kEnglish = 0x0409;
// Used both as the index stored in the device descriptor and as the one StringId that
// UsbStringDescriptor answers, so the two cannot drift apart.
constexpr UINT8 kSerialString = 1;

// UsbIo is held by value, not by pointer: its address is what gets installed, and DeviceOf relies
// on its fixed offset within the record. The record must therefore stay at one address while it is
// installed.
struct USB_DEVICE {
  UINT32 Signature;
  EFI_USB_IO_PROTOCOL UsbIo;
  EFI_USB_DEVICE_DESCRIPTOR Device;
  EFI_USB_INTERFACE_DESCRIPTOR Interface;
  // UsbLanguages hands out a pointer to this array, so it has to live as long as the record.
  UINT16 Languages[1];
  CHAR16 *Serial;                        // pool copy, or none
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // pool copy
};

USB_DEVICE *DeviceOf(EFI_USB_IO_PROTOCOL *This) {
  return CR(This, USB_DEVICE, UsbIo, kUsbDeviceSignature);
}

// The transfer entries, from here to UsbAsyncIsochronous, ignore their arguments and leave output
// parameters such as the transfer status untouched.
EFI_STATUS EFIAPI UsbControl(EFI_USB_IO_PROTOCOL *, EFI_USB_DEVICE_REQUEST *,
                             EFI_USB_DATA_DIRECTION, UINT32, VOID *, UINTN, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbBulk(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbAsyncInterrupt(EFI_USB_IO_PROTOCOL *, UINT8, BOOLEAN, UINTN, UINTN,
                                    EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbSyncInterrupt(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbIsochronous(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbAsyncIsochronous(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN,
                                      EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UsbDeviceDescriptor(EFI_USB_IO_PROTOCOL *This,
                                      EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  if (This == nullptr || Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(Descriptor, &DeviceOf(This)->Device, sizeof(*Descriptor));
  return EFI_SUCCESS;
}

// Nothing is stored for the configuration; it is built on each call. TotalLength counts the
// configuration descriptor plus the single interface descriptor, 9 + 9 = 18 bytes, and would have
// to grow if endpoints were ever added.
EFI_STATUS EFIAPI UsbConfigDescriptor(EFI_USB_IO_PROTOCOL *This,
                                      EFI_USB_CONFIG_DESCRIPTOR *Descriptor) {
  if (This == nullptr || Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroMem(Descriptor, sizeof(*Descriptor));
  Descriptor->Length = sizeof(*Descriptor);
  Descriptor->DescriptorType = USB_DESC_TYPE_CONFIG;
  Descriptor->TotalLength =
      sizeof(EFI_USB_CONFIG_DESCRIPTOR) + sizeof(EFI_USB_INTERFACE_DESCRIPTOR);
  Descriptor->NumInterfaces = 1;
  Descriptor->ConfigurationValue = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UsbInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This,
                                         EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  if (This == nullptr || Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(Descriptor, &DeviceOf(This)->Interface, sizeof(*Descriptor));
  return EFI_SUCCESS;
}

// The arguments are checked first, so a null pointer gives EFI_INVALID_PARAMETER; every endpoint
// index then gives EFI_NOT_FOUND. This agrees with the interface descriptor, whose endpoint count
// stays zero from the zeroed allocation.
EFI_STATUS EFIAPI UsbEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8,
                                        EFI_USB_ENDPOINT_DESCRIPTOR *Descriptor) {
  if (This == nullptr || Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_NOT_FOUND;  // the interface has no endpoints
}

// Only the serial number in English can be had. The caller receives its own pool copy and must
// free it; the record's string is never handed out.
EFI_STATUS EFIAPI UsbStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangId, UINT8 StringId,
                                      CHAR16 **String) {
  if (This == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  USB_DEVICE *Device = DeviceOf(This);
  // A device described without a serial has a null Serial, so even string 1 is not found there.
  if (LangId != kEnglish || StringId != kSerialString || Device->Serial == nullptr) {
    return EFI_NOT_FOUND;
  }
  *String = (CHAR16 *)AllocateCopyPool(StrSize(Device->Serial), Device->Serial);
  return *String == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Unlike the string, the table is not copied: the caller gets a pointer into the record, must not
// free it and must not use it after UsbDeviceUninstall. TableSize is in bytes, so the one language
// gives 2.
EFI_STATUS EFIAPI UsbLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **LangIdTable, UINT16 *TableSize) {
  if (This == nullptr || LangIdTable == nullptr || TableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *LangIdTable = DeviceOf(This)->Languages;
  *TableSize = sizeof(DeviceOf(This)->Languages);
  return EFI_SUCCESS;
}

// There is no hardware state to reset, so a non-null This simply succeeds.
EFI_STATUS EFIAPI UsbPortReset(EFI_USB_IO_PROTOCOL *This) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Returns null for a null handle, a handle without USB I/O, or one whose USB I/O comes from
// another driver.
USB_DEVICE *FindDevice(EFI_HANDLE Handle) {
  EFI_USB_IO_PROTOCOL *UsbIo = nullptr;
  // The function pointer is compared before DeviceOf runs. A foreign protocol is not embedded in a
  // USB_DEVICE, so stepping back from it to a record would read unrelated memory.
  if (Handle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Handle, &kEfiUsbIoProtocolGuid, (VOID **)&UsbIo)) ||
      UsbIo->UsbGetDeviceDescriptor != UsbDeviceDescriptor) {
    return nullptr;
  }
  return DeviceOf(UsbIo);
}

}  // namespace

EFI_STATUS UsbDeviceInstall(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                            const USB_DEVICE_DESCRIPTION *Description, EFI_HANDLE *Handle) {
  if (DevicePath == nullptr || Description == nullptr || Handle == nullptr ||
      !IsDevicePathValid(DevicePath, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // Preset for the two allocation failures below, which jump to the cleanup without setting a
  // status of their own.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  // Zeroed memory matters: Serial stays null when no serial is given, and descriptor fields not
  // assigned below, such as the endpoint count and the other string indexes, read as zero.
  USB_DEVICE *Device = (USB_DEVICE *)AllocateZeroPool(sizeof(USB_DEVICE));
  if (Device == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Device->Signature = kUsbDeviceSignature;
  Device->DevicePath = DuplicateDevicePath(DevicePath);
  if (Device->DevicePath == nullptr) {
    goto OnFreeDevice;
  }
  // A null serial is allowed and skips the copy; only a failed copy is an error.
  if (Description->SerialNumber != nullptr) {
    Device->Serial =
        (CHAR16 *)AllocateCopyPool(StrSize(Description->SerialNumber), Description->SerialNumber);
    if (Device->Serial == nullptr) {
      goto OnFreeDevicePath;
    }
  }
  Device->Device.Length = sizeof(Device->Device);
  Device->Device.DescriptorType = USB_DESC_TYPE_DEVICE;
  Device->Device.BcdUSB = 0x0200;
  Device->Device.DeviceClass = Description->DeviceClass;
  Device->Device.DeviceSubClass = Description->DeviceSubClass;
  Device->Device.DeviceProtocol = Description->DeviceProtocol;
  Device->Device.MaxPacketSize0 = 64;
  Device->Device.IdVendor = Description->VendorId;
  Device->Device.IdProduct = Description->ProductId;
  // Index 0 means no string in a USB descriptor, so callers can tell from the descriptor that
  // there is no serial to ask for.
  Device->Device.StrSerialNumber = Description->SerialNumber != nullptr ? kSerialString : 0;
  Device->Device.NumConfigurations = 1;
  Device->Interface.Length = sizeof(Device->Interface);
  Device->Interface.DescriptorType = USB_DESC_TYPE_INTERFACE;
  Device->Interface.InterfaceNumber = Description->InterfaceNumber;
  // The description has one class triple, which serves for both the device and its interface.
  Device->Interface.InterfaceClass = Description->DeviceClass;
  Device->Interface.InterfaceSubClass = Description->DeviceSubClass;
  Device->Interface.InterfaceProtocol = Description->DeviceProtocol;
  Device->Languages[0] = kEnglish;
  Device->UsbIo = {UsbControl,
                   UsbBulk,
                   UsbAsyncInterrupt,
                   UsbSyncInterrupt,
                   UsbIsochronous,
                   UsbAsyncIsochronous,
                   UsbDeviceDescriptor,
                   UsbConfigDescriptor,
                   UsbInterfaceDescriptor,
                   UsbEndpointDescriptor,
                   UsbStringDescriptor,
                   UsbLanguages,
                   UsbPortReset};
  // Installing comes last because the protocols become visible to others at once; the record has
  // to be complete by then.
  Status = gBS->InstallMultipleProtocolInterfaces(Handle, &kEfiDevicePathProtocolGuid,
                                                  Device->DevicePath, &kEfiUsbIoProtocolGuid,
                                                  &Device->UsbIo, nullptr);
  if (EFI_ERROR(Status)) {
    goto OnFreeSerial;
  }
  return EFI_SUCCESS;

// The labels fall through and release in reverse order of allocation, so each jump enters at the
// last thing that was successfully acquired.
OnFreeSerial:
  FreePool(Device->Serial);
OnFreeDevicePath:
  FreePool(Device->DevicePath);
OnFreeDevice:
  FreePool(Device);
  return Status;
}

EFI_STATUS UsbDeviceUninstall(EFI_HANDLE Handle) {
  USB_DEVICE *Device = FindDevice(Handle);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Handle, &kEfiDevicePathProtocolGuid, Device->DevicePath, &kEfiUsbIoProtocolGuid,
      &Device->UsbIo, nullptr);
  // If the interfaces could not be removed, the record stays allocated, because the handle may
  // still lead callers to it.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FreePool(Device->Serial);
  FreePool(Device->DevicePath);
  FreePool(Device);
  return EFI_SUCCESS;
}
