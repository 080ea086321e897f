// Images in the firmware model: shared objects loaded with their own globals, the loaded image
// protocol, StartImage/Exit/UnloadImage, the end of a run through the hand-off, and modules
// linked into the test run through RunStaticImage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/core/devices.h"
#include "platform/core/events.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"
#include "platform/core/memory.h"
#include "platform/core/protocol_db.h"
#include "tests/support/leak_check.h"
#include "tests/unit/platform/core/test_driver.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

// Exercises the image manager of the firmware model, through its own calls and through the
// boot-services table. Most tests load a shared object, set load options that select what the
// module does, start it, and then check the returned status, the image handle and the model's
// records. Later tests hand entry functions linked into the test to RunStaticImage, and these
// mostly report back through globals. After each test the fixture checks for leaks and run
// failures, so a test that provokes either must acknowledge or clear it before it ends.
const std::string kDriverImage =
    std::string(NETRUNE_HOST_IMAGE_DIR) + "/model_test_driver_image.so";
const std::string kAppImage = std::string(NETRUNE_HOST_IMAGE_DIR) + "/model_test_app_image.so";
// Must stay equal to the GUID spelled out in the test image: the resident driver test finds the
// image's interface by this value.
const EFI_GUID kTestImageProtocol = {
    0x5e1c3a52, 0x7d61, 0x4f0c, {0x9a, 0x8e, 0x3c, 0x2b, 0x1d, 0x0e, 0x4f, 0x77}};

class ImagesTest : public ::testing::Test {
 protected:
  // Runs while the Model member is still alive, so the model can be asked about what the test body
  // left behind.
  void TearDown() override {
    if (LeakExpected) {
      Model.AcknowledgeLeaks();
    } else {
      EXPECT_EQ(Model.LeakReport(), "");
    }
    // The streamed operand is evaluated only when the expectation fails, so front() is not reached
    // on an empty list.
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
  }
  // A failed load is recorded as a non-fatal failure and yields a null handle. The options are set
  // here, before any start, because the module reads them as soon as it is entered.
  EFI_HANDLE Load(const std::string &File, const std::u16string &Options) {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(Images.LoadImageFile(File, &Image), EFI_SUCCESS) << Images.LastLoadError();
    if (Image != nullptr) {
      Images.SetLoadOptions(Image, Options);
    }
    return Image;
  }

  // Must stay the first member: the initializers of BS and Images below call into it, and members
  // are initialized in declaration order.
  FirmwareModel Model;
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  ImageManager &Images = Model.Images();
  // Set by the tests whose image leaves something behind on purpose.
  bool LeakExpected = false;
};

TEST_F(ImagesTest, EachLoadHasItsOwnGlobals) {
  EFI_HANDLE First = Load(kDriverImage, u"counter");
  EFI_HANDLE Second = Load(kDriverImage, u"counter");
  ASSERT_NE(First, Second);
  // The module returns ++gCounter as its status, so 1 from both starts means two separate
  // counters; a shared one would give 2 the second time. A status of 1 has the error bit clear, so
  // the driver counts as successful and stays loaded.
  EXPECT_EQ(BS->StartImage(First, nullptr, nullptr), 1u);
  EXPECT_EQ(BS->StartImage(Second, nullptr, nullptr), 1u);
  // A driver that returned success stays; starting it again is refused.
  EXPECT_TRUE(Images.IsImage(First));
  EXPECT_EQ(BS->StartImage(First, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // No Unload member: it cannot be unloaded.
  EXPECT_EQ(BS->UnloadImage(First), EFI_UNSUPPORTED);
}

TEST_F(ImagesTest, TheImageSeesItsLoadOptionsAndLoadedImage) {
  EFI_HANDLE Image = Load(kAppImage, u"options-size");
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(BS->HandleProtocol(Image, &kEfiLoadedImageProtocolGuid, (void **)&Loaded), EFI_SUCCESS);
  EXPECT_EQ(Loaded->Revision, static_cast<UINT32>(EFI_LOADED_IMAGE_PROTOCOL_REVISION));
  EXPECT_EQ(Loaded->ParentHandle, Model.FirmwareImageHandle());
  EXPECT_EQ(Loaded->SystemTable, Model.SystemTable());
  EXPECT_EQ(Loaded->ImageCodeType, EfiLoaderCode);
  EXPECT_NE(Loaded->ImageBase, nullptr);
  // The module returns LoadOptionsSize as its status. The size is in bytes and includes the
  // terminator: 12 characters plus one, times 2, is 26.
  EXPECT_EQ(BS->StartImage(Image, nullptr, nullptr), sizeof(u"options-size"));
  // An application is unloaded when it returns.
  EXPECT_FALSE(Images.IsImage(Image));
  EXPECT_FALSE(Model.Protocols().IsHandle(Image));
}

TEST_F(ImagesTest, LoadFromADevicePathNamesTheDeviceAndTheFilePath) {
  model_test::Path DevicePath({3});
  model_test::Path FullPath({3, 9});
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(BS->InstallMultipleProtocolInterfaces(&Device, &kEfiDevicePathProtocolGuid,
                                                  DevicePath.Get(), nullptr),
            EFI_SUCCESS);
  // Ties the full path to a host file, so the LoadImage call below needs neither a source buffer
  // nor a file system on the device.
  Images.MapDevicePath(FullPath.Get(), kDriverImage);
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(BS->LoadImage(FALSE, Model.FirmwareImageHandle(), FullPath.Get(), nullptr, 0, &Image),
            EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = Images.LoadedImage(Image);
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->DeviceHandle, Device);
  // FilePath holds what follows the device's own path: {3, 9} without the prefix {3} leaves {9}.
  // The complete path is kept under the separate protocol checked below.
  EXPECT_EQ(model_test::Path::Numbers(Loaded->FilePath), std::vector<UINT8>{9});
  auto *Full = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      Model.Protocols().InterfaceOf(Image, kEfiLoadedImageDevicePathProtocolGuid));
  ASSERT_NE(Full, nullptr);
  EXPECT_EQ(model_test::Path::Numbers(Full), (std::vector<UINT8>{3, 9}));
  // Never started: UnloadImage just drops it (its records were pool memory of the caller).
  EXPECT_EQ(BS->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_FALSE(Images.IsImage(Image));
  // The installed interface points into the local DevicePath, so it is withdrawn before that
  // object goes away.
  BS->UninstallMultipleProtocolInterfaces(Device, &kEfiDevicePathProtocolGuid, DevicePath.Get(),
                                          nullptr);
}

TEST_F(ImagesTest, ATestMaySayWhereAnImageCameFrom) {
  EFI_HANDLE Image = Load(kAppImage, u"");
  model_test::Path File({4, 2});
  // Stands in for a device handle; only its address matters. The same address is refused further
  // down when it is passed as the image.
  UINT64 Device = 0;
  ASSERT_EQ(Images.SetImageSource(Image, &Device, File.Get()), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = Images.LoadedImage(Image);
  EXPECT_EQ(Loaded->DeviceHandle, &Device);
  EXPECT_NE(static_cast<void *>(Loaded->FilePath), static_cast<void *>(File.Get()))
      << "the model keeps its own copy";
  EXPECT_EQ(model_test::Path::Numbers(Loaded->FilePath), (std::vector<UINT8>{4, 2}));
  EXPECT_EQ(Images.SetImageSource(&Device, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BS->UnloadImage(Image), EFI_SUCCESS);
}

// A file system with one file, served from memory; it counts what is open.
struct OneFileSystem {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Volume;
  EFI_FILE_PROTOCOL Root;
  EFI_FILE_PROTOCOL File;
  std::u16string Name;
  std::vector<char> Bytes;
  // Read offset of File, set back to 0 by each successful FsOpen.
  size_t Position = 0;
  // Counts the root and the file together: opening the volume and then the file makes 2, and both
  // must be closed to return to 0.
  int Open = 0;
  // Every name passed to FsOpen, including those it refused.
  std::vector<std::u16string> Asked;
};
// The callbacks ignore their protocol argument and find their state here, so this must point to a
// live OneFileSystem before the first call.
OneFileSystem *gFs = nullptr;

EFI_STATUS EFIAPI FsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root) {
  gFs->Open++;
  *Root = &gFs->Root;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FsOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **New, CHAR16 *Name, UINT64,
                         UINT64) {
  // Recorded before the comparison, so the test can also see which name was asked for when the
  // open fails.
  gFs->Asked.push_back(Name);
  // Compares the whole path exactly, with no directory walk and no case folding, so the caller
  // must arrive at the very string stored in Name.
  if (gFs->Name != Name) {
    return EFI_NOT_FOUND;
  }
  gFs->Open++;
  gFs->Position = 0;
  *New = &gFs->File;
  return EFI_SUCCESS;
}
// Serves both Root and File and does not note which one was closed; only the balance of opens and
// closes is tracked.
EFI_STATUS EFIAPI FsClose(EFI_FILE_PROTOCOL *) {
  gFs->Open--;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FsRead(EFI_FILE_PROTOCOL *, UINTN *Size, VOID *Buffer) {
  // Position grows only by what was read, so the subtraction cannot wrap. With 10 bytes and
  // Position 6, a request for 8 yields 4, and the next one yields 0 with success, which is how an
  // EFI file read signals the end.
  size_t N = std::min<size_t>(*Size, gFs->Bytes.size() - gFs->Position);
  std::memcpy(Buffer, gFs->Bytes.data() + gFs->Position, N);
  gFs->Position += N;
  *Size = N;
  return EFI_SUCCESS;
}

// Device path bytes: one hardware node, then file-path nodes, then the end.
std::vector<UINT8> FilePath(std::vector<std::u16string> Parts) {
  // The header is type, subtype and a 16-bit length, low byte first. The length 6 covers those 4
  // bytes and the PCI function 0 and device 5 after them.
  std::vector<UINT8> Bytes = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 5};
  for (const std::u16string &Part : Parts) {
    // Header, characters and terminator, in bytes: "image.so" has 8 characters, so 4 + 9 * 2 = 22.
    size_t Length = 4 + (Part.size() + 1) * 2;
    Bytes.insert(Bytes.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<UINT8>(Length),
                               static_cast<UINT8>(Length >> 8)});
    // The appended null makes the loop write the terminator that Length already counts.
    for (char16_t C : Part + u'\0') {
      Bytes.push_back(static_cast<UINT8>(C));
      Bytes.push_back(static_cast<UINT8>(C >> 8));
    }
  }
  Bytes.insert(Bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Bytes;
}

TEST_F(ImagesTest, LoadImageReadsAFileThroughTheFileSystemOfItsDevice) {
  OneFileSystem Fs;
  gFs = &Fs;
  Fs.Volume = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, FsOpenVolume};
  // Zeroing leaves the members not set below null, so a loader can use only Open and Close on the
  // root, and only Read and Close on the file.
  Fs.Root = {};
  Fs.Root.Open = FsOpen;
  Fs.Root.Close = FsClose;
  Fs.File = {};
  Fs.File.Read = FsRead;
  Fs.File.Close = FsClose;
  Fs.Name = u"\\EFI\\image.so";
  std::ifstream In(kAppImage, std::ios::binary);
  Fs.Bytes.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  ASSERT_GT(Fs.Bytes.size(), 65536u) << "the image spans several reads";
  // The 5 is the device number in the hardware node that FilePath builds, which makes this path a
  // prefix of the one loaded below.
  model_test::Path DevicePath({5});
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(
      BS->InstallMultipleProtocolInterfaces(&Device, &kEfiDevicePathProtocolGuid, DevicePath.Get(),
                                            &kEfiSimpleFileSystemProtocolGuid, &Fs.Volume, nullptr),
      EFI_SUCCESS);

  // The path is split over two nodes with no separator between them. The loader has to join them
  // as \EFI\image.so, or FsOpen would not find the file.
  std::vector<UINT8> Path = FilePath({u"\\EFI", u"image.so"});
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(
      BS->LoadImage(FALSE, Model.FirmwareImageHandle(),
                    reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), nullptr, 0, &Image),
      EFI_SUCCESS)
      << Images.LastLoadError();
  EXPECT_EQ(Fs.Open, 0) << "everything opened was closed";
  EXPECT_EQ(Images.LoadedImage(Image)->DeviceHandle, Device);
  Images.SetLoadOptions(Image, u"counter");
  // Running the module shows that the bytes pieced together from the reads form a working image.
  EXPECT_EQ(BS->StartImage(Image, nullptr, nullptr), 1u);

  std::vector<UINT8> Missing = FilePath({u"\\EFI\\other.so"});
  EXPECT_EQ(BS->LoadImage(FALSE, Model.FirmwareImageHandle(),
                          reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Missing.data()), nullptr, 0,
                          &Image),
            EFI_NOT_FOUND);
  EXPECT_EQ(Fs.Asked.back(), u"\\EFI\\other.so");
  EXPECT_EQ(Fs.Open, 0);
  // Both interfaces point into locals of this test, so they are removed before those go out of
  // scope.
  BS->UninstallMultipleProtocolInterfaces(Device, &kEfiDevicePathProtocolGuid, DevicePath.Get(),
                                          &kEfiSimpleFileSystemProtocolGuid, &Fs.Volume, nullptr);
  gFs = nullptr;
}

TEST_F(ImagesTest, LoadImageFailures) {
  EFI_HANDLE Image = nullptr;
  model_test::Path Unmapped({7});
  EXPECT_EQ(BS->LoadImage(FALSE, Model.FirmwareImageHandle(), Unmapped.Get(), nullptr, 0, &Image),
            EFI_NOT_FOUND);
  // With neither a path nor a source buffer there is nothing to load.
  EXPECT_EQ(BS->LoadImage(FALSE, Model.FirmwareImageHandle(), nullptr, nullptr, 0, &Image),
            EFI_NOT_FOUND);
  char Garbage[] = "this is not a shared object";
  EXPECT_EQ(
      BS->LoadImage(FALSE, Model.FirmwareImageHandle(), nullptr, Garbage, sizeof(Garbage), &Image),
      EFI_LOAD_ERROR);
  EXPECT_FALSE(Images.LastLoadError().empty());
  UINT64 Bogus = 0;
  // The same garbage gave EFI_LOAD_ERROR above; here the parent that is not an image handle
  // decides the status instead.
  EXPECT_EQ(BS->LoadImage(FALSE, &Bogus, nullptr, Garbage, sizeof(Garbage), &Image),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      BS->LoadImage(FALSE, Model.FirmwareImageHandle(), nullptr, Garbage, sizeof(Garbage), nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(Image, nullptr);
  EXPECT_EQ(Images.LoadImageFile("/nonexistent/image.so", &Image), EFI_NOT_FOUND);
}

TEST_F(ImagesTest, LoadFromASourceBuffer) {
  std::ifstream In(kAppImage, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(Bytes.empty());
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(BS->LoadImage(FALSE, Model.FirmwareImageHandle(), nullptr, Bytes.data(), Bytes.size(),
                          &Image),
            EFI_SUCCESS);
  Images.SetLoadOptions(Image, u"counter");
  EXPECT_EQ(BS->StartImage(Image, nullptr, nullptr), 1u);
}

TEST_F(ImagesTest, ExitReturnsItsStatusAndDataToStartImage) {
  EFI_HANDLE Image = Load(kAppImage, u"exit");
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  // The module would return EFI_DEVICE_ERROR if Exit came back to it, so this warning status shows
  // that Exit ended the image.
  EXPECT_EQ(BS->StartImage(Image, &Size, &Data), EFI_WARN_STALE_DATA);
  ASSERT_NE(Data, nullptr);
  // Three characters and a terminator at 2 bytes each.
  EXPECT_EQ(Size, 8u);
  EXPECT_EQ(std::u16string(Data), u"bye");
  // The caller owns the exit data.
  EXPECT_EQ(BS->FreePool(Data), EFI_SUCCESS);
  // Without a place for the data the firmware frees it.
  Image = Load(kAppImage, u"exit");
  EXPECT_EQ(BS->StartImage(Image, nullptr, nullptr), EFI_WARN_STALE_DATA);
  // Exit of an image that is not the running one is refused; of one never started, unloads it.
  Image = Load(kAppImage, u"exit");
  EXPECT_EQ(BS->Exit(Image, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Images.IsImage(Image));
}

TEST_F(ImagesTest, ResidentDriverIsUnloadedThroughItsUnloadMember) {
  EFI_HANDLE Image = Load(kDriverImage, u"resident");
  ASSERT_EQ(BS->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  void *Interface = Model.Protocols().InterfaceOf(Image, kTestImageProtocol);
  ASSERT_NE(Interface, nullptr);
  // The value lives in the image's own data, so it has to be read before the image is unloaded.
  EXPECT_EQ(*static_cast<UINT64 *>(Interface), 0x600du);
  ASSERT_EQ(BS->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_FALSE(Images.IsImage(Image));
  // The module's Unload function is what uninstalls this protocol, so an empty list shows that it
  // was called.
  EXPECT_TRUE(Model.Protocols().HandlesWith(kTestImageProtocol).empty());
}

TEST_F(ImagesTest, ADriverThatFailsIsUnloaded) {
  EFI_HANDLE Image = Load(kDriverImage, u"fail");
  EXPECT_EQ(BS->StartImage(Image, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Images.IsImage(Image));
}

TEST_F(ImagesTest, TheImageReachesTheDeviceModelsThroughItsOwnAccessTable) {
  EFI_HANDLE Image = Load(kAppImage, u"print");
  // Drops earlier output, so a match below comes from the run of the image.
  Model.Devices().ClearSerialLog();
  EXPECT_EQ(BS->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_NE(Model.Devices().SerialLog().find("test image says hello"), std::string::npos)
      << Model.Devices().SerialLog();
}

TEST_F(ImagesTest, TheHandOffEndsTheRunAtStartImage) {
  EFI_HANDLE Image = Load(kAppImage, u"handoff");
  // The module has a return of EFI_DEVICE_ERROR after its hand-off call, so success here means
  // control did not go back into it.
  EXPECT_EQ(BS->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_NE(Model.LastHandOff(), nullptr);
  EXPECT_EQ(Model.LastHandOff()->Entry, 0x48080000u);
  EXPECT_EQ(Model.LastHandOff()->X[0], 0x48000000u);
  // The image is left as the run left it (it never returned).
  EXPECT_TRUE(Images.IsImage(Image));
  EXPECT_FALSE(Images.AnyRunning());
}

TEST_F(ImagesTest, AnImageGoingAwayWithItsCodeStillInUseIsReportedNotUnmapped) {
  EFI_HANDLE Image = Load(kAppImage, u"leave-event");
  EXPECT_EQ(BS->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  // The image is an application and would be unloaded on return, but the event it created still
  // points to a notify function in its code.
  ASSERT_EQ(Model.RunFailures().size(), 1u);
  EXPECT_NE(Model.RunFailures()[0].find("notify function"), std::string::npos);
  // The leaked event is also in the leak report.
  EXPECT_NE(Model.LeakReport(), "");
  Model.ClearRunFailures();
  LeakExpected = true;
  EXPECT_EQ(Model.Events().OpenEventCount(), 1u);
}

// ---- Modules linked into the test ----

EFI_HANDLE gStaticImage = nullptr;
EFI_SYSTEM_TABLE *gStaticSystemTable = nullptr;
std::u16string gStaticOptions;

// Copies what it saw into globals before the branches that do not come back, so the test can read
// them however the run ended.
EFI_STATUS EFIAPI StaticEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gStaticImage = ImageHandle;
  gStaticSystemTable = SystemTable;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  SystemTable->BootServices->HandleProtocol(ImageHandle, &kEfiLoadedImageProtocolGuid,
                                            (void **)&Loaded);
  // LoadOptions may be null, and a string must not be constructed from a null pointer.
  gStaticOptions = Loaded->LoadOptions != nullptr
                       ? std::u16string(static_cast<const char16_t *>(Loaded->LoadOptions))
                       : u"";
  if (gStaticOptions == u"handoff") {
    // The entry receives no model, so it asks for the current one. The arguments after the entry
    // address land in X[0] to X[3], which is why the test expects 4 in X[3].
    FirmwareModel::Current().Devices().HandOff(0x1234, 1, 2, 3, 4);
  }
  if (gStaticOptions == u"exit") {
    SystemTable->BootServices->Exit(ImageHandle, EFI_ABORTED, 0, nullptr);
  }
  return EFI_SUCCESS;
}

TEST_F(ImagesTest, RunStaticImageRunsALinkedModuleLikeAnImage) {
  EXPECT_EQ(Images.RunStaticImage(StaticEntry, u"-v kernel"), EFI_SUCCESS);
  EXPECT_EQ(gStaticOptions, u"-v kernel");
  EXPECT_EQ(gStaticSystemTable, Model.SystemTable());
  EXPECT_FALSE(Images.IsImage(gStaticImage)) << "an application is gone when it returns";
  EXPECT_EQ(Images.RunStaticImage(StaticEntry, u"exit"), EFI_ABORTED);
  EXPECT_EQ(Images.RunStaticImage(StaticEntry, u"handoff"), EFI_SUCCESS);
  ASSERT_NE(Model.LastHandOff(), nullptr);
  EXPECT_EQ(Model.LastHandOff()->Entry, 0x1234u);
  EXPECT_EQ(Model.LastHandOff()->X[3], 4u);
  // The hand-off run did not return, so its image was not unloaded on the way out. gStaticImage
  // still holds the handle from that last run.
  Images.UnloadImage(gStaticImage);
}

// A parent linked into the test that loads and starts the application image with the options
// it is given, and notes what came back.
std::u16string gChildOptions;
EFI_STATUS gChildStatus = 0;
bool gParentResumed = false;
// Filled by the test rather than by ParentEntry, whose frame may be abandoned with its destructors
// not run.
std::vector<char> gChildBytes;

EFI_STATUS EFIAPI ParentEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BS = SystemTable->BootServices;
  // No local here may own memory: a hand-off unwinds this frame without running destructors.
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      BS->LoadImage(FALSE, ImageHandle, nullptr, gChildBytes.data(), gChildBytes.size(), &Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FirmwareModel::Current().Images().SetLoadOptions(Child, gChildOptions);
  gChildStatus = BS->StartImage(Child, nullptr, nullptr);
  // Reached only if StartImage returns to the parent, which is how the test tells an exit from a
  // hand-off.
  gParentResumed = true;
  return EFI_SUCCESS;
}

TEST_F(ImagesTest, NestedImagesExitToTheirOwnStartImageButAHandOffEndsThemAll) {
  std::ifstream In(kAppImage, std::ios::binary);
  gChildBytes.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  gChildOptions = u"exit";
  gParentResumed = false;
  EXPECT_EQ(Images.RunStaticImage(ParentEntry), EFI_SUCCESS);
  EXPECT_TRUE(gParentResumed);
  // The child's Exit status arrives at the parent's StartImage, while RunStaticImage above reports
  // the parent's own success.
  EXPECT_EQ(gChildStatus, EFI_WARN_STALE_DATA);

  gChildOptions = u"handoff";
  // The first run left this true, so it must be reset for the check below to mean anything.
  gParentResumed = false;
  EXPECT_EQ(Images.RunStaticImage(ParentEntry), EFI_SUCCESS);
  EXPECT_FALSE(gParentResumed) << "nothing runs after the kernel was entered";
  ASSERT_NE(Model.LastHandOff(), nullptr);
  EXPECT_FALSE(Images.AnyRunning());
  // The run ended with the child and its parent as they were; their records are the test's.
  LeakExpected = true;
}

TEST_F(ImagesTest, WaitThatCanNeverEndAbortsTheRunningImage) {
  auto Entry = [](EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) -> EFI_STATUS {
    EFI_EVENT Event = nullptr;
    // The event has no notify function and nothing signals it, so the wait below has no way to
    // finish.
    SystemTable->BootServices->CreateEvent(0, 0, nullptr, nullptr, &Event);
    UINTN Index = 0;
    SystemTable->BootServices->WaitForEvent(1, &Event, &Index);
    return EFI_SUCCESS;  // not reached
  };
  // The entry would return EFI_SUCCESS if the wait came back, so EFI_ABORTED shows that the run
  // was cut off inside it.
  EXPECT_EQ(Images.RunStaticImage(Entry), EFI_ABORTED);
  ASSERT_EQ(Model.RunFailures().size(), 1u);
  EXPECT_NE(Model.RunFailures()[0].find("WaitForEvent"), std::string::npos);
  Model.ClearRunFailures();
  // The aborted image never got to close its event.
  LeakExpected = true;
}

}  // namespace
