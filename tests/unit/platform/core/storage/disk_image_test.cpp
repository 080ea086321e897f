// The disk image: block reads and writes land at the right place of the file, and requests the
// protocol forbids (a stale medium, a size that is no whole number of blocks, blocks past the
// end, a write to a read-only disk) are refused before the file is touched.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/core/storage/disk_image.h"
#include "tests/support/scratch_directory.h"

namespace {

// Checks a block device backed by a file through its block I/O protocol. The fixture writes a
// patterned file of 16 blocks of 512 bytes, and each test installs it as writable or read-only.
// Reads are compared with a second copy of the pattern, writes are checked by reading the file
// itself, and refused reads must leave the disk's read count unchanged.
std::vector<unsigned char> Pattern(size_t Size) {
  std::vector<unsigned char> Out(Size);
  for (size_t I = 0; I < Size; I++) {
    // The I / 512 term tells blocks apart. I * 7 alone repeats every 256 bytes, so all blocks
    // would look alike; with it, block 3 starts with byte 3.
    Out[I] = static_cast<unsigned char>(I * 7 + I / 512);
  }
  return Out;
}

const UINT8 kEnd[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
const EFI_DEVICE_PATH_PROTOCOL *EndPath() {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(kEnd);
}

class DiskImageTest : public ::testing::Test {
 protected:
  // A disk of 16 blocks over the pattern.
  std::unique_ptr<DiskImage> Install(bool Writable) {
    std::string Error;
    auto Disk = DiskImage::Install(Model, File, EndPath(), 512, Writable, &Error);
    EXPECT_NE(Disk, nullptr) << Error;
    return Disk;
  }

  ScratchDirectory Scratch;
  // The initializer uses Scratch, so this member must stay declared after it.
  std::string File = Scratch.Write("disk.img", Pattern(16 * 512));
  FirmwareModel Model;
};

TEST_F(DiskImageTest, BlocksComeFromAndGoToTheirPlaceInTheFile) {
  auto Disk = Install(true);
  ASSERT_NE(Disk, nullptr);
  EFI_BLOCK_IO_PROTOCOL *Io = Disk->Protocol();
  EXPECT_EQ(Io->Media->LastBlock, 15u);
  EXPECT_FALSE(Io->Media->LogicalPartition);
  std::vector<UINT8> Buffer(1024);
  // The arguments are medium 1, block 3 and 1024 bytes, which covers blocks 3 and 4.
  ASSERT_EQ(Io->ReadBlocks(Io, 1, 3, Buffer.size(), Buffer.data()), EFI_SUCCESS);
  std::vector<unsigned char> Expected = Pattern(16 * 512);
  EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.end(), Expected.begin() + 3 * 512));

  std::vector<UINT8> Ones(512, 0xEE);
  ASSERT_EQ(Io->WriteBlocks(Io, 1, 15, Ones.size(), Ones.data()), EFI_SUCCESS);
  // The disk is still installed here, so the written block must already be visible to a separate
  // reader of the file.
  std::ifstream In(File, std::ios::binary);
  std::vector<unsigned char> After((std::istreambuf_iterator<char>(In)),
                                   std::istreambuf_iterator<char>());
  EXPECT_EQ(std::vector<unsigned char>(After.begin() + 15 * 512, After.end()),
            std::vector<unsigned char>(512, 0xEE));
  EXPECT_EQ(std::vector<unsigned char>(After.begin(), After.begin() + 15 * 512),
            std::vector<unsigned char>(Expected.begin(), Expected.begin() + 15 * 512));
}

TEST_F(DiskImageTest, ForbiddenRequestsAreRefused) {
  auto Disk = Install(false);
  ASSERT_NE(Disk, nullptr);
  EFI_BLOCK_IO_PROTOCOL *Io = Disk->Protocol();
  std::vector<UINT8> Buffer(2048);
  struct Case {
    const char *Name;
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    VOID *Buffer;
    EFI_STATUS Expected;
  } Cases[] = {
      {"stale medium", 2, 0, 512, Buffer.data(), EFI_MEDIA_CHANGED},
      {"part of a block", 1, 0, 100, Buffer.data(), EFI_BAD_BUFFER_SIZE},
      {"first block past the end", 1, 16, 512, Buffer.data(), EFI_INVALID_PARAMETER},
      {"running past the end", 1, 14, 1536, Buffer.data(), EFI_INVALID_PARAMETER},
      {"block number that wraps", 1, ~0ull, 512, Buffer.data(), EFI_INVALID_PARAMETER},
      {"no buffer", 1, 0, 512, nullptr, EFI_INVALID_PARAMETER},
      {"the last blocks", 1, 12, 2048, Buffer.data(), EFI_SUCCESS},
  };
  // A range may end exactly at block 16: 12 plus 4 blocks passes, 14 plus 3 does not. For the
  // highest block number, adding one block wraps to 0, so comparing that sum with the end would
  // wrongly accept it.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    UINT64 Reads = Disk->ReadCalls();
    EXPECT_EQ(Io->ReadBlocks(Io, C.MediaId, C.Lba, C.Size, C.Buffer), C.Expected);
    // A refused request must not reach the file, so the count stays put; the accepted one adds a
    // single read.
    EXPECT_EQ(Disk->ReadCalls(), Reads + (EFI_ERROR(C.Expected) ? 0 : 1));
  }
  EXPECT_EQ(Io->WriteBlocks(Io, 1, 0, 512, Buffer.data()), EFI_WRITE_PROTECTED);
  std::string Error;
  EXPECT_EQ(
      DiskImage::Install(Model, Scratch.Path() + "/missing.img", EndPath(), 512, false, &Error),
      nullptr);
  EXPECT_FALSE(Error.empty());
}

}  // namespace
