// LaunchWithDeviceTree from a running image on the firmware model, with the kernel, RAM disk and
// tree as files of a directory volume: where the kernel is placed (and that a move reserves its
// destination first), what the kernel is told of the RAM disk (legacy header or not) and of the
// tree (a file or the firmware's table), and each failure with its console message and with
// everything it had loaded given back.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <optional>
#include <string>

#include "bootkite/launch.h"
#include "bootkite/loader_settings.h"
#include "common/lib/globals.h"
#include "platform/core/console.h"
#include "platform/core/memory.h"
#include "platform/hosts/boot_platform.h"
#include "tests/support/leak_check.h"
#include "tests/support/memory_map.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_bytes.h"
#include "tests/unit/bootkite/device_tree/device_tree_fixture.h"
#include "uefi/protocol/configuration_tables.h"

namespace {

// AddFiles mounts the volume under this text and File builds its paths from it, so the two have to
// agree for a path to lead to a file.
const std::u16string kVolumeText = u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";

// The bootargs value here differs from the command lines the tests pass, so a tree that reached
// the kernel without the command line applied would show "from-tree".
const char kTree[] = R"(/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  chosen { bootargs = "from-tree"; };
};
)";

// What the image's entry passes on (nothing with a destructor: the hand-off unwinds past it).
struct LAUNCH_RUN {
  EFI_PHYSICAL_ADDRESS Base;
  EFI_DEVICE_PATH_PROTOCOL *Kernel;
  EFI_DEVICE_PATH_PROTOCOL *Initrd;
  EFI_DEVICE_PATH_PROTOCOL *Tree;
  const CHAR8 *CommandLine;
  // Run seeds this with EFI_NOT_STARTED, and the value survives only if the launch never comes
  // back.
  EFI_STATUS Returned;
};
// An image entry takes just the handle and the system table, so the arguments and the result
// travel through this global.
LAUNCH_RUN gRun;

EFI_STATUS EFIAPI LaunchEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
  gImageHandle = Image;
  // The assignment happens only when the launch returns with an error; a hand-off unwinds past
  // this frame and leaves the seeded status in place.
  gRun.Returned =
      LaunchWithDeviceTree(gRun.Base, gRun.Kernel, gRun.Initrd, gRun.Tree, gRun.CommandLine);
  return gRun.Returned;
}

// Widens unit by unit without decoding, so names have to be plain ASCII.
std::u16string Widen(const std::string &Text) {
  return std::u16string(Text.begin(), Text.end());
}

// A model with a volume holding the files, the paths to them, and the launch run in an image.
class LaunchTest : public ::testing::Test {
 protected:
  // Starts a fresh firmware for a test or a table row. Pointers into the previous one, including
  // Model_ and any hand-off report, are dead from the reset on.
  void Make(const ModelConfig &Config = {}) {
    Platform_.reset();
    Platform_.emplace(Config);
    ASSERT_EQ(Platform_->SetUpError(), "");
    Model_ = &Platform_->Model();
  }
  // Each call writes to a directory of its own, and Volumes_ keeps counting across Make, so a row
  // never sees files an earlier row left in the scratch directory. All volumes carry the same
  // device path text, which is why the tests call this once per model.
  void AddFiles(const std::vector<std::pair<std::string, Bytes>> &Files) {
    const std::string Sub = "volume" + std::to_string(Volumes_++);
    for (const auto &File : Files) {
      Scratch_.Write(Sub + "/" + File.first, File.second);
    }
    std::string Why;
    ASSERT_NE(Platform_->AddVolume(Scratch_.Sub(Sub), kVolumeText, &Why), nullptr) << Why;
  }
  // Builds the path only and does not look for the file; the failure rows use it to name files
  // that do not exist.
  EFI_DEVICE_PATH_PROTOCOL *File(const char *Name) {
    return Platform_->Path(kVolumeText + u"/\\" + Widen(Name));
  }
  // Google Test's ASSERT macros need a function returning void, so a compile error is recorded
  // with ADD_FAILURE and the caller goes on with an empty blob.
  Bytes Tree() {
    std::string Why;
    Bytes Blob = CompileDts(kTree, &Why);
    if (Blob.empty()) {
      ADD_FAILURE() << Why;
    }
    return Blob;
  }
  // Blocks Pages pages at Address, as other firmware data would.
  void Occupy(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
    ASSERT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, Pages, &Address),
              EFI_SUCCESS);
    // Reached only when the allocation succeeded, so Vacate frees nothing that was not taken here.
    Occupied_.push_back({Address, Pages});
  }
  // Needs boot services that are still up, so it suits a launch that failed. Rows that end in a
  // hand-off drop the whole platform instead.
  void Vacate() {
    for (const auto &Range : Occupied_) {
      gBS->FreePages(Range.first, Range.second);
    }
    Occupied_.clear();
  }
  EFI_STATUS Run(EFI_PHYSICAL_ADDRESS Base, EFI_DEVICE_PATH_PROTOCOL *Kernel,
                 EFI_DEVICE_PATH_PROTOCOL *Initrd, EFI_DEVICE_PATH_PROTOCOL *TreePath,
                 const CHAR8 *CommandLine = nullptr) {
    // EFI_NOT_STARTED coming back from Run therefore means that the launch did not return, and
    // LastHandOff then tells where the processor went.
    gRun = LAUNCH_RUN{Base, Kernel, Initrd, TreePath, CommandLine, EFI_NOT_STARTED};
    Model_->Images().RunStaticImage(LaunchEntry);
    return gRun.Returned;
  }
  // Sums over all descriptors of the type, so a before and after comparison holds even if the map
  // is split differently in between.
  UINT64 PagesOf(UINT32 Type) {
    UINT64 Pages = 0;
    for (const EFI_MEMORY_DESCRIPTOR &D : ModelMemoryMap(*Model_)) {
      Pages += D.Type == Type ? D.NumberOfPages : 0;
    }
    return Pages;
  }
  std::string Console() { return WithoutCarriageReturns(Model_->Console().Transcript()); }

  // Declared before Platform_ and so destroyed after it: the directories behind the volumes
  // outlast the platform that uses them.
  ScratchDirectory Scratch_;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> Occupied_;
  unsigned Volumes_ = 0;
  std::optional<BootPlatform> Platform_;
  // Borrowed from Platform_; valid from Make until the next Platform_.reset().
  FirmwareModel *Model_ = nullptr;
};

TEST_F(LaunchTest, TheKernelIsPlacedAt0x80000IntoA2MiBBlock) {
  struct Case {
    const char *Name;
    UINT64 Base;
    UINTN KernelSize;
    bool BlockPreferred;  // the pages at base + 0x80000 are taken
    UINT64 LoadedAt;      // offset from the base where the fallback puts it
    UINT64 Expected;      // offset from the base the kernel is entered at
  };
  // With the preferred place taken, the load ends at base + 0x08000000: 0x08000000 - 0x3FF000 =
  // 0x07C01000, and 0x08000000 - 0x200000 = 0x07E00000. The entry is then the next 2 MiB boundary,
  // or the load address if it is on one, plus 0x80000. Both rows arrive at 0x07E00000 + 0x80000 =
  // 0x07E80000. In both, source and destination share 0x180000 bytes, so the copy has to cope with
  // overlap.
  const Case Cases[] = {
      {"base 0x80000000, loadable at 0x80080000: no move", 0x80000000, 0x21000, false, 0x80000,
       0x80000},
      {"below the limit at base + 0x07C01000: moved to base + 0x07E80000", 0x40000000, 0x3FF000,
       true, 0x07C01000, 0x07E80000},
      {"at a 2 MiB boundary: moved up by 0x80000 over itself", 0x40000000, 0x200000, true,
       0x07E00000, 0x07E80000},
  };
  std::string Skipped;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Why;
    // Whether the host can map RAM at a given address varies, so such a row is noted and passed
    // over. GTEST_SKIP here would leave the test and lose the remaining rows.
    if (!MemoryModel::CanMapAt(C.Base, &Why)) {
      Skipped += std::string(C.Name) + ": RAM there cannot be mapped here (" + Why + "); ";
      continue;
    }
    ModelConfig Config;
    Config.RamBase = C.Base;
    Make(Config);
    const Bytes Kernel = RandomBytes(C.KernelSize, 7);
    AddFiles({{"Image", Kernel}, {"tree.dtb", Tree()}});
    if (C.BlockPreferred) {
      // One page is enough: the kernel needs the whole range from base + 0x80000 free, so the load
      // has to fall back.
      Occupy(C.Base + 0x80000, 1);
    }
    EXPECT_EQ(Run(C.Base, File("Image"), nullptr, File("tree.dtb")), EFI_NOT_STARTED) << Console();
    const HandOffReport *R = Model_->LastHandOff();
    ASSERT_NE(R, nullptr) << Console();
    const EFI_PHYSICAL_ADDRESS At = C.Base + C.Expected;
    EXPECT_EQ(R->Entry, At);
    // Compares the full length, so a move that overwrote its own source before reading it would
    // show up.
    EXPECT_EQ(RamBytes(At, Kernel.size()), Kernel) << "the kernel's bytes at its entry";
    // The kernel's pages are the loader's, whole, from its entry on; what the load used below
    // a moved kernel is free again.
    EFI_MEMORY_DESCRIPTOR Held = DescriptorAt(*Model_, At);
    EXPECT_EQ(Held.Type, static_cast<UINT32>(EfiBootServicesCode));
    // The descriptor may start below the entry, since the map can describe adjoining pages of one
    // type together.
    EXPECT_LE(Held.PhysicalStart, At);
    EXPECT_GE(Held.PhysicalStart + EFI_PAGES_TO_SIZE(Held.NumberOfPages), At + Kernel.size());
    // A row without a move has equal offsets and is left out, as its load address is the entry
    // itself.
    if (C.LoadedAt != C.Expected) {
      EXPECT_EQ(DescriptorAt(*Model_, C.Base + C.LoadedAt).Type,
                static_cast<UINT32>(EfiConventionalMemory));
    }
    // R points into the model, so this comes after the last check. It cannot wait for Make either,
    // because the next row asks CanMapAt first and may use the same base.
    Platform_.reset();
  }
  if (!Skipped.empty()) {
    GTEST_SKIP() << "the other rows ran; not run: " << Skipped;
  }
}

TEST_F(LaunchTest, AMoveWhoseDestinationIsTakenFailsLikeAKernelThatCannotBeLoaded) {
  Make();
  const EFI_PHYSICAL_ADDRESS Base = 0x40000000;
  AddFiles({{"Image", RandomBytes(0x3FF000, 3)}, {"tree.dtb", Tree()}});
  // Forces the fallback load at base + 0x07C01000, which ends at base + 0x08000000. The second
  // blocked page lies above that end, so the load itself succeeds and only the move can fail.
  Occupy(Base + 0x80000, 1);
  // The move goes to base + 0x07E80000 and runs up to base + 0x0827F000: one page of that is
  // someone else's.
  Occupy(Base + 0x08100000, 1);
  const UINT64 CodeBefore = PagesOf(EfiBootServicesCode);
  EXPECT_EQ(Run(Base, File("Image"), nullptr, File("tree.dtb")), EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "ERROR: Did not find Linux kernel (Not Found).\n");
  EXPECT_EQ(Model_->LastHandOff(), nullptr);
  EXPECT_EQ(PagesOf(EfiBootServicesCode), CodeBefore) << "the loaded kernel was given back";
  EXPECT_EQ(RamBytes(Base + 0x08100000, 16), Bytes(16, 0xAF)) << "nothing was copied";
  Vacate();
}

TEST_F(LaunchTest, TheRamDiskSkipsOnlyARealLegacyHeader) {
  struct Case {
    const char *Name;
    Bytes Head;
    UINTN Size;
    bool Skipped;
  };
  // The first two rows differ in one byte after the magic, which shows that the magic alone does
  // not make a header. The last file is 40 bytes, shorter than the 64 that would be skipped, so
  // subtracting them would wrap below zero.
  const Case Cases[] = {
      {"legacy header", {0x27, 0x05, 0x19, 0x56, 0, 0, 0, 0}, 0x3000, true},
      {"magic, then a non-zero byte", {0x27, 0x05, 0x19, 0x56, 0, 0, 1, 0}, 0x3000, false},
      {"plain cpio", {'0', '7', '0', '7', '0', '1', 0, 0}, 0x3000, false},
      {"a header alone is no header", {0x27, 0x05, 0x19, 0x56, 0, 0, 0, 0}, 40, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Make();
    Bytes Initrd = RandomBytes(C.Size, 5);
    // Replaces the first eight bytes and leaves the rest, so each Size has to be at least eight.
    std::copy(C.Head.begin(), C.Head.end(), Initrd.begin());
    AddFiles({{"Image", RandomBytes(0x10000, 1)}, {"initrd", Initrd}, {"tree.dtb", Tree()}});
    Run(0x40000000, File("Image"), File("initrd"), File("tree.dtb"), "console=ttyAMA0");
    const HandOffReport *R = Model_->LastHandOff();
    ASSERT_NE(R, nullptr) << Console();
    // X0 carries the tree's address at kernel entry. The model's RAM is mapped at its own
    // addresses, so the tree can be read in place until the platform is reset.
    const VOID *Fdt = reinterpret_cast<const VOID *>(R->X[0]);
    std::vector<UINT64> Start = Cells64(Fdt, "/chosen", "linux,initrd-start");
    std::vector<UINT64> End = Cells64(Fdt, "/chosen", "linux,initrd-end");
    ASSERT_EQ(Start.size(), 1u);
    ASSERT_EQ(End.size(), 1u);
    const UINTN Skip = C.Skipped ? 64 : 0;
    // The end property is exclusive: with the header skipped, 0x3000 - 64 leaves 0x2FC0 bytes.
    EXPECT_EQ(End[0] - Start[0], C.Size - Skip);
    EXPECT_EQ(RamBytes(Start[0], C.Size - Skip), Bytes(Initrd.begin() + Skip, Initrd.end()));
    EXPECT_LE(End[0], 0x40000000 + LOADER_LOAD_LIMIT) << "below the load limit";
    EXPECT_EQ(StringProperty(Fdt, "/chosen", "bootargs"), "console=ttyAMA0");
    Platform_.reset();
  }
}

TEST_F(LaunchTest, WithoutATreePathTheFirmwareTreeIsTakenWithItsOwnSize) {
  Make();
  Bytes Blob = Tree();
  // The firmware's tree, in pages of its own, followed by bytes that are not the tree's.
  EFI_PHYSICAL_ADDRESS Firmware = 0;
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Firmware), EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(Firmware), 0x5A, EFI_PAGE_SIZE);
  // The blob has to fit the single page allocated above; the 0x5A filler stays behind it.
  std::memcpy(reinterpret_cast<void *>(Firmware), Blob.data(), Blob.size());
  ASSERT_EQ(Model_->InstallConfigurationTable(kEfiDtbTableGuid, reinterpret_cast<void *>(Firmware)),
            EFI_SUCCESS);
  AddFiles({{"Image", RandomBytes(0x10000, 1)}});
  Run(0x40000000, File("Image"), nullptr, nullptr, "root=/dev/ram0");
  const HandOffReport *R = Model_->LastHandOff();
  ASSERT_NE(R, nullptr) << Console();
  const VOID *Fdt = reinterpret_cast<const VOID *>(R->X[0]);
  EXPECT_NE(R->X[0], Firmware) << "the kernel gets the completed copy";
  EXPECT_EQ(fdt_check_header(Fdt), 0);
  EXPECT_EQ(StringProperty(Fdt, "/chosen", "bootargs"), "root=/dev/ram0");
  EXPECT_TRUE(Cells64(Fdt, "/chosen", "linux,initrd-start").empty());
  EXPECT_EQ(RamBytes(Firmware, Blob.size()), Blob) << "the firmware's tree is left as it was";
  EXPECT_EQ(DescriptorAt(*Model_, Firmware).Type, static_cast<UINT32>(EfiBootServicesData));
}

TEST_F(LaunchTest, EachFailureSaysWhatWasMissingAndGivesEverythingBack) {
  struct Case {
    const char *Name;
    const char *Kernel;
    const char *Initrd;  // nullptr: none
    const char *Tree;    // nullptr: the firmware's table (there is none here)
    EFI_STATUS Status;
    const char *Console;
  };
  // Rows follow the order in which the launch fetches things, so later rows have more to give
  // back. The last row passes the RAM disk as the tree: -9 is libfdt's bad magic error, and the
  // status prints as 0x2 because the high bit that marks an EFI error is not shown.
  const Case Cases[] = {
      {"no kernel", "missing", nullptr, "tree.dtb", EFI_NOT_FOUND,
       "ERROR: Did not find Linux kernel (Not Found).\n"},
      {"no RAM disk", "Image", "missing", "tree.dtb", EFI_NOT_FOUND,
       "ERROR: Did not find initrd image (Not Found).\n"},
      {"no tree in the configuration table", "Image", "initrd", nullptr, EFI_NOT_FOUND,
       "ERROR: Did not get the Device Tree blob (Not Found).\n"},
      {"no tree file", "Image", "initrd", "missing", EFI_NOT_FOUND,
       "ERROR: Did not find Device Tree blob (Not Found).\n"},
      {"a tree file that is no tree", "Image", "initrd", "initrd", EFI_INVALID_PARAMETER,
       "ERROR: Device Tree header not valid (err:-9)\n"
       "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Make();
    AddFiles({{"Image", RandomBytes(0x10000, 1)},
              {"initrd", RandomBytes(0x3000, 2)},
              {"tree.dtb", Tree()}});
    // Counted after AddFiles, so whatever mounting the volume allocated is in both counts and only
    // the launch can make them differ.
    const UINT64 CodeBefore = PagesOf(EfiBootServicesCode);
    const UINT64 DataBefore = PagesOf(EfiBootServicesData);
    EXPECT_EQ(Run(0x40000000, File(C.Kernel), C.Initrd ? File(C.Initrd) : nullptr,
                  C.Tree ? File(C.Tree) : nullptr),
              C.Status);
    EXPECT_EQ(Console(), C.Console);
    EXPECT_EQ(Model_->LastHandOff(), nullptr);
    EXPECT_EQ(PagesOf(EfiBootServicesCode), CodeBefore);
    EXPECT_EQ(PagesOf(EfiBootServicesData), DataBefore);
    // The streamed message is evaluated only on failure, so front() is never called on an empty
    // list.
    EXPECT_TRUE(Model_->RunFailures().empty()) << Model_->RunFailures().front();
    Platform_.reset();
  }
}

}  // namespace
