// The disk I/O driver over a disk image: bound by the driver model to the disk's block I/O and
// gone again when disconnected; reads and writes at any offset and length give the file's bytes
// (partial first and last blocks included), requests outside the medium and on a stale medium
// are refused, and every allocation failure while connecting and reading is cleaned up.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/core/alloc_sweep.h"
#include "platform/core/protocol_db.h"
#include "platform/core/storage/disk_image.h"
#include "platform/drivers/storage/disk_io.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/leak_check.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/static_module.h"

namespace {

// Checks byte-granular disk access against a patterned image file, using the file itself as the
// reference for both reads and writes. The fixture writes the image, installs it as a disk,
// installs the driver and connects the two, in that order, and the tests then work through the
// resulting disk I/O interface. Teardown goes the other way and ends with a leak check, so each
// test also covers unbinding. A separate sweep repeats the connect and a read while allocations
// fail.
std::vector<unsigned char> Pattern(size_t Size) {
  std::vector<unsigned char> Out(Size);
  for (size_t I = 0; I < Size; I++) {
    // I * 13 alone repeats every 256 bytes and would make all blocks alike. Mixing in the block
    // number tells them apart: the first byte of block k is k, so a read from the wrong block
    // shows.
    Out[I] = static_cast<unsigned char>((I * 13) ^ (I >> 9));
  }
  return Out;
}

dp_bytes::Bytes DiskPath() {
  EFI_GUID Vendor = {0x6C2D8E4A, 0x1F3B, 0x4A5C, {0x9D, 0x7E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
  return dp_bytes::Path(
      {dp_bytes::Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, dp_bytes::GuidBytes(Vendor))});
}

std::vector<unsigned char> FileBytes(const std::string &File) {
  std::ifstream In(File, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(In)),
                                    std::istreambuf_iterator<char>());
}

class DiskIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    File = Scratch.Write("disk.img", Pattern(kBlocks * 512));
    dp_bytes::Bytes Path = DiskPath();
    std::string Error;
    // The 512 is the block size and the true makes the disk writable, which the write tests need.
    Disk = DiskImage::Install(Model, File, dp_bytes::AsPath(Path), 512, true, &Error);
    ASSERT_NE(Disk, nullptr) << Error;
    ASSERT_EQ(DiskIoDriverInstall(Binding.ImageHandle(), &DriverHandle), EFI_SUCCESS);
    ASSERT_EQ(gBS->ConnectController(Disk->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    ASSERT_EQ(gBS->HandleProtocol(Disk->Handle(), &kEfiDiskIoProtocolGuid, (VOID **)&Io),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // Uninstalling must also unbind the driver from the disk, so the interface has to be gone
    // while the disk's handle still exists. The disk goes next, since whatever it still held in
    // the model would show in the leak report.
    EXPECT_EQ(DiskIoDriverUninstall(), EFI_SUCCESS);
    VOID *Gone = nullptr;
    EXPECT_NE(gBS->HandleProtocol(Disk->Handle(), &kEfiDiskIoProtocolGuid, &Gone), EFI_SUCCESS);
    Disk.reset();
    EXPECT_EQ(Model.LeakReport(), "");
  }

  static constexpr size_t kBlocks = 32;
  ScratchDirectory Scratch;
  std::string File;
  // Destruction runs in reverse order, so the disk and the binding go before the model they were
  // built on, and the scratch directory outlives them all.
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "PlatformSupport"};
  std::unique_ptr<DiskImage> Disk;
  EFI_HANDLE DriverHandle = nullptr;
  EFI_DISK_IO_PROTOCOL *Io = nullptr;
};

struct Span {
  UINT64 Offset;
  UINTN Size;
};

// Covers a whole block, part of one, a crossing of one boundary (511+2), partial blocks at both
// ends (100+3000 ends 28 bytes into block 6), aligned blocks, an empty request, and the last block
// and last byte of the 32-block disk.
const Span kSpans[] = {
    {0, 512},        {0, 1}, {511, 2},        {100, 3000},
    {1024, 4096},    {5, 0}, {512 * 31, 512}, {512 * 31 + 511, 1},
    {700, 512 * 20},
};

TEST_F(DiskIoTest, ReadsGiveTheFileBytesAtAnyOffset) {
  std::vector<unsigned char> Expected = Pattern(kBlocks * 512);
  for (const Span &S : kSpans) {
    SCOPED_TRACE(std::to_string(S.Offset) + "+" + std::to_string(S.Size));
    // One byte past the buffer shows an overrun.
    std::vector<UINT8> Buffer(S.Size + 1, 0xC3);
    ASSERT_EQ(Io->ReadDisk(Io, 1, S.Offset, S.Size, Buffer.data()), EFI_SUCCESS);
    EXPECT_TRUE(std::equal(Buffer.begin(), Buffer.begin() + S.Size, Expected.begin() + S.Offset));
    EXPECT_EQ(Buffer[S.Size], 0xC3);
  }
}

TEST_F(DiskIoTest, WritesChangeOnlyTheirBytes) {
  std::vector<unsigned char> Expected = Pattern(kBlocks * 512);
  for (const Span &S : kSpans) {
    SCOPED_TRACE(std::to_string(S.Offset) + "+" + std::to_string(S.Size));
    std::vector<UINT8> Data(S.Size, static_cast<UINT8>(S.Offset | 1));
    ASSERT_EQ(Io->WriteDisk(Io, 1, S.Offset, S.Size, Data.data()), EFI_SUCCESS);
    // Expected builds up over the spans, so each comparison of the whole file also shows that
    // earlier writes and the neighbours in partly written blocks survived.
    std::copy(Data.begin(), Data.end(), Expected.begin() + S.Offset);
    EXPECT_EQ(FileBytes(File), Expected);
  }
}

TEST_F(DiskIoTest, RequestsOutsideTheMediumAreRefused) {
  std::vector<UINT8> Buffer(1024);
  // The end is byte 16384. A request may touch it but not cross it: size 0 is accepted at the end
  // and refused one byte further. The wrapping offset is 2^64 - 11, and adding 100 gives 89, which
  // would look like a valid end if the sum alone were compared.
  const UINT64 End = kBlocks * 512;
  struct Case {
    const char *Name;
    UINT32 MediaId;
    UINT64 Offset;
    UINTN Size;
    EFI_STATUS Expected;
  } Cases[] = {
      {"past the end", 1, End - 1, 2, EFI_INVALID_PARAMETER},
      {"starting past the end", 1, End + 1, 0, EFI_INVALID_PARAMETER},
      {"offset that wraps", 1, ~0ull - 10, 100, EFI_INVALID_PARAMETER},
      {"stale medium", 7, 0, 1, EFI_MEDIA_CHANGED},
      {"nothing at the end", 1, End, 0, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Io->ReadDisk(Io, C.MediaId, C.Offset, C.Size, Buffer.data()), C.Expected);
    EXPECT_EQ(Io->WriteDisk(Io, C.MediaId, C.Offset, C.Size, Buffer.data()), C.Expected);
  }
  EXPECT_EQ(Io->ReadDisk(Io, 1, 0, 1, nullptr), EFI_INVALID_PARAMETER);
  // Changed only after the table, whose empty write at the end has to succeed. The driver must
  // notice the new state without being connected again.
  Disk->Media().ReadOnly = TRUE;
  EXPECT_EQ(Io->WriteDisk(Io, 1, 0, 1, Buffer.data()), EFI_WRITE_PROTECTED);
}

TEST(DiskIoSweep, ConnectingAndReadingCleanUpAfterEachFailedAllocation) {
  ScratchDirectory Scratch;
  std::string File = Scratch.Write("disk.img", Pattern(8 * 512));
  std::unique_ptr<DiskImage> Disk;
  std::unique_ptr<StaticModuleBinding> Binding;
  AllocationSweep Sweep;
  Sweep.Setup = [&](FirmwareModel &M) {
    Binding = std::make_unique<StaticModuleBinding>(M, "PlatformSupport");
    dp_bytes::Bytes Path = DiskPath();
    std::string Error;
    Disk = DiskImage::Install(M, File, dp_bytes::AsPath(Path), 512, false, &Error);
    EFI_HANDLE Handle = nullptr;
    DiskIoDriverInstall(gImageHandle, &Handle);
  };
  Sweep.Scenario = [&](FirmwareModel &) {
    // The status is not checked, because a failed allocation may surface here; whether the
    // interface is present decides instead.
    gBS->ConnectController(Disk->Handle(), nullptr, nullptr, TRUE);
    EFI_DISK_IO_PROTOCOL *Io = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Disk->Handle(), &kEfiDiskIoProtocolGuid, (VOID **)&Io))) {
      return false;
    }
    UINT8 Buffer[700];
    // Bytes 300 to 999 cover parts of blocks 0 and 1, so neither block can be read straight into
    // the buffer. The first byte must be 0x3C, the low byte of 300 * 13.
    return !EFI_ERROR(Io->ReadDisk(Io, 1, 300, sizeof(Buffer), Buffer)) &&
           Buffer[0] == Pattern(8 * 512)[300];
  };
  // Undoes the setup in reverse: the driver lets go of the disk before the disk goes, and the
  // module binding goes last.
  Sweep.Teardown = [&](FirmwareModel &) {
    DiskIoDriverUninstall();
    Disk.reset();
    Binding.reset();
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
}

}  // namespace
