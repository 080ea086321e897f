// Where each source puts its pages: EfiBootServicesCode at the place the caller asked for; when
// the firmware is out of room there (and only then) anywhere instead, for the file-system,
// firmware-volume and memory-range sources; never for the network boot, whose placement
// stands. The firmware's answers are chosen per call by a stand-in for AllocatePages.
#include <gtest/gtest.h>

#include <functional>

#include "bootkite/fetch_image.h"
#include "load_platform.h"
#include "tests/support/firmware_volume_builder.h"
#include "tests/support/leak_check.h"
#include "tests/support/page_allocation_spy.h"

namespace {

const EFI_GUID kKernelFile = {
    0x5B0E9C1D, 0x7A2F, 0x4C3E, {0x8D, 0x11, 0x2E, 0x4F, 0x60, 0x71, 0x82, 0x93}};
constexpr EFI_PHYSICAL_ADDRESS kPlace = 0x48000000;
constexpr UINTN kImageSize = 2 * 4096 + 100;
constexpr UINTN kImagePages = 3;

struct Source {
  const char *Name;
  bool FallsBack;
  // Adds the source's device and returns the path that names the image.
  std::function<std::u16string(LoadPlatform &, const Bytes &)> Add;
};

std::u16string Widen(const std::string &Text) {
  return std::u16string(Text.begin(), Text.end());
}

const Source kSources[] = {
    {"file system", true,
     [](LoadPlatform &P, const Bytes &Image) {
       P.AddVolume(u"VenHw(0D9B7C6A-5E4F-4A3B-9C2D-1E0F1A2B3C4D)", {{"Image", Image}});
       return std::u16string(u"VenHw(0D9B7C6A-5E4F-4A3B-9C2D-1E0F1A2B3C4D)/\\Image");
     }},
    {"firmware volume", true,
     [](LoadPlatform &P, const Bytes &Image) {
       P.AddFirmwareVolume(
           BuildFirmwareVolume({SectionedFile(kKernelFile, EFI_FV_FILETYPE_APPLICATION,
                                              {{EFI_SECTION_PE32, Image}})}),
           u"Fv(0D9B7C6A-5E4F-4A3B-9C2D-1E0F1A2B3C4E)");
       return std::u16string(
           u"Fv(0D9B7C6A-5E4F-4A3B-9C2D-1E0F1A2B3C4E)/"
           u"FvFile(5B0E9C1D-7A2F-4C3E-8D11-2E4F60718293)");
     }},
    {"memory range", true,
     [](LoadPlatform &, const Bytes &Image) {
       // Host memory the test owns stands for the range (a physical address is a pointer).
       static Bytes Kept;
       Kept = Image;
       char Text[96];
       uintptr_t Start = reinterpret_cast<uintptr_t>(Kept.data());
       std::snprintf(Text, sizeof Text, "MemoryMapped(0xB,0x%lX,0x%lX)",
                     static_cast<unsigned long>(Start),
                     static_cast<unsigned long>(Start + Kept.size()));
       return Widen(Text);
     }},
    {"network boot", false,
     [](LoadPlatform &P, const Bytes &Image) {
       P.AddNetworkBoot(u"MAC(525400AABBCC,0x1)", Image);
       return std::u16string(u"MAC(525400AABBCC,0x1)");
     }},
};

// Placement asked for, the firmware's answer to the first AllocatePages (success: the
// firmware's own), and whether the address asked for is taken already.
struct Case {
  const char *Name;
  EFI_ALLOCATE_TYPE Type;
  EFI_STATUS FirstAnswer;
  bool PlaceTaken;
};

const Case kCases[] = {
    {"exact address, free", AllocateAddress, EFI_SUCCESS, false},
    {"exact address, taken", AllocateAddress, EFI_SUCCESS, true},
    {"exact address, firmware out of room", AllocateAddress, EFI_OUT_OF_RESOURCES, false},
    {"below an address, firmware out of room", AllocateMaxAddress, EFI_OUT_OF_RESOURCES, false},
    {"anywhere, firmware out of room", AllocateAnyPages, EFI_OUT_OF_RESOURCES, false},
};

TEST(AllocationFallback, OnlyOutOfRoomAtThePlaceAskedForSendsTheImageElsewhere) {
  Bytes Image = RandomBytes(kImageSize, 7);
  for (const Source &S : kSources) {
    for (const Case &C : kCases) {
      SCOPED_TRACE(std::string(S.Name) + ": " + C.Name);
      FirmwareModel Model;
      {
        LoadPlatform Platform(Model);
        EFI_DEVICE_PATH_PROTOCOL *Path = Platform.Path(S.Add(Platform, Image));
        ASSERT_NE(Path, nullptr);
        EFI_PHYSICAL_ADDRESS Taken = kPlace;
        if (C.PlaceTaken) {
          ASSERT_EQ(gBS->AllocatePages(AllocateAddress, EfiLoaderData, 1, &Taken), EFI_SUCCESS);
        }
        PageAllocationSpy Spy(Model);
        if (EFI_ERROR(C.FirstAnswer)) {
          Spy.Refuse(0, C.FirstAnswer);
        }
        EFI_PHYSICAL_ADDRESS Address = C.Type == AllocateMaxAddress ? kPlace + 0x100000 : kPlace;
        UINTN Size = 0;
        EFI_STATUS Status = FetchImage(Path, C.Type, &Address, &Size);

        // The first request is the caller's placement, as pages of boot-services code.
        ASSERT_GE(Spy.Calls().size(), 1u);
        EXPECT_EQ(Spy.Calls()[0].Type, C.Type);
        EXPECT_EQ(Spy.Calls()[0].MemoryType, EfiBootServicesCode);
        EXPECT_EQ(Spy.Calls()[0].Pages, kImagePages);
        bool Fallback =
            C.FirstAnswer == EFI_OUT_OF_RESOURCES && C.Type != AllocateAnyPages && S.FallsBack;
        if (Fallback) {
          ASSERT_EQ(Spy.Calls().size(), 2u);
          EXPECT_EQ(Spy.Calls()[1].Type, AllocateAnyPages);
          EXPECT_EQ(Spy.Calls()[1].MemoryType, EfiBootServicesCode);
        } else {
          EXPECT_EQ(Spy.Calls().size(), 1u) << "no second attempt";
        }
        EFI_STATUS Expected = C.PlaceTaken                              ? EFI_NOT_FOUND
                              : (EFI_ERROR(C.FirstAnswer) && !Fallback) ? C.FirstAnswer
                                                                        : EFI_SUCCESS;
        EXPECT_EQ(Status, Expected);
        if (!EFI_ERROR(Status)) {
          EXPECT_EQ(Size, kImageSize);
          EXPECT_EQ(RamBytes(Address, Size), Image);
          if (!Fallback) {
            EXPECT_EQ(Address, kPlace);
          }
          gBS->FreePages(Address, kImagePages);
        }
        if (C.PlaceTaken) {
          gBS->FreePages(Taken, 1);
        }
      }
      EXPECT_EQ(Model.LeakReport(), "");
    }
  }
}

}  // namespace
