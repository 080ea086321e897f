// Allocation failures through FetchImage, one sweep per source (and per short form): every
// failing allocation leaves nothing allocated and no run failure, and a clean run loads.
#include <gtest/gtest.h>

#include <functional>

#include "bootkite/fetch_image.h"
#include "load_platform.h"
#include "platform/core/alloc_sweep.h"
#include "tests/support/firmware_volume_builder.h"
#include "tests/support/sfdisk_image.h"

namespace {

const EFI_GUID kKernelFile = {
    0x1A2B3C4D, 0x5E6F, 0x4A0B, {0x9C, 0x8D, 0x7E, 0x6F, 0x50, 0x41, 0x32, 0x23}};

// Add puts the source on a fresh platform and returns the text of the path that leads to Image.
struct SweepCase {
  const char *Name;
  std::function<std::u16string(LoadPlatform &, const Bytes &)> Add;
};

// Hands one source to AllocationSweep as three steps that share Platform and Path: Setup builds
// them, Scenario loads through them, and Teardown drops the platform. Each Setup gets its own
// model, so nothing set up for one run serves another.
void RunSweep(const SweepCase &Case) {
  // Static because the memory-range case puts the address of these very bytes in its path; they
  // must stay where they are through all runs.
  static Bytes Image = RandomBytes(5000, 21);
  std::unique_ptr<LoadPlatform> Platform;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  AllocationSweep Sweep;
  Sweep.Setup = [&](FirmwareModel &M) {
    Platform = std::make_unique<LoadPlatform>(M);
    // Path points into storage the platform owns, so it is good only until Teardown resets
    // Platform.
    Path = Platform->Path(Case.Add(*Platform, Image));
  };
  Sweep.Scenario = [&](FirmwareModel &) {
    EFI_PHYSICAL_ADDRESS Address = 0x48000000;
    UINTN Size = 0;
    // A failed load has nothing to free here; pages the loader kept would be a leak for the sweep
    // to find.
    if (EFI_ERROR(FetchImage(Path, AllocateAddress, &Address, &Size))) {
      return false;
    }
    // Compared before the pages go back, since their contents may not be read afterwards. A load
    // with wrong bytes returns false just as a failed one does.
    bool Same = RamBytes(Address, Size) == Image;
    gBS->FreePages(Address, EFI_SIZE_TO_PAGES(Size));
    return Same;
  };
  // The platform refers to the run's model and uninstalls from it, so it has to go while that
  // model still exists.
  Sweep.Teardown = [&](FirmwareModel &) { Platform.reset(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Case.Name << "\n" << Result.Text();
  // Guards against an empty pass: a sweep that never made an allocation fail would prove nothing
  // about cleaning up.
  EXPECT_GE(Result.FailurePointsTried, 1u) << Case.Name;
}

TEST(FetchImageSweep, EverySourceCleansUpAfterEachFailedAllocation) {
  const SweepCase Cases[] = {
      {"file system",
       [](LoadPlatform &P, const Bytes &Image) {
         P.AddVolume(u"VenHw(2C4E6A8B-1D3F-4B5D-8E7F-9A0B1C2D3E01)", {{"Image", Image}});
         return std::u16string(u"VenHw(2C4E6A8B-1D3F-4B5D-8E7F-9A0B1C2D3E01)/\\Image");
       }},
      {"firmware volume",
       [](LoadPlatform &P, const Bytes &Image) {
         P.AddFirmwareVolume(
             BuildFirmwareVolume({SectionedFile(kKernelFile, EFI_FV_FILETYPE_APPLICATION,
                                                {{EFI_SECTION_PE32, Image}})}),
             u"Fv(2C4E6A8B-1D3F-4B5D-8E7F-9A0B1C2D3E02)");
         // Names the file without its volume, unlike a path with an Fv node in front, so the
         // loader has to find the volume itself.
         return std::u16string(u"FvFile(1A2B3C4D-5E6F-4A0B-9C8D-7E6F50413223)");
       }},
      {"firmware volume, raw file",
       [](LoadPlatform &P, const Bytes &Image) {
         P.AddFirmwareVolume(BuildFirmwareVolume({RawFile(kKernelFile, Image)}),
                             u"Fv(2C4E6A8B-1D3F-4B5D-8E7F-9A0B1C2D3E03)");
         return std::u16string(u"FvFile(1A2B3C4D-5E6F-4A0B-9C8D-7E6F50413223)");
       }},
      {"memory range",
       [](LoadPlatform &, const Bytes &Image) {
         char Text[96];
         // The range is the host buffer itself, passed by reference from RunSweep; a copy local to
         // this function would be gone before the load.
         uintptr_t Start = reinterpret_cast<uintptr_t>(Image.data());
         std::snprintf(Text, sizeof Text, "MemoryMapped(0xB,0x%lX,0x%lX)",
                       static_cast<unsigned long>(Start),
                       static_cast<unsigned long>(Start + Image.size()));
         return std::u16string(Text, Text + std::strlen(Text));
       }},
      {"network boot",
       [](LoadPlatform &P, const Bytes &Image) {
         EFI_HANDLE Handle = P.AddNetworkBoot(u"MAC(525400010203,0x1)", Image);
         EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
         gBS->HandleProtocol(Handle, &kEfiPxeBaseCodeProtocolGuid, (VOID **)&Pxe);
         Pxe->Start(Pxe, FALSE);  // busy: the retry is swept too
         return std::u16string(u"MAC(525400010203,0x1)");
       }},
      {"usb short form",
       [](LoadPlatform &P, const Bytes &Image) {
         EFI_HANDLE Device = P.AddUsbDevice(
             u"VenHw(2C4E6A8B-1D3F-4B5D-8E7F-9A0B1C2D3E04)/UsbWwid(0x781,0x5567,0x0,\"4C53\")",
             {0x0781, 0x5567, 8, 6, 0x50, 0, u"4C53"});
         // The empty text is not used: with a handle given, the volume joins the USB device's
         // handle and keeps that device's path.
         P.AddVolume(u"", {{"Image", Image}}, &Device);
         // Leaves out the VenHw node in front, so the device must be found by matching the UsbWwid
         // node before the file can be opened.
         return std::u16string(u"UsbWwid(0x781,0x5567,0x0,\"4C53\")/\\Image");
       }},
  };
  for (const SweepCase &Case : Cases) {
    RunSweep(Case);
  }
}

// Kept apart from the other sources so that a host without sfdisk skips this case alone.
TEST(FetchImageSweep, PartitionShortFormCleansUpAfterEachFailedAllocation) {
  SKIP_WITHOUT_SFDISK();
  RunSweep({"partition short form", [](LoadPlatform &P, const Bytes &Image) {
              std::string Error;
              // With 512-byte sectors the partition starts at 2048 * 512 = 1 MiB and is 1 MiB
              // long, well inside the 4 MiB disk.
              std::string Disk = MakeGptImage(
                  P.Scratch(), "disk.img", 4 * 1024 * 1024,
                  {{2048, 2048, kEspPartitionType, "6B5A4938-2716-4504-B3C2-D1E0F9A80001"}},
                  &Error);
              P.AddDisk(Disk, u"VenHw(2C4E6A8B-1D3F-4B5D-8E7F-9A0B1C2D3E05)");
              // This GUID must equal the partition's in the disk image and in the path below: it
              // ties the host directory to the partition that the short form names.
              P.Mounts().Mount(
                  {0x6B5A4938, 0x2716, 0x4504, {0xB3, 0xC2, 0xD1, 0xE0, 0xF9, 0xA8, 0x00, 0x01}},
                  P.Scratch().Sub("boot"));
              P.Scratch().Write("boot/Image", Image);
              return std::u16string(u"HD(1,GPT,6B5A4938-2716-4504-B3C2-D1E0F9A80001)/\\Image");
            }});
}

}  // namespace
