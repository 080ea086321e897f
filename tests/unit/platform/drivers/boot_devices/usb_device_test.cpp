// The USB device handle: its descriptors and serial string as described, the languages, and the
// transfers it cannot do; its device path is the one given.
#include <gtest/gtest.h>

#include <string>

#include "common/lib/pool.h"
#include "platform/drivers/usb_device/usb_device.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/leak_check.h"
#include "tests/support/static_module.h"

namespace {

// Installs one device from a path and a description, reads both back through the protocols on the
// handle, then uninstalls it and checks for leaks. The path names interface 0 and the description
// interface 2, so the 2 in the interface descriptor shows that it is filled from the description
// and not from the path. The index of the serial string is taken from the device descriptor, which
// therefore has to be read first.
TEST(UsbDevice, DescribesTheDeviceItWasGiven) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "PlatformSupport");
  dp_bytes::Bytes Path = dp_bytes::Path(
      {dp_bytes::Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP,
                      dp_bytes::Cat({dp_bytes::U16(0), dp_bytes::U16(0x0781), dp_bytes::U16(0x5567),
                                     dp_bytes::Ucs2(u"4C53", false)}))});
  USB_DEVICE_DESCRIPTION Description = {0x0781, 0x5567, 8, 6, 0x50, 2, u"4C53"};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(UsbDeviceInstall(dp_bytes::AsPath(Path), &Description, &Handle), EFI_SUCCESS);
  EFI_USB_IO_PROTOCOL *Io = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handle, &kEfiUsbIoProtocolGuid, (VOID **)&Io), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *Installed = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handle, &kEfiDevicePathProtocolGuid, (VOID **)&Installed),
            EFI_SUCCESS);
  EXPECT_EQ(dp_bytes::PathImage(Installed), Path);

  EFI_USB_DEVICE_DESCRIPTOR Device;
  ASSERT_EQ(Io->UsbGetDeviceDescriptor(Io, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device.IdVendor, 0x0781);
  EXPECT_EQ(Device.IdProduct, 0x5567);
  EXPECT_EQ(Device.DeviceClass, 8);
  EXPECT_EQ(Device.StrSerialNumber, 1);
  EFI_USB_INTERFACE_DESCRIPTOR Interface;
  ASSERT_EQ(Io->UsbGetInterfaceDescriptor(Io, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface.InterfaceNumber, 2);
  EXPECT_EQ(Interface.InterfaceProtocol, 0x50);
  UINT16 *Languages = nullptr;
  UINT16 TableSize = 0;
  ASSERT_EQ(Io->UsbGetSupportedLanguages(Io, &Languages, &TableSize), EFI_SUCCESS);
  // The size is in bytes: 2 is one 16-bit language code, so Languages[0] is the only entry to
  // read.
  ASSERT_EQ(TableSize, 2u);
  CHAR16 *Serial = nullptr;
  ASSERT_EQ(Io->UsbGetStringDescriptor(Io, Languages[0], Device.StrSerialNumber, &Serial),
            EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Serial), u"4C53");
  // The caller owns the returned string and must free it, or the leak report at the end would not
  // be empty; the language table is not freed.
  FreePool(Serial);
  // Index 1 is the serial, so 2 is the first index past it.
  EXPECT_EQ(Io->UsbGetStringDescriptor(Io, Languages[0], 2, &Serial), EFI_NOT_FOUND);
  UINTN Length = 1;
  UINT32 Status = 0;
  EXPECT_EQ(Io->UsbBulkTransfer(Io, 1, &Device, &Length, 0, &Status), EFI_UNSUPPORTED);

  EXPECT_EQ(UsbDeviceUninstall(Handle), EFI_SUCCESS);
  EXPECT_EQ(Model.LeakReport(), "");
}

}  // namespace
