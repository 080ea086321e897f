// A real arm64 Linux kernel (Debian's) started by the Bootkite image on the firmware model, with
// the test's busybox initramfs and a tree compiled from a qemu-virt-like source: where the
// kernel landed and what its image header says there, where the RAM disk is and that it is the
// archive's bytes, the processor at the hand-off, and the final tree as dtc reads it back.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/hosts/boot_platform.h"
#include "tests/support/command_output.h"
#include "tests/support/leak_check.h"
#include "tests/support/scratch_directory.h"
#include "tests/unit/bootkite/device_tree/device_tree_fixture.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

std::string Read(const std::string &Path) {
  std::ifstream File(Path);
  return std::string((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

TEST(LinuxOnTheModel, DebiansKernelIsPlacedAndHandedItsTreeAndRamDisk) {
  const std::string Kernel = std::string(PAYLOAD_DIR) + "/kernel-arm64/Image";
  const std::string Busybox = std::string(PAYLOAD_DIR) + "/busybox-arm64/bin/busybox";
  if (!std::filesystem::exists(Kernel) || !std::filesystem::exists(Busybox)) {
    GTEST_SKIP() << "no arm64 kernel or busybox in " PAYLOAD_DIR
                 << " (scripts/fetch_boot_payload_arm64.sh fetches them)";
  }
  ScratchDirectory Scratch;
  const std::string Volume = Scratch.Sub("volume");
  std::filesystem::copy_file(Kernel, Volume + "/Image");
  CommandResult Made = RunCommand("python3 " MAKE_INITRAMFS " --busybox " + Busybox + " --output " +
                                  Volume + "/initrd.cpio 2>&1");
  ASSERT_TRUE(Made.Started && Made.ExitCode == 0) << Made.Output;
  std::string Why;
  Bytes Tree = CompileDts(Read(VIRT_DTS), &Why);
  if (Tree.empty()) {
    GTEST_SKIP() << Why;
  }
  Scratch.Write("volume/virt.dtb", Tree);
  const Bytes Image = ReadFile(Volume + "/Image");
  const Bytes Initrd = ReadFile(Volume + "/initrd.cpio");
  ASSERT_GT(Image.size(), 64u);
  ASSERT_EQ(std::memcmp(Image.data() + 56, "ARM\x64", 4), 0) << "a raw arm64 Image";

  BootPlatform Platform;
  ASSERT_EQ(Platform.SetUpError(), "");
  Platform.Model().Devices().Cpu().SetExceptionLevel(2);
  ASSERT_NE(Platform.AddVolume(Volume, u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)", &Why),
            nullptr)
      << Why;
  ASSERT_EQ(Platform.InstallShell(), EFI_SUCCESS);
  Platform.StartFromShell(NETRUNE_HOST_IMAGE_DIR "/Bootkite.so",
                          u"Bootkite fs0:Image -f fs0:initrd.cpio -d fs0:virt.dtb "
                          u"-c \"console=ttyAMA0 earlycon=pl011,0x9000000 rdinit=/init\"");
  const HandOffReport *R = Platform.Model().LastHandOff();
  ASSERT_NE(R, nullptr) << Platform.Model().Console().Transcript();
  EXPECT_TRUE(Platform.Model().RunFailures().empty()) << Platform.Model().RunFailures().front();

  // The kernel at the base of RAM + 0x80000, whole, its header readable there.
  EXPECT_EQ(R->Entry, 0x40080000u);
  const UINT8 *Placed = reinterpret_cast<const UINT8 *>(R->Entry);
  EXPECT_EQ(std::memcmp(Placed, Image.data(), Image.size()), 0);
  UINT64 ImageSize = 0;
  std::memcpy(&ImageSize, Placed + 16, sizeof(ImageSize));
  EXPECT_GE(ImageSize, Image.size()) << "the header's image size covers the file";
  EXPECT_EQ(std::memcmp(Placed + 56, "ARM\x64", 4), 0);

  // The processor as the boot protocol asks.
  EXPECT_EQ(R->ExceptionLevel, 2u);
  EXPECT_EQ(R->X[1], 0u);
  EXPECT_EQ(R->X[2], 0u);
  EXPECT_EQ(R->X[3], 0u);
  EXPECT_FALSE(R->SctlrM || R->SctlrC || R->SctlrI);
  EXPECT_TRUE(R->DaifI && R->DaifF && R->CachesCleanedBeforeOff && R->BootServicesExited);

  // The final tree: in reach of the kernel's early mapping, 8-byte aligned, completed.
  const VOID *Fdt = reinterpret_cast<const VOID *>(R->X[0]);
  ASSERT_EQ(fdt_check_header(Fdt), 0);
  EXPECT_EQ(R->X[0] % 0x200000, 0u) << "the tree is placed on the loader's 2 MiB alignment";
  EXPECT_LT(R->X[0], 0x40000000u + 0x20000000u);
  EXPECT_EQ(StringProperty(Fdt, "/chosen", "bootargs"),
            "console=ttyAMA0 earlycon=pl011,0x9000000 rdinit=/init");
  std::vector<UINT64> Start = Cells64(Fdt, "/chosen", "linux,initrd-start");
  std::vector<UINT64> End = Cells64(Fdt, "/chosen", "linux,initrd-end");
  ASSERT_EQ(Start.size(), 1u);
  ASSERT_EQ(End.size(), 1u);
  EXPECT_EQ(End[0] - Start[0], Initrd.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Start[0]), Initrd.data(), Initrd.size()), 0);
  EXPECT_GE(Start[0], R->Entry + ImageSize) << "the RAM disk is clear of the kernel's image";
  EXPECT_EQ(Cells64(Fdt, "/memory@40000000", "reg"), (std::vector<UINT64>{0x40000000, 0x40000000}))
      << "the tree's own memory node is kept";
  const std::string Source = DecompileTree(Fdt);
  EXPECT_NE(Source.find("compatible = \"linux,dummy-virt\";"), std::string::npos) << Source;
  EXPECT_NE(Source.find("stdout-path = \"/pl011@9000000\";"), std::string::npos) << Source;
  EXPECT_NE(Source.find("bootargs = \"console=ttyAMA0"), std::string::npos) << Source;
}

}  // namespace
