// FetchImage through each image source with real device paths: a file on a directory volume at
// an exact address, a firmware file with and without a PE32 section (and the message when the
// system has no volume), memory ranges (empty, 0x1000 bytes, reversed), a network boot whose
// base code is busy at first, paths no source takes, malformed paths, and what the file-system
// source does with a file system that misreports its files.
#include <gtest/gtest.h>

#include "bootkite/fetch_image.h"
#include "bootkite/load_refusals.h"
#include "load_platform.h"
#include "platform/core/devices.h"
#include "platform/core/memory.h"
#include "platform/core/protocol_db.h"
#include "tests/support/firmware_volume_builder.h"
#include "tests/support/leak_check.h"

namespace {

// Differs from kOtherFile in its last byte alone (0x10 against 0x11), so a lookup has to compare
// the whole GUID to tell the two files apart.
const EFI_GUID kKernelFile = {
    0x8E1F5A3C, 0x11D2, 0x4B7A, {0x9C, 0x01, 0x5D, 0x3E, 0x72, 0xA0, 0x44, 0x10}};
const EFI_GUID kOtherFile = {
    0x8E1F5A3C, 0x11D2, 0x4B7A, {0x9C, 0x01, 0x5D, 0x3E, 0x72, 0xA0, 0x44, 0x11}};
constexpr EFI_PHYSICAL_ADDRESS kPlace = 0x48000000;

// Holds one firmware model and one platform per test. LoadAt gives its pages back after each
// successful load, so a test can load at kPlace again and again, and any page still allocated at
// the end counts against the loader or the test.
class FetchSourcesTest : public ::testing::Test {
 protected:
  // The platform goes first because its destructor uninstalls the handles and drivers it added; a
  // report taken before that would list them as leaks.
  void TearDown() override {
    Platform.reset();
    EXPECT_EQ(Model.LeakReport(), "");
  }
  // Loads Text at kPlace exactly; on success checks the image is Expected and gives it back.
  EFI_STATUS LoadAt(const std::u16string &Text, const Bytes &Expected) {
    // Goes in as the address asked for and comes back as the address used; with AllocateAddress
    // the two must agree.
    EFI_PHYSICAL_ADDRESS Address = kPlace;
    UINTN Size = 0;
    EFI_STATUS Status = FetchImage(Platform->Path(Text), AllocateAddress, &Address, &Size);
    // Expected is looked at on success only, so callers that await a failure may pass an empty
    // one.
    if (!EFI_ERROR(Status)) {
      EXPECT_EQ(Address, kPlace);
      EXPECT_EQ(Size, Expected.size());
      EXPECT_EQ(RamBytes(Address, Size), Expected);
      // Has to be read before the pages are freed below, while they still carry the type the
      // loader gave them.
      EXPECT_EQ(Model.Memory().TypeAt(Address), static_cast<UINT32>(EfiBootServicesCode));
      // The page count is worked out from the size FetchImage reported: 3 * 4096 + 17 bytes round
      // up to 4 pages.
      EXPECT_EQ(gBS->FreePages(Address, EFI_SIZE_TO_PAGES(Size)), EFI_SUCCESS);
    }
    return Status;
  }

  // Declared before Platform, which keeps a reference to it: members are destroyed in reverse
  // order, so the model outlives the platform.
  FirmwareModel Model;
  std::unique_ptr<LoadPlatform> Platform = std::make_unique<LoadPlatform>(Model);
};

TEST_F(FetchSourcesTest, FileOnAVolumeLoadsAtTheExactAddressAndClosesWhatItOpened) {
  // Not a whole number of pages: the 17 odd bytes need a fourth page, and the reported size must
  // still be 12305 rather than 16384.
  Bytes Kernel = RandomBytes(3 * 4096 + 17, 1);
  // Null on entry, so AddVolume makes a new handle with the device path and writes it back here;
  // the open-protocol check below needs it.
  EFI_HANDLE Handle = nullptr;
  DirectoryVolume *Volume =
      Platform->AddVolume(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1001)",
                          {{"Image", Kernel}, {"EFI/BOOT/Other", {1, 2}}}, &Handle);
  ASSERT_NE(Volume, nullptr);
  EXPECT_EQ(LoadAt(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1001)/\\Image", Kernel), EFI_SUCCESS);
  EXPECT_EQ(LoadAt(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1001)/\\EFI\\BOOT\\Other", {1, 2}),
            EFI_SUCCESS);
  EXPECT_EQ(Volume->OpenHandles(), 0u) << "the file and the root are closed again";
  // Only the BY_DRIVER bit is tested. Entries with other attributes may stay in the list without
  // failing the test.
  for (const OpenInfo &Open :
       Model.Protocols().OpenInformation(Handle, kEfiSimpleFileSystemProtocolGuid)) {
    EXPECT_EQ(Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER, 0u)
        << "the loader's BY_DRIVER open is closed";
  }
  // The volume is there and only the file is absent, which gives EFI_NOT_FOUND; a path whose
  // device no handle owns gives EFI_UNSUPPORTED instead. The failed open must leave no handle
  // either.
  EXPECT_EQ(LoadAt(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1001)/\\Missing", {}), EFI_NOT_FOUND);
  EXPECT_EQ(Volume->OpenHandles(), 0u);
}

TEST_F(FetchSourcesTest, AFileSystemThatMisreportsItsFilesIsRefusedAndThePagesGoBack) {
  struct Case {
    const char *Name;
    DirectoryVolumeFaults Faults;
    EFI_STATUS Expected;
    // The refusal counter that must go up by one, or null where the case checks none: a device
    // error is passed through as it is, and small reads still end in a good load.
    UINT64 IMAGE_LOAD_REFUSALS::*Counter;
  } Cases[] = {
      {"read error", {EFI_DEVICE_ERROR, 0, 0, false}, EFI_DEVICE_ERROR, nullptr},
      {"reads in small pieces", {EFI_SUCCESS, 1000, 0, false}, EFI_SUCCESS, nullptr},
      {"file shorter than its information",
       {EFI_SUCCESS, 0, 100, false},
       EFI_VOLUME_CORRUPTED,
       &IMAGE_LOAD_REFUSALS::FileShorterThanInfo},
      {"information shorter than its fixed part",
       {EFI_SUCCESS, 0, 0, true},
       EFI_VOLUME_CORRUPTED,
       &IMAGE_LOAD_REFUSALS::BadFileInfo},
  };
  // 5000 bytes take two pages. In the small-pieces case, with pieces of 1000 bytes, the file needs
  // at least five reads, so the loader has to go on reading until it has the whole file.
  Bytes Kernel = RandomBytes(5000, 2);
  DirectoryVolume *Volume =
      Platform->AddVolume(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1002)", {{"Image", Kernel}});
  ASSERT_NE(Volume, nullptr);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Replaces the whole set of faults on the one shared volume, so nothing carries over from the
    // case before.
    Volume->Faults() = C.Faults;
    // The counters keep their values from one load to the next, so the test compares against a
    // reading taken just before the load.
    UINT64 Before = C.Counter != nullptr ? ImageLoadRefusals()->*C.Counter : 0;
    // Holds for both outcomes: LoadAt frees the pages of a good load itself, and after a refusal
    // the loader must already have given them back.
    UINT64 FreePages = Model.Memory().FreePageCount();
    EXPECT_EQ(LoadAt(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1002)/\\Image", Kernel), C.Expected);
    EXPECT_EQ(Model.Memory().FreePageCount(), FreePages) << "no pages kept";
    if (C.Counter != nullptr) {
      EXPECT_EQ(ImageLoadRefusals()->*C.Counter, Before + 1);
    }
    EXPECT_EQ(Volume->OpenHandles(), 0u);
  }
}

TEST_F(FetchSourcesTest, FirmwareFilePrefersItsPe32SectionAndOtherwiseLoadsTheRawFile) {
  Bytes Pe32 = RandomBytes(6000, 3);
  Bytes Raw = RandomBytes(777, 4);
  // The user-interface section stands first, so the PE32 section must be found by its type and not
  // by its position. The bytes expected are the section's contents alone, without the sections
  // around them.
  FvFileSpec WithPe32 =
      SectionedFile(kKernelFile, EFI_FV_FILETYPE_APPLICATION,
                    {{EFI_SECTION_USER_INTERFACE, {'K', 0, 0, 0}}, {EFI_SECTION_PE32, Pe32}});
  FvFileSpec Plain = RawFile(kOtherFile, Raw);
  // The first volume lacks the file: the source goes on to the next.
  ASSERT_NE(Platform->AddFirmwareVolume(BuildFirmwareVolume({Plain}),
                                        u"Fv(00000000-0000-0000-0000-0000000000A1)"),
            nullptr);
  ASSERT_NE(Platform->AddFirmwareVolume(BuildFirmwareVolume({WithPe32}),
                                        u"Fv(00000000-0000-0000-0000-0000000000A2)"),
            nullptr);
  EXPECT_EQ(
      LoadAt(
          u"Fv(00000000-0000-0000-0000-0000000000A2)/FvFile(8E1F5A3C-11D2-4B7A-9C01-5D3E72A04410)",
          Pe32),
      EFI_SUCCESS);
  EXPECT_EQ(
      LoadAt(
          u"Fv(00000000-0000-0000-0000-0000000000A1)/FvFile(8E1F5A3C-11D2-4B7A-9C01-5D3E72A04411)",
          Raw),
      EFI_SUCCESS);
  // The volume exists but holds no file of this GUID, so the answer is EFI_NOT_FOUND.
  EXPECT_EQ(
      LoadAt(
          u"Fv(00000000-0000-0000-0000-0000000000A1)/FvFile(00000000-0000-0000-0000-000000000001)",
          {}),
      EFI_NOT_FOUND);
}

TEST_F(FetchSourcesTest, FirmwareFileWithoutAnyVolumeSaysSo) {
  // No volume has been added in this test, and the path is a bare FvFile node that names none.
  // Zero is only a starting value, since AllocateAnyPages asks for no particular address.
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  EXPECT_EQ(FetchImage(Platform->Path(u"FvFile(8E1F5A3C-11D2-4B7A-9C01-5D3E72A04410)"),
                       AllocateAnyPages, &Address, &Size),
            EFI_NOT_FOUND);
  // The debug output ends its lines with a carriage return too.
  EXPECT_NE(Model.Devices().SerialLog().find("FAIL to find Firmware Volume\r\n"), std::string::npos)
      << Model.Devices().SerialLog();
}

TEST_F(FetchSourcesTest, MemoryRanges) {
  Bytes Source = RandomBytes(0x1000, 5);
  EFI_PHYSICAL_ADDRESS Start = 0;
  // The range has to be memory the model knows and the test can write; its physical address serves
  // directly as a pointer. The page is freed at the end, or TearDown would report it.
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Start), EFI_SUCCESS);
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(Start)), Source.data(),
              Source.size());
  auto Range = [&](UINT64 From, UINT64 To) {
    char Text[80];
    std::snprintf(Text, sizeof Text, "MemoryMapped(0xB,0x%llX,0x%llX)",
                  static_cast<unsigned long long>(From), static_cast<unsigned long long>(To));
    return std::u16string(Text, Text + std::strlen(Text));
  };
  // The second address is the first byte past the range: Start to Start + 0x1000 loads exactly
  // 0x1000 bytes. Equal addresses therefore mean an empty range, which is refused.
  EXPECT_EQ(LoadAt(Range(Start, Start + 0x1000), Source), EFI_SUCCESS);
  EXPECT_EQ(LoadAt(Range(Start, Start), {}), EFI_INVALID_PARAMETER);
  // Read after the empty range has been tried, so the check below covers the reversed range alone.
  UINT64 Reversed = ImageLoadRefusals()->BadMemoryRange;
  EXPECT_EQ(LoadAt(Range(Start + 0x1000, Start), {}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageLoadRefusals()->BadMemoryRange, Reversed + 1);
  // A range behind a handle's own path is taken from the rest of the path.
  EFI_HANDLE Handle = nullptr;
  ASSERT_NE(Platform->AddVolume(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1003)", {}, &Handle),
            nullptr);
  // Start + 0x800 to Start + 0x1000 is the upper half of the page, 0x800 bytes, and so matches the
  // second half of Source.
  EXPECT_EQ(
      LoadAt(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1003)/" + Range(Start + 0x800, Start + 0x1000),
             Bytes(Source.begin() + 0x800, Source.end())),
      EFI_SUCCESS);
  gBS->FreePages(Start, 1);
}

TEST_F(FetchSourcesTest, NetworkBootWhoseBaseCodeIsBusyIsStoppedAndRetried) {
  Bytes BootFile = RandomBytes(9000, 6);
  EFI_HANDLE Handle = Platform->AddNetworkBoot(u"MAC(525400123456,0x1)", BootFile);
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(LoadAt(u"MAC(525400123456,0x1)", BootFile), EFI_SUCCESS);
  // The base for the exact count of 1 further down: a load that finds the base code free meets no
  // busy answer.
  EXPECT_EQ(NetworkBootCounts(Handle)->BusyAnswers, 0u);

  // Another program has the base code running.
  EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handle, &kEfiPxeBaseCodeProtocolGuid, (VOID **)&Pxe), EFI_SUCCESS);
  // Stopped first so that the Start below succeeds whatever state the earlier load left behind.
  Pxe->Stop(Pxe);
  ASSERT_EQ(Pxe->Start(Pxe, FALSE), EFI_SUCCESS);
  // Taken after the test's own Stop, so the one further stop counted below is the loader's.
  UINT64 Stops = NetworkBootCounts(Handle)->Stops;
  EXPECT_EQ(LoadAt(u"MAC(525400123456,0x1)", BootFile), EFI_SUCCESS);
  EXPECT_EQ(NetworkBootCounts(Handle)->BusyAnswers, 1u);
  EXPECT_EQ(NetworkBootCounts(Handle)->Stops, Stops + 1);
  // The network boot is only for the end of a path: a file after it is no source's.
  EXPECT_EQ(LoadAt(u"MAC(525400123456,0x1)/\\Image", {}), EFI_UNSUPPORTED);
}

TEST_F(FetchSourcesTest, PathsNoSourceTakesAndMalformedPaths) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_NE(Platform->AddVolume(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1004)", {}, &Handle),
            nullptr);
  // The path ends at the volume's own handle with no file named after it, so no source takes it.
  EXPECT_EQ(LoadAt(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1004)", {}), EFI_UNSUPPORTED);
  EXPECT_EQ(LoadAt(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1099)/\\Image", {}), EFI_UNSUPPORTED)
      << "no handle owns the path";

  // No end node: what follows the node is a header of length zero.
  dp_bytes::Bytes NoEnd =
      dp_bytes::Cat({dp_bytes::Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}), {0, 0, 0, 0}});
  // The length field, bytes 3 and 0, says 3, which is less than the 4-byte node header itself.
  dp_bytes::Bytes ShortNode = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 3, 0, 0x7F, 0xFF, 4, 0};
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  // One reading serves both malformed paths, hence the + 2 below. The null path comes after that
  // check, so nothing is said about whether it is counted.
  UINT64 Malformed = ImageLoadRefusals()->MalformedPath;
  EXPECT_EQ(FetchImage(dp_bytes::AsPath(NoEnd), AllocateAnyPages, &Address, &Size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(FetchImage(dp_bytes::AsPath(ShortNode), AllocateAnyPages, &Address, &Size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageLoadRefusals()->MalformedPath, Malformed + 2);
  EXPECT_EQ(FetchImage(nullptr, AllocateAnyPages, &Address, &Size), EFI_INVALID_PARAMETER);
  // A well-formed path that gives EFI_UNSUPPORTED when both pointers are present, as shown above;
  // EFI_INVALID_PARAMETER can thus only come from the missing pointer.
  EFI_DEVICE_PATH_PROTOCOL *Path = Platform->Path(u"VenHw(6F0A3E3A-8B0C-4F4B-9A1D-3C7E2B5A1004)");
  EXPECT_EQ(FetchImage(Path, AllocateAnyPages, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FetchImage(Path, AllocateAnyPages, &Address, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
