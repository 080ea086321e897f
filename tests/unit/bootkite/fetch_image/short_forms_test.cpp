// Short-form paths and the resolution around them: USB class nodes with their wildcards and
// USB WWID nodes matched against USB device handles (same kind only, whole serial numbers), a
// hard-drive node matched by signature on a GPT disk that only appears once every controller is
// connected (the disk image built by sfdisk), the dispatcher run when connecting makes no
// progress, and a device whose own path holds the short form it stands for.
#include <gtest/gtest.h>

#include <cstdio>

#include "bootkite/fetch_image.h"
#include "bootkite/load_refusals.h"
#include "bootkite/resolve_device_path.h"
#include "bootkite/short_path.h"
#include "load_platform.h"
#include "platform/core/platform_tables.h"
#include "tests/support/leak_check.h"
#include "tests/support/sfdisk_image.h"

namespace {

const char16_t kController[] = u"VenHw(3B6E9A52-0C1D-4E8F-A7B6-52D4C3B2A101)";

class ShortFormsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Platform.reset();
    EXPECT_EQ(Model.LeakReport(), "");
  }
  // The image Text names, loaded anywhere (empty when the load fails with Status).
  Bytes Load(const std::u16string &Text, EFI_STATUS *Status) {
    EFI_DEVICE_PATH_PROTOCOL *Path = Platform->Path(Text);
    EXPECT_NE(Path, nullptr) << "the test's own text";
    Bytes Given = dp_bytes::PathImage(Path);
    EFI_PHYSICAL_ADDRESS Address = 0;
    UINTN Size = 0;
    *Status = FetchImage(Path, AllocateAnyPages, &Address, &Size);
    EXPECT_EQ(dp_bytes::PathImage(Path), Given) << "the caller's path stays as it was";
    if (EFI_ERROR(*Status)) {
      return {};
    }
    Bytes Image = RamBytes(Address, Size);
    gBS->FreePages(Address, EFI_SIZE_TO_PAGES(Size));
    return Image;
  }

  FirmwareModel Model;
  std::unique_ptr<LoadPlatform> Platform = std::make_unique<LoadPlatform>(Model);
};

TEST_F(ShortFormsTest, UsbClassWildcardsAndWwidsFindTheirDevice) {
  Bytes OnStorage = RandomBytes(4096, 11);
  Bytes OnSerial = RandomBytes(2000, 12);
  std::u16string Controller(kController);
  EFI_HANDLE Storage = Platform->AddUsbDevice(Controller + u"/UsbClass(0x1234,0x5678,0x8,0x6,0x50)",
                                              {0x1234, 0x5678, 8, 6, 0x50, 0, nullptr});
  EFI_HANDLE Serial =
      Platform->AddUsbDevice(Controller + u"/USB(0x2,0x0)/UsbWwid(0x781,0x5567,0x0,\"4C53\")",
                             {0x0781, 0x5567, 8, 6, 0x50, 0, u"4C53"});
  ASSERT_NE(Storage, nullptr);
  ASSERT_NE(Serial, nullptr);
  ASSERT_NE(Platform->AddVolume(u"", {{"Image", OnStorage}}, &Storage), nullptr);
  ASSERT_NE(Platform->AddVolume(u"", {{"Image", OnSerial}}, &Serial), nullptr);

  struct Case {
    std::u16string Short;
    const Bytes *Expected;  // none: nothing matches
  } Cases[] = {
      {u"UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)/\\Image", &OnStorage},
      {u"UsbClass(0x1234,0xFFFF,0x8,0xFF,0xFF)/\\Image", &OnStorage},
      {u"UsbMassStorage(0xFFFF,0x5678,0x6,0x50)/\\Image", &OnStorage},
      {u"UsbClass(0x1234,0x5678,0x3,0xFF,0xFF)/\\Image", nullptr},
      {u"UsbClass(0x1235,0xFFFF,0xFF,0xFF,0xFF)/\\Image", nullptr},
      {u"UsbWwid(0x781,0x5567,0x0,\"4C53\")/\\Image", &OnSerial},
      {u"UsbWwid(0x781,0x5567,0x7,\"4C53\")/\\Image", &OnSerial},
      {u"UsbWwid(0x781,0x5567,0x0,\"4C5\")/\\Image", nullptr},
      {u"UsbWwid(0x781,0x5567,0x0,\"4C53X\")/\\Image", nullptr},
      {u"UsbWwid(0x782,0x5567,0x0,\"4C53\")/\\Image", nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Short.begin(), C.Short.end()));
    UINT64 Dispatches = Model.Tables().DispatchCalls();
    EFI_STATUS Status = EFI_SUCCESS;
    Bytes Image = Load(C.Short, &Status);
    if (C.Expected != nullptr) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Image, *C.Expected);
    } else {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      EXPECT_GT(Model.Tables().DispatchCalls(), Dispatches)
          << "every controller was connected before giving up";
    }
  }
}

TEST_F(ShortFormsTest, ExpansionTellsTheHandleAndTheFullPath) {
  std::u16string Controller(kController);
  EFI_HANDLE Storage = Platform->AddUsbDevice(Controller + u"/UsbClass(0x1234,0x5678,0x8,0x6,0x50)",
                                              {0x1234, 0x5678, 8, 6, 0x50, 0, nullptr});
  ASSERT_NE(Storage, nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Short =
      Platform->Path(u"Pci(0x1,0x0)/UsbClass(0xFFFF,0x5678,0xFF,0xFF,0xFF)/\\A/\\B");
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Expanded = nullptr;
  ASSERT_EQ(ExpandShortPath(Short, &Handle, &Expanded), EFI_SUCCESS);
  EXPECT_EQ(Handle, Storage);
  // The device's path, then every node after the short-form node (what came before it goes).
  EXPECT_EQ(dp_bytes::PathImage(Expanded),
            dp_bytes::PathImage(
                Platform->Path(Controller + u"/UsbClass(0x1234,0x5678,0x8,0x6,0x50)/\\A/\\B")));
  FreePool(Expanded);
  EXPECT_EQ(ExpandShortPath(Platform->Path(u"Pci(0x1,0x0)/\\A"), &Handle, &Expanded), EFI_NOT_FOUND)
      << "no short-form node";
}

// The expanded path starts with the device's own path, whose short-form node is again the first
// one an expansion looks at: a further short-form node behind it that nothing resolves would
// have the resolution expand the same path for ever.
TEST_F(ShortFormsTest, ExpansionThatNeverEndsIsGivenUp) {
  std::u16string Own = std::u16string(kController) + u"/UsbClass(0x1234,0x5678,0x8,0x6,0x50)";
  ASSERT_NE(Platform->AddUsbDevice(Own, {0x1234, 0x5678, 8, 6, 0x50, 0, nullptr}), nullptr);
  UINT64 TooDeep = ImageLoadRefusals()->ExpansionTooDeep;
  EFI_STATUS Status = EFI_SUCCESS;
  Load(u"UsbClass(0x1234,0xFFFF,0xFF,0xFF,0xFF)/UsbWwid(0x1,0x2,0x0,\"9\")/\\Image", &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(ImageLoadRefusals()->ExpansionTooDeep, TooDeep + 1);
}

// A GPT disk made by sfdisk with two partitions of known signatures.
class PartitionShortFormTest : public ShortFormsTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SFDISK();
    std::string Error;
    Disk = MakeGptImage(Platform->Scratch(), "disk.img", 8 * 1024 * 1024,
                        {{2048, 2048, kEspPartitionType, "7D1C0B2A-3948-4756-A5B4-C3D2E1F00001"},
                         {4096, 4096, kLinuxPartitionType, "7D1C0B2A-3948-4756-A5B4-C3D2E1F00002"}},
                        &Error);
    ASSERT_FALSE(Disk.empty()) << Error;
  }
  // The disk added, and its second partition to be mounted with a kernel file on it.
  Bytes AddDiskWithKernel(size_t KernelSize, unsigned Seed, std::string *Root) {
    Bytes Kernel = RandomBytes(KernelSize, Seed);
    EXPECT_NE(Platform->AddDisk(Disk, kController), nullptr);
    *Root = Platform->Scratch().Sub("root");
    Platform->Scratch().Write("root/Image", Kernel);
    return Kernel;
  }

  const EFI_GUID kSecond = {
      0x7D1C0B2A, 0x3948, 0x4756, {0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0, 0x00, 0x02}};
  std::string Disk;
};

TEST_F(PartitionShortFormTest, PartitionFoundBySignatureAfterEveryControllerIsConnected) {
  std::string Root;
  Bytes Kernel = AddDiskWithKernel(12345, 13, &Root);
  Platform->Mounts().Mount(kSecond, Root);

  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(Load(u"HD(2,GPT,7D1C0B2A-3948-4756-A5B4-C3D2E1F00002)/\\Image", &Status), Kernel);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Platform->Mounts().MountCount(), 1u);
  // The same signature under another partition number, or another signature, is no match.
  Load(u"HD(1,GPT,7D1C0B2A-3948-4756-A5B4-C3D2E1F00002)/\\Image", &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  Load(u"HD(2,GPT,7D1C0B2A-3948-4756-A5B4-C3D2E1F00003)/\\Image", &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  // The full path of the partition, as the driver made it.
  EXPECT_EQ(Load(std::u16string(kController) +
                     u"/HD(2,GPT,7D1C0B2A-3948-4756-A5B4-C3D2E1F00002,0x1000,0x1000)/\\Image",
                 &Status),
            Kernel);
}

// Connecting the partition finds no file-system driver; the one the dispatcher brings is
// connected on the retry.
TEST_F(PartitionShortFormTest, DriverTheDispatcherBringsIsConnectedOnTheRetry) {
  std::string Root;
  Bytes Kernel = AddDiskWithKernel(3000, 14, &Root);
  LoadPlatform *P = Platform.get();
  int Rounds = 0;
  Model.Tables().SetDispatchHook([&]() -> EFI_STATUS {
    if (Rounds++ > 0) {
      return EFI_NOT_FOUND;
    }
    P->Mounts().Mount(kSecond, Root);
    return EFI_SUCCESS;
  });
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(Load(std::u16string(kController) +
                     u"/HD(2,GPT,7D1C0B2A-3948-4756-A5B4-C3D2E1F00002,0x1000,0x1000)/\\Image",
                 &Status),
            Kernel);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Rounds, 2) << "once to bring the driver, once more that found nothing";
  Model.Tables().SetDispatchHook(nullptr);
}

}  // namespace
