// The partition driver on disks partitioned by sfdisk: one child per partition with the disk's
// path and a hard-drive node, block I/O confined to the partition, disk I/O on the children,
// children gone on disconnect; damaged tables (one table of damages, CRCs made right again where
// the damage is meant to pass them) fall back to the backup or give no partitions, never reads
// outside the disk; and allocation failures while connecting are cleaned up.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "platform/core/alloc_sweep.h"
#include "platform/core/protocol_db.h"
#include "platform/core/storage/disk_image.h"
#include "platform/drivers/storage/disk_io.h"
#include "platform/drivers/storage/partition_driver.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/leak_check.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/sfdisk_image.h"
#include "tests/support/static_module.h"

namespace {

using dp_bytes::Bytes;

// Connects the partition and disk I/O drivers to a GPT image and judges them by the child handles
// that appear, their device paths and what can be read through them. For the damage cases the
// image is loaded into memory, altered through its header fields, given matching checksums where
// needed and written back before the disk is installed. Connect and Disconnect frame each round,
// and the disk must be released before the image is rewritten. Refusal counters show which check
// rejected a table, not just that one did.
constexpr size_t kDiskBytes = 8 * 1024 * 1024;
// 16383, the block of the backup GPT header.
constexpr UINT64 kLastBlock = kDiskBytes / 512 - 1;
const EFI_GUID kFirst = {
    0x4A3B2C1D, 0x5E6F, 0x4708, {0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x01}};
const EFI_GUID kSecond = {
    0x4A3B2C1D, 0x5E6F, 0x4708, {0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x02}};

// The two partitions of every disk here.
std::vector<SfdiskPartition> Layout() {
  // Start block, block count, type and unique GUID. The partitions touch: the first covers blocks
  // 2048 to 4095 and the second starts at 4096, so a read that ran past the first would land in
  // the second.
  return {{2048, 2048, kEspPartitionType, "4A3B2C1D-5E6F-4708-91A2-B3C4D5E6F701"},
          {4096, 8192, kLinuxPartitionType, "4A3B2C1D-5E6F-4708-91A2-B3C4D5E6F702"}};
}

Bytes DiskPath() {
  EFI_GUID Vendor = {0x6C2D8E4A, 0x1F3B, 0x4A5C, {0x9D, 0x7E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F}};
  return dp_bytes::Path(
      {dp_bytes::Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, dp_bytes::GuidBytes(Vendor))});
}

Bytes PartitionPath(UINT32 Number, UINT64 Start, UINT64 Size, const EFI_GUID &Unique) {
  Bytes Disk = DiskPath();
  // Cuts off the disk path's 4-byte end node so that the hard-drive node can follow; a new end
  // node closes the result.
  Disk.resize(Disk.size() - 4);
  // The node is 42 bytes: a 4-byte header, number (4), start (8), size (8), GUID (16) and the two
  // format bytes, which say GPT and GUID signature.
  Bytes Hd = dp_bytes::Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
                            dp_bytes::Cat({dp_bytes::U32(Number),
                                           dp_bytes::U64(Start),
                                           dp_bytes::U64(Size),
                                           dp_bytes::GuidBytes(Unique),
                                           {2, 2}}));
  return dp_bytes::Cat({Disk, Hd, dp_bytes::kEnd});
}

// The disk image in memory, with the fields of its two GPT headers at hand.
struct GptImage {
  std::vector<unsigned char> Data;

  // GPT fields are little-endian whatever the host is. Width may be at most 8 bytes.
  static UINT64 Get(const unsigned char *At, size_t Width) {
    UINT64 Value = 0;
    for (size_t I = 0; I < Width; I++) {
      Value |= static_cast<UINT64>(At[I]) << (8 * I);
    }
    return Value;
  }
  static void Set(unsigned char *At, size_t Width, UINT64 Value) {
    for (size_t I = 0; I < Width; I++) {
      At[I] = static_cast<unsigned char>(Value >> (8 * I));
    }
  }
  // Points into Data without a bounds check, so Lba must lie in the image and the pointer lasts
  // only until Data is resized.
  unsigned char *Header(UINT64 Lba) { return Data.data() + Lba * 512; }
  UINT64 Field(UINT64 Lba, size_t Offset, size_t Width) { return Get(Header(Lba) + Offset, Width); }
  void SetField(UINT64 Lba, size_t Offset, size_t Width, UINT64 Value) {
    Set(Header(Lba) + Offset, Width, Value);
  }
  // Finds the array through the header's own start block (offset 72) and entry size (offset 84).
  // Damage to either therefore changes which bytes this returns, so alter entries while those
  // fields are still good.
  unsigned char *Entry(UINT64 Lba, size_t Index) {
    return Data.data() + Field(Lba, 72, 8) * 512 + Index * Field(Lba, 84, 4);
  }
  // The CRCs of the header at Lba and of its entry array, as a writer would make them.
  void FixCrcs(UINT64 Lba) {
    UINT64 Entries = Field(Lba, 72, 8) * 512;
    UINT64 Bytes = Field(Lba, 80, 4) * Field(Lba, 84, 4);
    // Some damages make the array larger than the image; its checksum is then left as it was
    // rather than read beyond Data.
    if (Entries + Bytes <= Data.size()) {
      SetField(Lba, 88, 4, ModelCrc32(Data.data() + Entries, Bytes));
    }
    // The header checksum is computed with its own field zero, and it covers the array checksum at
    // offset 88, so that one has to be written first.
    SetField(Lba, 16, 4, 0);
    SetField(Lba, 16, 4, ModelCrc32(Header(Lba), Field(Lba, 12, 4)));
  }
};

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SFDISK();
    std::string Error;
    Image = MakeGptImage(Scratch, "disk.img", kDiskBytes, Layout(), &Error);
    ASSERT_FALSE(Image.empty()) << Error;
    // Recognisable contents in the partitions.
    std::fstream Out(Image, std::ios::binary | std::ios::in | std::ios::out);
    // The stream is open for input as well as output, which keeps the image; output alone would
    // have emptied it.
    Out.seekp(2048 * 512);
    Out << "first partition";
    Out.seekp(4096 * 512);
    Out << "second partition";
  }
  void TearDown() override {
    // The disk must be gone before the leak report, or what it holds in the model would be
    // counted. After a skipped setup this is null and the reset does nothing.
    Disk.reset();
    EXPECT_EQ(Model.LeakReport(), "");
  }
  GptImage Load() {
    std::ifstream In(Image, std::ios::binary);
    return {std::vector<unsigned char>((std::istreambuf_iterator<char>(In)),
                                       std::istreambuf_iterator<char>())};
  }
  // Replaces the whole file, so call it only while no disk is installed over the image.
  void Save(const GptImage &Gpt) {
    std::ofstream Out(Image, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Gpt.Data.data()),
              static_cast<std::streamsize>(Gpt.Data.size()));
  }
  // Installs the disk and both drivers and connects the disk; the partitions' handles.
  std::vector<EFI_HANDLE> Connect() {
    Bytes Path = DiskPath();
    std::string Error;
    // The false makes the disk read-only, which is why writes to a partition are expected to be
    // refused.
    Disk = DiskImage::Install(Model, Image, dp_bytes::AsPath(Path), 512, false, &Error);
    EXPECT_NE(Disk, nullptr) << Error;
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(DiskIoDriverInstall(Binding.ImageHandle(), &Handle), EFI_SUCCESS);
    // A null handle asks for a new one; otherwise the second driver would be installed on the
    // first one's handle.
    Handle = nullptr;
    EXPECT_EQ(PartitionDriverInstall(Binding.ImageHandle(), &Handle), EFI_SUCCESS);
    // TRUE connects recursively, so the disk I/O driver also binds to the children the partition
    // driver creates. The status goes unchecked because a damaged table may leave nothing to
    // connect; callers look at the children instead.
    gBS->ConnectController(Disk->Handle(), nullptr, nullptr, TRUE);
    return Model.Protocols().ChildrenOf(Disk->Handle());
  }
  void Disconnect() {
    EXPECT_EQ(PartitionDriverUninstall(), EFI_SUCCESS);
    EXPECT_EQ(DiskIoDriverUninstall(), EFI_SUCCESS);
  }

  ScratchDirectory Scratch;
  std::string Image;
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "PlatformSupport"};
  std::unique_ptr<DiskImage> Disk;
};

TEST_F(PartitionTest, OneChildPerPartitionConfinedToItsBlocks) {
  std::vector<EFI_HANDLE> Children = Connect();
  ASSERT_EQ(Children.size(), 2u);
  struct Expect {
    Bytes Path;
    UINT64 Blocks;
    const char *Text;
  } Expected[] = {
      {PartitionPath(1, 2048, 2048, kFirst), 2048, "first partition"},
      {PartitionPath(2, 4096, 8192, kSecond), 8192, "second partition"},
  };
  for (const Expect &E : Expected) {
    SCOPED_TRACE(E.Text);
    EFI_HANDLE Child = nullptr;
    // Matches children by their full path, so the test does not depend on the order in which they
    // were created.
    for (EFI_HANDLE C : Children) {
      EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
      gBS->HandleProtocol(C, &kEfiDevicePathProtocolGuid, (VOID **)&Path);
      if (dp_bytes::PathImage(Path) == E.Path) {
        Child = C;
      }
    }
    ASSERT_NE(Child, nullptr) << "a child with the disk's path and its hard-drive node";
    EFI_BLOCK_IO_PROTOCOL *Io = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Child, &kEfiBlockIoProtocolGuid, (VOID **)&Io), EFI_SUCCESS);
    EXPECT_TRUE(Io->Media->LogicalPartition);
    EXPECT_EQ(Io->Media->LastBlock, E.Blocks - 1);
    char Block[512];
    ASSERT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, sizeof(Block), Block), EFI_SUCCESS);
    EXPECT_EQ(std::string(Block, std::strlen(E.Text)), E.Text);
    // Starts on the last block but asks for two. The refusal has to come before any data moves, as
    // Block holds only one.
    EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, E.Blocks - 1, 1024, Block),
              EFI_INVALID_PARAMETER)
        << "not past the partition's last block";
    EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, E.Blocks, 512, Block), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Io->WriteBlocks(Io, Io->Media->MediaId, 0, 512, Block), EFI_WRITE_PROTECTED);
    // The disk I/O driver bound to the child too.
    EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Child, &kEfiDiskIoProtocolGuid, (VOID **)&DiskIo), EFI_SUCCESS);
    // Zero-filled and longer than either text, so the bytes read end up as a terminated string.
    char Text[32] = {};
    ASSERT_EQ(DiskIo->ReadDisk(DiskIo, Io->Media->MediaId, 0, std::strlen(E.Text), Text),
              EFI_SUCCESS);
    EXPECT_STREQ(Text, E.Text);
  }
  // Removes the drivers but leaves the disk, so its handle can still be asked for children.
  Disconnect();
  EXPECT_TRUE(Model.Protocols().ChildrenOf(Disk->Handle()).empty());
}

TEST_F(PartitionTest, DamagedTablesFallBackOrGiveNothing) {
  // Each case damages the image and names the partitions that should remain and the counter that
  // should move. Both partitions with a count of 1 mean that the primary table was refused and the
  // backup used. A bad entry is different: it loses only its own partition, with no fallback.
  // Without a protective MBR neither table is used, though both are intact.
  struct Case {
    const char *Name;
    std::function<void(GptImage &)> Damage;
    std::set<UINT32> Partitions;
    UINT64 GPT_REFUSALS::*Counter;
    UINT64 Count;
  } Cases[] = {
      {"intact", [](GptImage &) {}, {1, 2}, nullptr, 0},
      {"primary header checksum wrong",
       [](GptImage &G) { G.Header(1)[20] ^= 1; },
       {1, 2},
       &GPT_REFUSALS::BadHeader,
       1},
      {"both headers' checksums wrong",
       [](GptImage &G) {
         G.Header(1)[20] ^= 1;
         G.Header(kLastBlock)[20] ^= 1;
       },
       {},
       &GPT_REFUSALS::BadHeader,
       2},
      {"primary entry array checksum wrong",
       [](GptImage &G) { G.Entry(1, 0)[40] ^= 1; },
       {1, 2},
       &GPT_REFUSALS::BadEntryArray,
       1},
      {"entry size beyond reason",
       [](GptImage &G) {
         // 2^28 is a power of two, so it is the size itself that must be refused.
         G.SetField(1, 84, 4, 0x10000000);
         G.FixCrcs(1);
       },
       {1, 2},
       &GPT_REFUSALS::BadEntryArray,
       1},
      {"entry count beyond reason",
       [](GptImage &G) {
         G.SetField(1, 80, 4, 0xFFFFFFFF);
         G.FixCrcs(1);
       },
       {1, 2},
       &GPT_REFUSALS::BadEntryArray,
       1},
      {"entry size not a power of two",
       [](GptImage &G) {
         // The array checksum is recomputed over the longer array and agrees, which leaves the
         // entry size as the only thing wrong.
         G.SetField(1, 84, 4, 136);
         G.FixCrcs(1);
       },
       {1, 2},
       &GPT_REFUSALS::BadEntryArray,
       1},
      {"entry array inside the usable blocks",
       [](GptImage &G) {
         // Block 4096 is where the second partition starts. The checksum is made to fit the bytes
         // found there, so only the array's position can give it away.
         G.SetField(1, 72, 8, 4096);
         G.FixCrcs(1);
       },
       {1, 2},
       &GPT_REFUSALS::BadEntryArray,
       1},
      {"entry array past the end of the disk",
       [](GptImage &G) {
         // Leaves four blocks, 2048 bytes, before the end of the disk. No array checksum can be
         // computed over that range, so the field is zeroed and the header checksum is made by
         // hand over 92 bytes, up to the end of the array checksum field.
         G.SetField(1, 72, 8, kLastBlock - 3);
         G.SetField(1, 88, 4, 0);
         G.SetField(1, 16, 4, 0);
         G.SetField(1, 16, 4, ModelCrc32(G.Header(1), 92));
       },
       {1, 2},
       &GPT_REFUSALS::BadEntryArray,
       1},
      {"header larger than its block",
       [](GptImage &G) {
         // The checksum is then taken over 1024 bytes, header block and the next, so it agrees and
         // only the stated size is wrong.
         G.SetField(1, 12, 4, 1024);
         G.FixCrcs(1);
       },
       {1, 2},
       &GPT_REFUSALS::BadHeader,
       1},
      {"usable blocks reaching the backup header",
       [](GptImage &G) {
         // Offset 48 is the last usable block; 16383 already belongs to the backup header.
         G.SetField(1, 48, 8, kLastBlock);
         G.FixCrcs(1);
       },
       {1, 2},
       &GPT_REFUSALS::BadHeader,
       1},
      {"header in the wrong place",
       [](GptImage &G) {
         // Offset 24 is the header's own block number, which now says 2 in a header that sits in
         // block 1.
         G.SetField(1, 24, 8, 2);
         G.FixCrcs(1);
       },
       {1, 2},
       &GPT_REFUSALS::BadHeader,
       1},
      {"partition past the usable blocks",
       [](GptImage &G) {
         // Offset 40 in an entry is its last block. Entry index 1 is partition 2, so only
         // partition 1 is left.
         GptImage::Set(G.Entry(1, 1) + 40, 8, kLastBlock);
         G.FixCrcs(1);
       },
       {1},
       &GPT_REFUSALS::BadEntry,
       1},
      {"partition ending before it starts",
       [](GptImage &G) {
         // Partition 1 starts at block 2048 and now ends at 100. The survivor is still number 2:
         // numbers follow the position in the array, not the count of accepted entries.
         GptImage::Set(G.Entry(1, 0) + 40, 8, 100);
         G.FixCrcs(1);
       },
       {2},
       &GPT_REFUSALS::BadEntry,
       1},
      {"no protective MBR",
       [](GptImage &G) { G.Data[510] = 0; },
       {},
       &GPT_REFUSALS::NoProtectiveMbr,
       1},
  };
  // Read once before any damage, so each case starts from the intact image and damages do not add
  // up.
  std::vector<unsigned char> Pristine = Load().Data;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    GptImage Gpt{Pristine};
    C.Damage(Gpt);
    Save(Gpt);
    // The counters run on across connects, so the case is judged by the difference, and the old
    // value must be read before Connect.
    UINT64 Before = C.Counter != nullptr ? PartitionDriverRefusals()->*C.Counter : 0;
    std::vector<EFI_HANDLE> Children = Connect();
    std::set<UINT32> Numbers;
    for (EFI_HANDLE Child : Children) {
      EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
      ASSERT_EQ(gBS->HandleProtocol(Child, &kEfiDevicePathProtocolGuid, (VOID **)&Path),
                EFI_SUCCESS);
      // Going back 4 + 42 bytes from the end reaches the start of the hard-drive node, and 4 more
      // skip its header to the partition number.
      Bytes Image = dp_bytes::PathImage(Path);
      // The hard-drive node sits just before the end node.
      Numbers.insert(
          static_cast<UINT32>(GptImage::Get(Image.data() + Image.size() - 4 - 42 + 4, 4)));
    }
    EXPECT_EQ(Numbers, C.Partitions);
    if (C.Counter != nullptr) {
      EXPECT_EQ(PartitionDriverRefusals()->*C.Counter - Before, C.Count);
    }
    Disconnect();
    // Frees the image file and the model for the next round, which rewrites the one and installs a
    // new disk on the other.
    Disk.reset();
  }
}

TEST(PartitionSweep, ConnectingCleansUpAfterEachFailedAllocation) {
  SKIP_WITHOUT_SFDISK();
  ScratchDirectory Scratch;
  std::string Error;
  // Made once and shared by all runs of the sweep; the disk is installed read-only, so no run
  // changes it for the next.
  std::string File =
      MakeGptImage(Scratch, "disk.img", kDiskBytes,
                   {{2048, 2048, kEspPartitionType, "4A3B2C1D-5E6F-4708-91A2-B3C4D5E6F701"},
                    {4096, 8192, kLinuxPartitionType, "4A3B2C1D-5E6F-4708-91A2-B3C4D5E6F702"}},
                   &Error);
  ASSERT_FALSE(File.empty()) << Error;
  std::unique_ptr<DiskImage> Disk;
  std::unique_ptr<StaticModuleBinding> Binding;
  AllocationSweep Sweep;
  Sweep.Setup = [&](FirmwareModel &M) {
    Binding = std::make_unique<StaticModuleBinding>(M, "PlatformSupport");
    Bytes Path = DiskPath();
    Disk = DiskImage::Install(M, File, dp_bytes::AsPath(Path), 512, false, &Error);
    EFI_HANDLE Handle = nullptr;
    DiskIoDriverInstall(gImageHandle, &Handle);
    Handle = nullptr;
    PartitionDriverInstall(gImageHandle, &Handle);
  };
  Sweep.Scenario = [&](FirmwareModel &M) {
    gBS->ConnectController(Disk->Handle(), nullptr, nullptr, TRUE);
    std::vector<EFI_HANDLE> Children = M.Protocols().ChildrenOf(Disk->Handle());
    size_t WithDiskIo = 0;
    for (EFI_HANDLE Child : Children) {
      VOID *DiskIo = nullptr;
      WithDiskIo += gBS->HandleProtocol(Child, &kEfiDiskIoProtocolGuid, &DiskIo) == EFI_SUCCESS;
    }
    // Both levels have to work: two partitions, and disk I/O bound to each. Anything less counts
    // as a run that the failed allocation stopped.
    return Children.size() == 2 && WithDiskIo == 2;
  };
  Sweep.Teardown = [&](FirmwareModel &) {
    // The drivers go first, while the disk they are bound to still exists, and the module binding
    // last.
    PartitionDriverUninstall();
    DiskIoDriverUninstall();
    Disk.reset();
    Binding.reset();
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // Keeps the sweep from passing emptily: if hardly any allocation had been made to fail, a good
  // result would prove nothing.
  EXPECT_GT(Result.FailurePointsTried, 10u);
}

}  // namespace
