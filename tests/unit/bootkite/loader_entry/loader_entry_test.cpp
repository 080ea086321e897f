// The Bootkite image started in its two invocation modes on the host platform: the argument
// cases of each mode with the exact console text and status, the paths that reach the kernel
// (shell paths, device-path text, the command line in the final tree), the missing-service
// cases, and an allocation sweep over a failing and a succeeding run.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "bootkite/loader_strings.h"
#include "common/lib/globals.h"
#include "platform/core/alloc_sweep.h"
#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/drivers/hii/hii_database.h"
#include "platform/hosts/boot_platform.h"
#include "tests/support/leak_check.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_bytes.h"
#include "tests/unit/bootkite/device_tree/device_tree_fixture.h"
#include "uefi/protocol/configuration_tables.h"
#include "uefi/protocol/hii_database.h"

namespace {

const std::string kImage = std::string(NETRUNE_HOST_IMAGE_DIR) + "/Bootkite.so";
const std::u16string kVolume = u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";

const char kTree[] = R"(/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  chosen { bootargs = "from-tree"; };
};
)";

const char kUsageStart[] =
    "USAGE:\r\n"
    "Bootkite KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n"
    "\r\n"
    " -f  Path to the RAM root file system.\r\n"
    " -a  Indicate a Linux kernel with ATAG support.\r\n"
    " -b  Path to the Flat Device Tree.\r\n"
    " -c  Linux Kernel command line.\r\n"
    "\r\n";

// The files of the volume, written once for all the tests.
class VolumeFiles {
 public:
  VolumeFiles() {
    std::string Why;
    Tree_ = CompileDts(kTree, &Why);
    Scratch_.Write("volume/Image", RandomBytes(0x10000, 1));
    Scratch_.Write("volume/initrd", RandomBytes(0x3000, 2));
    Scratch_.Write("volume/tree.dtb", Tree_);
    Directory_ = Scratch_.Sub("volume");
    Why_ = Why;
  }
  const std::string &Directory() const { return Directory_; }
  bool HasTree() const { return !Tree_.empty(); }
  const std::string &Why() const { return Why_; }

 private:
  ScratchDirectory Scratch_;
  Bytes Tree_;
  std::string Directory_;
  std::string Why_;
};

const VolumeFiles &Files() {
  static VolumeFiles *Made = new VolumeFiles();
  return *Made;
}

// What one run showed: the image's status, the console text, and the kernel's tree when the run
// reached the hand-off.
struct Outcome {
  EFI_STATUS Status = EFI_NOT_STARTED;
  std::string Console;
  bool HandedOff = false;
  std::string Bootargs;
  UINT64 InitrdSize = 0;
  size_t PackageLists = 0;  // still registered after a run that came back
};

enum class Mode { Shell, BootOption };

const char kFirmwareTree[] = R"(/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  chosen { bootargs = "from-firmware"; };
};
)";

// The volume added (and mapped as fs0: in shell mode), and a tree of the firmware's own in the
// configuration table, as U-Boot publishes one.
void Prepare(BootPlatform &Platform, Mode How) {
  std::string Why;
  EXPECT_EQ(Platform.SetUpError(), "");
  Bytes Tree = CompileDts(kFirmwareTree, &Why);
  ASSERT_FALSE(Tree.empty()) << Why;
  ASSERT_EQ(Platform.PublishDeviceTree(Tree), EFI_SUCCESS);
  EXPECT_NE(Platform.AddVolume(Files().Directory(), kVolume, &Why), nullptr) << Why;
  if (How == Mode::Shell) {
    EXPECT_EQ(Platform.InstallShell(), EFI_SUCCESS);
  }
}

// One run: on a fresh platform, or on one Prepare made ready.
Outcome RunLoader(Mode How, const std::u16string &Arguments, BootPlatform *Given = nullptr) {
  std::optional<BootPlatform> Own;
  if (Given == nullptr) {
    Prepare(Own.emplace(), How);
  }
  BootPlatform &Platform = Given != nullptr ? *Given : *Own;
  Outcome Out;
  if (How == Mode::Shell) {
    Out.Status = Platform.StartFromShell(kImage, Arguments);
  } else {
    Out.Status = Platform.StartAsBootOption(kImage, Arguments);
  }
  FirmwareModel &Model = Platform.Model();
  Out.Console = Model.Console().Transcript();
  const HandOffReport *R = Model.LastHandOff();
  if (R != nullptr) {
    Out.HandedOff = true;
    const VOID *Fdt = reinterpret_cast<const VOID *>(R->X[0]);
    Out.Bootargs = StringProperty(Fdt, "/chosen", "bootargs");
    std::vector<UINT64> Start = Cells64(Fdt, "/chosen", "linux,initrd-start");
    std::vector<UINT64> End = Cells64(Fdt, "/chosen", "linux,initrd-end");
    if (Start.size() == 1 && End.size() == 1) {
      Out.InitrdSize = End[0] - Start[0];
    }
  } else {
    Out.PackageLists = HiiDatabasePackageListCount();
  }
  EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
  return Out;
}

std::string Error(const char *Status) {
  return std::string("Linux boot loader error - ") + Status + ".\r\n";
}

class LoaderEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Files().HasTree()) {
      GTEST_SKIP() << Files().Why();
    }
  }
};

struct RefusedCase {
  const char16_t *Arguments;
  EFI_STATUS Status;
  std::string Console;  // exact; a leading usage text is written as kUsageStart + "..."
};

void CheckRefusals(Mode How, const std::vector<RefusedCase> &Cases) {
  for (const RefusedCase &C : Cases) {
    std::u16string Arguments = C.Arguments;
    SCOPED_TRACE(std::string(Arguments.begin(), Arguments.end()));
    Outcome Out = RunLoader(How, Arguments);
    EXPECT_EQ(Out.Status, C.Status);
    EXPECT_FALSE(Out.HandedOff);
    if (C.Console.rfind(kUsageStart, 0) == 0) {
      // The usage text, whole, then the line that ends every failed run.
      EXPECT_EQ(Out.Console.rfind(kUsageStart, 0), 0u) << Out.Console;
      EXPECT_NE(Out.Console.find("EXAMPLES:\r\n"), std::string::npos);
      const std::string Last = C.Console.substr(sizeof(kUsageStart) - 1);
      ASSERT_GE(Out.Console.size(), Last.size());
      EXPECT_EQ(Out.Console.substr(Out.Console.size() - Last.size()), Last);
    } else {
      EXPECT_EQ(Out.Console, C.Console);
    }
    EXPECT_EQ(Out.PackageLists, 0u) << "the string package is removed at the end";
  }
}

TEST_F(LoaderEntryTest, ShellModeRefusalsSayWhyAndEndInTheSummaryLine) {
  CheckRefusals(
      Mode::Shell,
      {
          {u"Bootkite", EFI_INVALID_PARAMETER,
           std::string(kUsageStart) + Error("Invalid Parameter")},
          {u"Bootkite fs0:Image extra", EFI_INVALID_PARAMETER,
           std::string(kUsageStart) + Error("Invalid Parameter")},
          // -b is the shell's page-break flag: the tree's name becomes a second
          // positional argument.
          {u"Bootkite fs0:Image -b fs0:tree.dtb", EFI_INVALID_PARAMETER,
           std::string(kUsageStart) + Error("Invalid Parameter")},
          {u"Bootkite fs0:Image -x", EFI_VOLUME_CORRUPTED,
           "Invalid parameter : '-x'\r\n" + Error("Volume Corrupt")},
          // A message is cut to 79 characters, its line end included.
          {(u"Bootkite fs0:Image -" + std::u16string(80, u'x')).c_str(), EFI_VOLUME_CORRUPTED,
           "Invalid parameter : '-" + std::string(57, 'x') + Error("Volume Corrupt")},
          {u"Bootkite fs0:Image -a 2272 -d fs0:tree.dtb", EFI_OUT_OF_RESOURCES,
           "The Linux Kernel can not have both ATAG and FDT support.\r\n" +
               Error("Out of Resources")},
          {u"Bootkite fs0:Image -a 2272", EFI_UNSUPPORTED, Error("Unsupported")},
          {u"Bootkite fs0:Image -a many", EFI_UNSUPPORTED, Error("Unsupported")},
          {u"Bootkite fs0:Missing -d fs0:tree.dtb", EFI_NOT_FOUND,
           "ERROR: Did not find Linux kernel (Not Found).\r\n" + Error("Not Found")},
          {u"Bootkite fs0:Image -d fs0:tree.dtb -f fs0:none", EFI_NOT_FOUND,
           "ERROR: Did not find initrd image (Not Found).\r\n" + Error("Not Found")},
      });
}

TEST_F(LoaderEntryTest, BootOptionRefusalsSayWhyAndEndInTheSummaryLine) {
  const std::u16string K = kVolume + u"/\\Image";
  const std::string Bad = "Invalid Parameter";
  CheckRefusals(
      Mode::BootOption,
      {
          {u"", EFI_INVALID_PARAMETER, std::string(kUsageStart) + Error("Invalid Parameter")},
          {u"   ", EFI_INVALID_PARAMETER, std::string(kUsageStart) + Error("Invalid Parameter")},
          {u"-f x", EFI_NOT_FOUND,
           "Path to the Linux kernel not defined.\r\n" + Error("Not Found")},
          {(K + u" foo").c_str(), EFI_INVALID_PARAMETER,
           "Invalid flag or flag value 'fo'.\r\n" + Error(Bad.c_str())},
          {(K + u" -b x").c_str(), EFI_INVALID_PARAMETER,
           "Invalid flag or flag value '-b'.\r\n" + Error(Bad.c_str())},
          {(K + u" -b").c_str(), EFI_INVALID_PARAMETER,
           "Missing value for flag '-b'\r\n" + Error(Bad.c_str())},
          {(K + u" -c \"\"").c_str(), EFI_INVALID_PARAMETER,
           "Missing value for flag '-c'\r\n" + Error(Bad.c_str())},
          {(K + u" -f -c").c_str(), EFI_INVALID_PARAMETER,
           "Missing value for flag '-f'\r\n" + Error(Bad.c_str())},
          {(K + u" -d x -a 1").c_str(), EFI_INVALID_PARAMETER,
           "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error(Bad.c_str())},
          {(K + u" -a 1 -d x").c_str(), EFI_INVALID_PARAMETER,
           "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error(Bad.c_str())},
          {(K + u" -a 1").c_str(), EFI_UNSUPPORTED, Error("Unsupported")},
          {u"Pci(1,x)/\\Image", EFI_INVALID_PARAMETER, Error(Bad.c_str())},
      });
}

TEST_F(LoaderEntryTest, WhatReachesTheKernel) {
  const std::u16string V = kVolume + u"/\\";
  struct Case {
    Mode How;
    std::u16string Arguments;
    std::string Bootargs;
    UINT64 InitrdSize;
  };
  const Case Cases[] = {
      // Shell paths, with and without the mapping, and device-path text in shell mode.
      {Mode::Shell, u"Bootkite fs0:Image -d fs0:tree.dtb -f fs0:initrd -c root=/dev/ram0",
       "root=/dev/ram0", 0x3000},
      {Mode::Shell, u"Bootkite Image -d tree.dtb -c \"console=ttyAMA0 quiet\"",
       "console=ttyAMA0 quiet", 0},
      {Mode::Shell, u"Bootkite " + V + u"Image -d " + V + u"tree.dtb -f fs0:initrd -c x", "x",
       0x3000},
      {Mode::Shell, u"Bootkite fs0:Image -d tree.dtb -c ^\"", "\"", 0},
      {Mode::Shell, u"Bootkite fs0:Image -d tree.dtb", "from-tree", 0},
      {Mode::Shell, u"Bootkite fs0:Image -a 4294967295 -c y", "y", 0},
      {Mode::Shell, u"Bootkite fs0:Image", "from-firmware", 0},
      // Boot-option mode: quotes, carets, repeats, an empty argument passed over, and a
      // character beyond ASCII narrowed to its low byte.
      {Mode::BootOption,
       V + u"Image -f " + V + u"initrd -d " + V + u"tree.dtb -c \"console=ttyAMA0 quiet\"",
       "console=ttyAMA0 quiet", 0x3000},
      {Mode::BootOption, V + u"Image -d " + V + u"tree.dtb -c ^\"quiet^\"", "\"quiet\"", 0},
      {Mode::BootOption, V + u"Image -d " + V + u"tree.dtb -c one -c two", "two", 0},
      {Mode::BootOption, V + u"Image \"\" -d " + V + u"tree.dtb -c z", "z", 0},
      {Mode::BootOption, V + u"Image -a 4294967295 -c caf\u00e9", "caf\xe9", 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Arguments.begin(), C.Arguments.end()));
    Outcome Out = RunLoader(C.How, C.Arguments);
    ASSERT_TRUE(Out.HandedOff) << Out.Console;
    EXPECT_EQ(Out.Bootargs, C.Bootargs);
    EXPECT_EQ(Out.InitrdSize, C.InitrdSize);
    EXPECT_EQ(Out.Console, "");
  }
}

TEST_F(LoaderEntryTest, LoadOptionsWithoutATerminatorAreReadOnlyAsFarAsTheirSize) {
  BootPlatform Platform;
  std::string Why;
  ASSERT_NE(Platform.AddVolume(Files().Directory(), kVolume, &Why), nullptr) << Why;
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Platform.Model().Images().LoadImageFile(kImage, &Image), EFI_SUCCESS);
  // The options fill their buffer exactly, with "-c abc" as the last word and no NUL.
  std::u16string Text = kVolume + u"/\\Image -d " + kVolume + u"/\\tree.dtb -c abc";
  std::vector<CHAR16> Exact(Text.begin(), Text.end());
  ASSERT_EQ(Platform.Model().Images().SetLoadOptions(
                Image, Exact.data(), static_cast<UINT32>(Exact.size() * sizeof(CHAR16))),
            EFI_SUCCESS);
  Platform.Model().Images().StartImage(Image, nullptr, nullptr);
  const HandOffReport *R = Platform.Model().LastHandOff();
  ASSERT_NE(R, nullptr) << Platform.Model().Console().Transcript();
  EXPECT_EQ(StringProperty(reinterpret_cast<const VOID *>(R->X[0]), "/chosen", "bootargs"), "abc");
}

TEST_F(LoaderEntryTest, WithoutItsServicesTheLoaderStopsSilently) {
  struct Case {
    const char *Name;
    const EFI_GUID *Missing;
  };
  const Case Cases[] = {
      {"no device-path-from-text protocol", &kEfiDevicePathFromTextProtocolGuid},
      {"no HII database", &kEfiHiiDatabaseProtocolGuid},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    BootPlatform Platform;
    VOID *Interface = nullptr;
    ASSERT_EQ(gBS->LocateProtocol(C.Missing, nullptr, &Interface), EFI_SUCCESS);
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    ASSERT_EQ(gBS->LocateHandle(ByProtocol, C.Missing, nullptr, &Size, &Handle), EFI_SUCCESS);
    ASSERT_EQ(gBS->UninstallProtocolInterface(Handle, C.Missing, Interface), EFI_SUCCESS);
    Prepare(Platform, Mode::BootOption);
    Outcome Out = RunLoader(Mode::BootOption, kVolume + u"/\\Image", &Platform);
    EXPECT_EQ(Out.Status, EFI_NOT_FOUND);
    EXPECT_EQ(Out.Console, "");
    ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, C.Missing, EFI_NATIVE_INTERFACE, Interface),
              EFI_SUCCESS);
  }
}

TEST_F(LoaderEntryTest, EveryAllocationFailureIsReportedAndLeavesNothingBehind) {
  struct Case {
    const char *Name;
    Mode How;
    std::u16string Arguments;
    const char *Expected;  // what the clean run prints; empty: it reaches the kernel
  };
  const Case Cases[] = {
      {"a refused flag", Mode::BootOption, kVolume + u"/\\Image -c x -q y",
       "Invalid flag or flag value '-q'."},
      {"a kernel that is not there", Mode::Shell, u"Bootkite fs0:Missing -c \"a b\" -f fs0:initrd",
       "ERROR: Did not find Linux kernel (Not Found)."},
      {"a boot", Mode::BootOption,
       kVolume + u"/\\Image -d " + kVolume + u"/\\tree.dtb -f " + kVolume + u"/\\initrd -c x", ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Platform = std::make_unique<std::optional<BootPlatform>>();
    AllocationSweep Sweep;
    Sweep.Setup = [&](FirmwareModel &Model) {
      // The range list's entries are a pool precondition (asserted): past the assertion the
      // loader goes on with what it has.
      Model.Devices().SetAssertionBehaviour(DeviceModels::AssertionBehaviour::Return);
      Prepare(Platform->emplace(Model), C.How);
    };
    Sweep.Scenario = [&](FirmwareModel &) {
      Outcome Out = RunLoader(C.How, C.Arguments, &**Platform);
      // Short of pool the loader may fail at any step (even its messages may be lost then), but
      // it never claims success without the kernel.
      EXPECT_TRUE(Out.HandedOff || EFI_ERROR(Out.Status)) << Out.Console;
      return std::string(C.Expected).empty() ? Out.HandedOff
                                             : Out.Console.find(C.Expected) != std::string::npos;
    };
    Sweep.Teardown = [&](FirmwareModel &) { Platform->reset(); };
    AllocationSweepResult R = Sweep.Run();
    EXPECT_TRUE(R.Ok()) << R.Text();
    EXPECT_GT(R.FailurePointsTried, 10u);
  }
}

}  // namespace
