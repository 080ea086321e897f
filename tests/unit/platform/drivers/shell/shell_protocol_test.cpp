// The shell protocol driver: file-system mappings made from the handles present, shell file
// paths (mapped, relative to the current directory, with . and ..) turned into device paths,
// current directories, SetMap, page break, and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/lib/pool.h"
#include "platform/core/alloc_sweep.h"
#include "platform/drivers/shell.h"
#include "tests/support/static_module.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

// A vendor hardware node with Tag in its GUID, then the end node.
std::vector<UINT8> VendorPath(UINT8 Tag) {
  // The length 20 is the 4-byte node header plus the 16 GUID bytes pushed below, so a whole path
  // is 24 bytes with its end node. Tag 0x10 gives GUID bytes 0x10 to 0x1F.
  std::vector<UINT8> Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  for (int Index = 0; Index < 16; Index++) {
    Path.push_back(static_cast<UINT8>(Tag + Index));
  }
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

// Volume then one file-path node holding File.
std::vector<UINT8> FilePath(const std::vector<UINT8> &Volume, const std::u16string &File) {
  // Drops the volume's end node so that the file node follows directly. Because only the last node
  // is cut, calls can be nested to build a path with several file nodes.
  std::vector<UINT8> Path(Volume.begin(), Volume.end() - END_DEVICE_PATH_LENGTH);
  // Header plus two bytes per character, terminator included: \Image has 6 characters, so 4 + 7 *
  // 2 = 18, stored low byte first.
  size_t NodeLength = 4 + (File.size() + 1) * 2;
  Path.insert(Path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<UINT8>(NodeLength),
                           static_cast<UINT8>(NodeLength >> 8)});
  // The terminator is appended explicitly because iterating over the string alone would leave it
  // out of the node.
  for (char16_t Char : File + u'\0') {
    Path.push_back(static_cast<UINT8>(Char));
    Path.push_back(static_cast<UINT8>(Char >> 8));
  }
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

// The bytes of a device path up to and including its end node.
std::vector<UINT8> Bytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // Walks the nodes by their own lengths, so Path must not be null and must end in an end node.
  // The result is a copy that stays valid after the path is freed.
  std::vector<UINT8> Out;
  const UINT8 *Cursor = reinterpret_cast<const UINT8 *>(Path);
  for (;;) {
    size_t Length = Cursor[2] | (Cursor[3] << 8);
    // A length of 0 would keep the cursor in place for ever, so a damaged node fails the test and
    // ends the walk with what was gathered so far.
    if (Length < 4) {
      ADD_FAILURE() << "node shorter than its header";
      return Out;
    }
    Out.insert(Out.end(), Cursor, Cursor + Length);
    // Both type and subtype are checked, since an end node of another subtype only separates
    // instances and the path goes on after it.
    if (Cursor[0] == END_DEVICE_PATH_TYPE && Cursor[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Out;
    }
    Cursor += Length;
  }
}

// Turns a null result into readable text, so it can be compared and printed like any other;
// building a string from a null pointer would be undefined.
std::u16string Text(const CHAR16 *Value) {
  return Value == nullptr ? u"<null>" : Value;
}

// Gives each test a fresh firmware model with two mappable volumes, one file system that has no
// device path, and an installed shell. Teardown removes all of it and then requires an empty leak
// report, so a test that keeps a pool buffer from the shell fails there.
class ShellProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order fixes the names the tests use: tag 0x10 becomes fs0 and tag 0x40 becomes fs1,
    // matching the indexes into Volumes_.
    AddVolume(0x10);
    AddVolume(0x40);
    // A file system without a device path cannot be mapped.
    ASSERT_EQ(gBS->InstallProtocolInterface(&Pathless_, &kEfiSimpleFileSystemProtocolGuid,
                                            EFI_NATIVE_INTERFACE, &Fs_),
              EFI_SUCCESS);
    // Installed after the volumes because the mappings are made at this point; a volume added
    // later stays unmapped until ShellMapFileSystems runs.
    ASSERT_EQ(ShellProtocolInstall(&ShellHandle_), EFI_SUCCESS);
    Shell_ = ShellProtocolInstance();
    ASSERT_NE(Shell_, nullptr);
  }
  void TearDown() override {
    // The shell goes first, while the volumes it has mapped are still installed.
    EXPECT_EQ(ShellProtocolUninstall(ShellHandle_), EFI_SUCCESS);
    EXPECT_EQ(ShellProtocolInstance(), nullptr);
    // Covers volumes a test added itself, because AddVolume records each handle at the same index
    // as its path.
    for (size_t Index = 0; Index < VolumeHandles_.size(); Index++) {
      EXPECT_EQ(gBS->UninstallProtocolInterface(VolumeHandles_[Index],
                                                &kEfiSimpleFileSystemProtocolGuid, &Fs_),
                EFI_SUCCESS);
      EXPECT_EQ(gBS->UninstallProtocolInterface(VolumeHandles_[Index], &kEfiDevicePathProtocolGuid,
                                                Volumes_[Index].data()),
                EFI_SUCCESS);
    }
    EXPECT_EQ(gBS->UninstallProtocolInterface(Pathless_, &kEfiSimpleFileSystemProtocolGuid, &Fs_),
              EFI_SUCCESS);
    EXPECT_EQ(Model_.LeakReport(), "");
  }

  void AddVolume(UINT8 Tag) {
    Volumes_.push_back(VendorPath(Tag));
    EFI_HANDLE Handle = nullptr;
    // The null handle makes this call create a new one; the second install below then puts the
    // file system on that same handle.
    ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &kEfiDevicePathProtocolGuid,
                                            EFI_NATIVE_INTERFACE, Volumes_.back().data()),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &kEfiSimpleFileSystemProtocolGuid,
                                            EFI_NATIVE_INTERFACE, &Fs_),
              EFI_SUCCESS);
    VolumeHandles_.push_back(Handle);
  }

  // The device path for Path, compared by bytes; an empty vector stands for NULL.
  std::vector<UINT8> Resolve(const char16_t *Path) {
    EFI_DEVICE_PATH_PROTOCOL *Result = Shell_->GetDevicePathFromFilePath(Path);
    if (Result == nullptr) {
      return {};
    }
    std::vector<UINT8> Out = Bytes(Result);
    // The resolved path belongs to the caller. Pointers from GetDevicePathFromMap are different:
    // the tests read them and never free them.
    FreePool(Result);
    return Out;
  }

  FirmwareModel Model_;
  // Declared after Model_, so it is built on a live model and destroyed before it.
  StaticModuleBinding Binding_{Model_};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs_{};
  // The handles' device paths point into these buffers (moving the outer vector keeps them).
  std::vector<std::vector<UINT8>> Volumes_;
  std::vector<EFI_HANDLE> VolumeHandles_;
  EFI_HANDLE Pathless_ = nullptr;
  EFI_HANDLE ShellHandle_ = nullptr;
  EFI_SHELL_PROTOCOL *Shell_ = nullptr;
};

TEST_F(ShellProtocolTest, FileSystemsAreMappedInHandleOrder) {
  ASSERT_NE(Shell_->GetDevicePathFromMap(u"fs0:"), nullptr);
  EXPECT_EQ(Bytes(Shell_->GetDevicePathFromMap(u"fs0:")), Volumes_[0]);
  // Lookup ignores case and accepts a name without its colon.
  EXPECT_EQ(Bytes(Shell_->GetDevicePathFromMap(u"FS1")), Volumes_[1]);
  // The file system without a device path has not used up a number.
  EXPECT_EQ(Shell_->GetDevicePathFromMap(u"fs2:"), nullptr);
  // With no directory set yet, the first mapping is the current one, at its root.
  EXPECT_EQ(Text(Shell_->GetCurDir(nullptr)), u"fs0:\\");
  EXPECT_EQ(Text(Shell_->GetCurDir(u"fs1:")), u"fs1:\\");
}

TEST_F(ShellProtocolTest, FilePathsBecomeDevicePaths) {
  struct Row {
    const char16_t *Path;
    int Volume;  // -1: no device path
    const char16_t *File;
  };
  // These rows run with the current directory at fs0:\. In FS1:/boot/./x/../Image the slashes
  // become backslashes, the single dot is dropped and x is cancelled by the dots after it, leaving
  // \boot\Image. Going up from the root stays at the root, and doubled or trailing separators
  // disappear.
  const Row Before[] = {
      {u"fs0:Image", 0, u"\\Image"},
      {u"fs1:\\boot\\Image", 1, u"\\boot\\Image"},
      {u"FS1:/boot/./x/../Image", 1, u"\\boot\\Image"},
      {u"fs1:\\..\\..\\Image", 1, u"\\Image"},
      {u"fs1:\\boot\\\\Image\\", 1, u"\\boot\\Image"},
      {u"fs0:", 0, u"\\"},
      {u"Image", 0, u"\\Image"},
      {u"\\efi\\boot\\Image", 0, u"\\efi\\boot\\Image"},
      {u"fs9:Image", -1, nullptr},
      {u"", -1, nullptr},
  };
  for (const Row &R : Before) {
    // A volume of -1 expects the empty vector, which is what Resolve returns for a null result.
    std::vector<UINT8> Expected =
        R.Volume < 0 ? std::vector<UINT8>{} : FilePath(Volumes_[R.Volume], R.File);
    EXPECT_EQ(Resolve(R.Path), Expected) << testing::PrintToString(std::u16string(R.Path));
  }

  // With no file system given, a path that names one changes the current mapping as well as that
  // mapping's directory.
  ASSERT_EQ(Shell_->SetCurDir(nullptr, u"fs1:\\efi\\boot"), EFI_SUCCESS);
  EXPECT_EQ(Text(Shell_->GetCurDir(nullptr)), u"fs1:\\efi\\boot");
  EXPECT_EQ(Text(Shell_->GetCurDir(u"fs0:")), u"fs0:\\");
  // A mapped path without a leading backslash is relative to that mapping's own directory:
  // fs1:Image becomes \efi\boot\Image, while fs0:Image still starts at the root of fs0.
  const Row After[] = {
      {u"Image", 1, u"\\efi\\boot\\Image"},
      {u"..\\Image", 1, u"\\efi\\Image"},
      {u"./dtb/fdt.dtb", 1, u"\\efi\\boot\\dtb\\fdt.dtb"},
      {u"\\Image", 1, u"\\Image"},
      {u"fs1:Image", 1, u"\\efi\\boot\\Image"},
      {u"fs0:Image", 0, u"\\Image"},
  };
  for (const Row &R : After) {
    EXPECT_EQ(Resolve(R.Path), FilePath(Volumes_[R.Volume], R.File))
        << testing::PrintToString(std::u16string(R.Path));
  }
  EXPECT_EQ(Resolve(nullptr), std::vector<UINT8>{});
}

TEST_F(ShellProtocolTest, DevicePathsBecomeFilePaths) {
  // A mapping of a directory on fs0: the longest mapped part of a path names it.
  std::vector<UINT8> EfiDirectory = FilePath(Volumes_[0], u"\\efi");
  ASSERT_EQ(
      Shell_->SetMap(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(EfiDirectory.data()), u"efi:"),
      EFI_SUCCESS);
  // Two file nodes in a row, \boot and Image; the conversion has to put the missing backslash
  // between them.
  std::vector<UINT8> TwoNodes = FilePath(FilePath(Volumes_[1], u"\\boot"), u"Image");
  std::vector<UINT8> NotAFile = Volumes_[0];
  // Inserts the second volume's hardware node before the end node. The path then starts with a
  // mapped volume, but what follows is not a file-path node, so no shell path can name it.
  NotAFile.insert(NotAFile.end() - END_DEVICE_PATH_LENGTH, Volumes_[1].begin(),
                  Volumes_[1].end() - END_DEVICE_PATH_LENGTH);
  // The volume path is 24 bytes, so the file node starts at offset 20, where the end node was, and
  // the low byte of its length is at offset 22.
  std::vector<UINT8> Damaged = FilePath(Volumes_[0], u"\\x");
  // The file node's length says 2: shorter than its own header.
  Damaged[Volumes_[0].size() - END_DEVICE_PATH_LENGTH + 2] = 2;
  struct Row {
    const char *Name;
    std::vector<UINT8> Path;
    const char16_t *Text;
  };
  // In LongestMappingWins both fs0: and efi: match the start of the path. The shorter match would
  // give fs0:\efi\Image, so the row tells the two apart.
  const Row Rows[] = {
      {"FileOnAVolume", FilePath(Volumes_[1], u"\\efi\\Image"), u"fs1:\\efi\\Image"},
      {"NodesAreJoined", TwoNodes, u"fs1:\\boot\\Image"},
      {"VolumeAlone", Volumes_[1], u"fs1:\\"},
      {"LongestMappingWins", FilePath(EfiDirectory, u"Image"), u"efi:\\Image"},
      {"DotsAreResolved", FilePath(Volumes_[1], u"\\a\\..\\.\\Image"), u"fs1:\\Image"},
      {"UnmappedVolume", VendorPath(0x01), nullptr},
      {"OtherNodeAfterTheVolume", NotAFile, nullptr},
      {"DamagedPath", Damaged, nullptr},
  };
  for (const Row &R : Rows) {
    // The row is const and the member takes a non-const pointer, so it gets a copy.
    std::vector<UINT8> Path = R.Path;
    CHAR16 *Result = Shell_->GetFilePathFromDevicePath(
        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()));
    // Both sides go through Text, so a row that expects null compares as <null>.
    EXPECT_EQ(Text(Result), Text(R.Text)) << R.Name;
    if (Result != nullptr) {
      FreePool(Result);
    }
  }
  EXPECT_EQ(Shell_->GetFilePathFromDevicePath(nullptr), nullptr);
  EXPECT_EQ(Shell_->SetMap(nullptr, u"efi:"), EFI_SUCCESS);
}

TEST_F(ShellProtocolTest, CurrentDirectories) {
  // A name without a leading backslash is added to the current directory, here the root of fs0.
  EXPECT_EQ(Shell_->SetCurDir(nullptr, u"boot"), EFI_SUCCESS);
  EXPECT_EQ(Text(Shell_->GetCurDir(nullptr)), u"fs0:\\boot");
  EXPECT_EQ(Shell_->SetCurDir(u"fs1:", u"\\a\\b"), EFI_SUCCESS);
  EXPECT_EQ(Text(Shell_->GetCurDir(u"fs1")), u"fs1:\\a\\b");
  // Naming a file system does not make it the current one.
  EXPECT_EQ(Text(Shell_->GetCurDir(nullptr)), u"fs0:\\boot");
  // Applied to fs1's own directory \a\b, not to the current one on fs0, so the result is \a.
  EXPECT_EQ(Shell_->SetCurDir(u"fs1:", u".."), EFI_SUCCESS);
  EXPECT_EQ(Text(Shell_->GetCurDir(u"fs1:")), u"fs1:\\a");
  // An unknown mapping is reported as not found. Naming a file system inside the directory when
  // one is already given separately is an invalid parameter instead.
  EXPECT_EQ(Shell_->SetCurDir(nullptr, u"fs7:\\x"), EFI_NOT_FOUND);
  EXPECT_EQ(Shell_->SetCurDir(u"fs1:", u"fs0:\\x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Shell_->SetCurDir(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Text(Shell_->GetCurDir(u"fs7:")), u"<null>");
}

TEST_F(ShellProtocolTest, SetMapAddsRenamesAndRemoves) {
  std::vector<UINT8> Boot = VendorPath(0x70);
  auto *BootPath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Boot.data());
  EXPECT_EQ(Shell_->SetMap(BootPath, u"boot:"), EFI_SUCCESS);
  // The mapping was added in lower case and is found in upper case.
  EXPECT_EQ(Resolve(u"BOOT:\\Image"), FilePath(Boot, u"\\Image"));
  EXPECT_EQ(Text(Shell_->GetCurDir(u"boot:")), u"boot:\\");

  // The mapping text of a path to a file on it, and what is left of the path.
  std::vector<UINT8> OnBoot = FilePath(Boot, u"\\Image");
  // A separate variable, because the call moves the pointer it is given past the mapped part.
  // Afterwards it stands at the file node, as the type check shows.
  auto *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(OnBoot.data());
  EXPECT_EQ(Text(Shell_->GetMapFromDevicePath(&Remaining)), u"boot:");
  EXPECT_EQ(Remaining->Type, MEDIA_DEVICE_PATH);
  std::vector<UINT8> Elsewhere = VendorPath(0x01);
  auto *Unmapped = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Elsewhere.data());
  EXPECT_EQ(Shell_->GetMapFromDevicePath(&Unmapped), nullptr);

  // In turn: no colon, nothing before the colon, empty, a second colon, a backslash inside, and 17
  // characters before the colon. BootPath itself is valid, so the name alone causes the refusal.
  const char16_t *BadNames[] = {u"boot", u":", u"", u"a:b:", u"a\\b:", u"waytoolongmapname:"};
  for (const char16_t *Name : BadNames) {
    EXPECT_EQ(Shell_->SetMap(BootPath, Name), EFI_INVALID_PARAMETER)
        << testing::PrintToString(std::u16string(Name));
  }
  // A null path means removal, so a second removal of the same name finds nothing.
  EXPECT_EQ(Shell_->SetMap(nullptr, u"boot:"), EFI_SUCCESS);
  EXPECT_EQ(Shell_->GetDevicePathFromMap(u"boot:"), nullptr);
  EXPECT_EQ(Shell_->SetMap(nullptr, u"boot:"), EFI_NOT_FOUND);

  // Removing the current mapping moves the current directory to the first one left.
  ASSERT_EQ(Shell_->SetCurDir(nullptr, u"fs1:\\x"), EFI_SUCCESS);
  EXPECT_EQ(Shell_->SetMap(nullptr, u"fs1:"), EFI_SUCCESS);
  EXPECT_EQ(Text(Shell_->GetCurDir(nullptr)), u"fs0:\\");
}

TEST_F(ShellProtocolTest, RemappingFindsNewVolumes) {
  AddVolume(0x90);
  // The volume exists but the mappings date from the install, so fs2 appears only after the remap
  // below.
  EXPECT_EQ(Shell_->GetDevicePathFromMap(u"fs2:"), nullptr);
  ASSERT_EQ(ShellMapFileSystems(), EFI_SUCCESS);
  ASSERT_NE(Shell_->GetDevicePathFromMap(u"fs2:"), nullptr);
  EXPECT_EQ(Bytes(Shell_->GetDevicePathFromMap(u"fs2:")), Volumes_[2]);
}

TEST_F(ShellProtocolTest, PageBreakSwitch) {
  // Page break is off after an install.
  EXPECT_FALSE(Shell_->GetPageBreak());
  Shell_->EnablePageBreak();
  EXPECT_TRUE(Shell_->GetPageBreak());
  Shell_->DisablePageBreak();
  EXPECT_FALSE(Shell_->GetPageBreak());
}

// A caller of any member must never land on a NULL pointer.
TEST_F(ShellProtocolTest, EveryMemberIsCallable) {
  // Reads the protocol as an array of pointer-sized slots, which checks members this test has no
  // other reason to call. Slots 39 and 40 are left out because they hold data: the break event and
  // the two 32-bit version numbers, which share one slot where pointers are 8 bytes.
  const auto *Slots = reinterpret_cast<void *const *>(Shell_);
  const size_t FunctionSlots[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                  15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                  30, 31, 32, 33, 34, 35, 36, 37, 38, 41, 42, 43, 44};
  for (size_t Slot : FunctionSlots) {
    EXPECT_NE(Slots[Slot], nullptr) << "member slot " << Slot;
  }
  EXPECT_EQ(Shell_->MajorVersion, 2u);
  // Members without an implementation must still return a status, and FindFiles must leave the
  // caller's list null so nobody walks or frees it.
  EXPECT_EQ(Shell_->Execute(nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EFI_SHELL_FILE_INFO *List = nullptr;
  EXPECT_EQ(Shell_->FindFiles(u"*", &List), EFI_UNSUPPORTED);
  EXPECT_EQ(List, nullptr);
}

TEST(ShellProtocolAlone, WithoutFileSystemsNothingResolves) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model);
  EFI_HANDLE Handle = nullptr;
  // Installing succeeds with nothing to map; lookups then return null and a directory change
  // reports not found.
  ASSERT_EQ(ShellProtocolInstall(&Handle), EFI_SUCCESS);
  EFI_HANDLE Second = nullptr;
  // Only one shell can be installed at a time, even on a different handle.
  EXPECT_EQ(ShellProtocolInstall(&Second), EFI_ALREADY_STARTED);
  EFI_SHELL_PROTOCOL *Shell = ShellProtocolInstance();
  EXPECT_EQ(Shell->GetDevicePathFromFilePath(u"Image"), nullptr);
  EXPECT_EQ(Shell->GetCurDir(nullptr), nullptr);
  EXPECT_EQ(Shell->SetCurDir(nullptr, u"x"), EFI_NOT_FOUND);
  VOID *Found = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kEfiShellProtocolGuid, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Shell);
  EXPECT_EQ(ShellProtocolUninstall(Handle), EFI_SUCCESS);
  EXPECT_EQ(Model.LeakReport(), "");
}

// A test (or a run) that ends without the uninstall leaves the driver's state pointing into a
// model that is gone; the next model's install must start afresh instead of refusing.
TEST(ShellProtocolAlone, InstallAfterAModelWentAway) {
  {
    // Lives only in this inner block, so the model is destroyed with the shell still installed.
    FirmwareModel Gone;
    StaticModuleBinding Binding(Gone);
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(ShellProtocolInstall(&Handle), EFI_SUCCESS);
    // The shell's allocations are left behind on purpose, and the model is told to expect them.
    Gone.AcknowledgeLeaks();
  }
  FirmwareModel Model;
  StaticModuleBinding Binding(Model);
  // The instance left from the old model must not be handed out under the new one.
  EXPECT_EQ(ShellProtocolInstance(), nullptr);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(ShellProtocolInstall(&Handle), EFI_SUCCESS);
  ASSERT_NE(ShellProtocolInstance(), nullptr);
  EXPECT_EQ(ShellProtocolUninstall(Handle), EFI_SUCCESS);
  EXPECT_EQ(Model.LeakReport(), "");
}

// One volume for the sweeps below, set up on each fresh model and taken down after the run.
struct SweepVolume {
  // Static members let the setup and teardown lambdas, which capture nothing, share the volume
  // with the scenario. The path has to outlive each run because the installed protocol points into
  // it.
  static inline std::vector<UINT8> Path = VendorPath(0x20);
  static inline EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs{};
  static inline EFI_HANDLE Handle;
  static inline EFI_HANDLE ShellHandle;
};

// A sweep whose scenario starts from an installed shell (installing it is part of what fails).
AllocationSweep ShellSweep(std::function<bool(EFI_SHELL_PROTOCOL *)> Scenario) {
  AllocationSweep Sweep;
  // Builds the volume outside the scenario, where no StaticModuleBinding exists yet, so gBS is set
  // by hand.
  Sweep.Setup = [](FirmwareModel &Model) {
    gBS = Model.BootServices();
    // The statics keep their values between runs. A handle left from an earlier model would be
    // taken as an existing one instead of asking for a new handle.
    SweepVolume::Handle = nullptr;
    SweepVolume::ShellHandle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&SweepVolume::Handle, &kEfiDevicePathProtocolGuid,
                                            EFI_NATIVE_INTERFACE, SweepVolume::Path.data()),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->InstallProtocolInterface(&SweepVolume::Handle, &kEfiSimpleFileSystemProtocolGuid,
                                            EFI_NATIVE_INTERFACE, &SweepVolume::Fs),
              EFI_SUCCESS);
  };
  // Scenario is captured by value because the parameter is gone once ShellSweep returns, long
  // before the sweep calls it.
  Sweep.Scenario = [Scenario](FirmwareModel &Model) {
    StaticModuleBinding Binding(Model);
    // A failed install is an acceptable outcome and returns false, but it must be all or nothing:
    // a leftover instance or a handle already written to the caller is reported as a test failure.
    if (ShellProtocolInstall(&SweepVolume::ShellHandle) != EFI_SUCCESS) {
      if (ShellProtocolInstance() != nullptr) {
        ADD_FAILURE() << "a failed install left the shell installed";
      }
      if (SweepVolume::ShellHandle != nullptr) {
        ADD_FAILURE() << "a failed install handed out a handle that went with its protocol";
      }
      return false;
    }
    return Scenario(ShellProtocolInstance());
  };
  Sweep.Teardown = [](FirmwareModel &Model) {
    gBS = Model.BootServices();
    // A run may have failed before or after the install succeeded, so the shell is uninstalled
    // only if it is there. The volume comes off in either case.
    if (ShellProtocolInstance() != nullptr) {
      EXPECT_EQ(ShellProtocolUninstall(SweepVolume::ShellHandle), EFI_SUCCESS);
    }
    EXPECT_EQ(gBS->UninstallProtocolInterface(SweepVolume::Handle,
                                              &kEfiSimpleFileSystemProtocolGuid, &SweepVolume::Fs),
              EFI_SUCCESS);
    EXPECT_EQ(gBS->UninstallProtocolInterface(SweepVolume::Handle, &kEfiDevicePathProtocolGuid,
                                              SweepVolume::Path.data()),
              EFI_SUCCESS);
    gBS = nullptr;
  };
  return Sweep;
}

TEST(ShellProtocolAlone, AllocationFailuresLeaveNothingBehind) {
  // Returns false when a call reports failure, which is expected while allocations are being
  // refused. Only a run in which each step works and the bytes match returns true.
  AllocationSweep Sweep = ShellSweep([](EFI_SHELL_PROTOCOL *Shell) {
    if (Shell->SetCurDir(nullptr, u"fs0:\\efi\\boot") != EFI_SUCCESS) {
      return false;
    }
    // From \efi\boot the two dots lead to \efi, so the path must end in \efi\Image.
    EFI_DEVICE_PATH_PROTOCOL *Path = Shell->GetDevicePathFromFilePath(u"..\\Image");
    if (Path == nullptr) {
      return false;
    }
    // Compared before the free, and the result kept, so the path is released whether or not it
    // matches.
    bool Passed = Bytes(Path) == FilePath(SweepVolume::Path, u"\\efi\\Image");
    FreePool(Path);
    return Passed;
  });
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 0u);
}

// Mapping changes and the way back from device paths to shell paths under allocation failures:
// a SetMap that fails leaves the mappings as they were (no half-made mapping, the old path of a
// re-pointed one), and nothing leaks on any path.
TEST(ShellProtocolAlone, MappingChangesAndFilePathsUnderAllocationFailures) {
  AllocationSweep Sweep = ShellSweep([](EFI_SHELL_PROTOCOL *Shell) {
    std::vector<UINT8> First = VendorPath(0x60);
    std::vector<UINT8> Second = VendorPath(0x70);
    auto *FirstPath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(First.data());
    auto *SecondPath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Second.data());
    if (Shell->SetMap(FirstPath, u"boot:") != EFI_SUCCESS) {
      // After a failed add, neither a device path nor a current directory may be found under the
      // new name.
      if (Shell->GetDevicePathFromMap(u"boot:") != nullptr ||
          Shell->GetCurDir(u"boot:") != nullptr) {
        ADD_FAILURE() << "a failed SetMap left a mapping behind";
      }
      return false;
    }
    // The name exists already, so this points it at another path. If that fails, the lookup must
    // still give the bytes of First, which means the old path cannot be given up before the new
    // one is ready.
    if (Shell->SetMap(SecondPath, u"boot:") != EFI_SUCCESS) {
      const EFI_DEVICE_PATH_PROTOCOL *Kept = Shell->GetDevicePathFromMap(u"boot:");
      if (Kept == nullptr || Bytes(Kept) != First) {
        ADD_FAILURE() << "a failed re-point lost the mapping's path";
      }
      return false;
    }
    // The two nodes join to \efi\..\Image, which resolves to \Image on the mapping's second path.
    std::vector<UINT8> OnSecond = FilePath(FilePath(Second, u"\\efi"), u"..\\Image");
    CHAR16 *ShellPath = Shell->GetFilePathFromDevicePath(
        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(OnSecond.data()));
    if (ShellPath == nullptr) {
      return false;
    }
    // The result is held in Passed rather than returned at once, so the buffer is freed and the
    // remaining steps still run.
    bool Passed = std::u16string(ShellPath) == u"boot:\\Image";
    FreePool(ShellPath);
    if (Shell->SetCurDir(u"boot:", u"\\efi") != EFI_SUCCESS) {
      return false;
    }
    Passed = Passed && Text(Shell->GetCurDir(u"boot:")) == u"boot:\\efi";
    // The removal comes first in the condition, so it is carried out even when an earlier
    // comparison has failed.
    return Shell->SetMap(nullptr, u"boot:") == EFI_SUCCESS && Passed &&
           Shell->GetDevicePathFromMap(u"boot:") == nullptr;
  });
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // The scenario covers the install, two mapping changes, a conversion and a directory change, so
  // a sweep with three failure points or fewer is taken as not having reached enough of it.
  EXPECT_GT(Result.FailurePointsTried, 3u);
}

}  // namespace
