// How large a buffer each read of a download gets, from what the server announced: the
// announced size, 16 MiB when it is unknown (no "tsize", 0, or no number), the next 16 MiB step
// when the file turns out larger, an announced size above 16 MiB rounded up to a step, and a
// size above the build's limit refused before any read. A successful download keeps exactly the
// pages of its image; a failed one keeps none.
#include <gtest/gtest.h>

#include "bootkite/loader_settings.h"
#include "bootkite/tftp_refusals.h"
#include "platform/core/memory.h"
#include "tests/support/leak_check.h"
#include "tests/support/page_allocation_spy.h"
#include "tftp_platform.h"

namespace {

constexpr UINT64 kMiB = 1024 * 1024;

// One row of the table: the file the server holds and what the download must make of it. An empty
// Reads means the size is refused before a buffer is allocated, and a null Counter means no
// refusal count is compared.
struct Case {
  const char *Name;
  std::optional<std::string> Tsize;
  UINT64 Actual;
  EFI_STATUS Expected;
  std::vector<UINT64> Reads;  // the BufferSize of each ReadFile
  // Counts messages, not second reads: a 20 MiB file without a size prints it once after its
  // single 16 MiB read and then fails, so Retries can equal the number of Reads.
  size_t Retries;             // "file larger than expected" messages
  bool ShowsBar;
  UINT64 TFTP_REFUSALS::*Counter;
};

std::string Decimal(UINT64 Value) {
  return std::to_string(Value);
}

TEST(TftpBufferTest, EachReadGetsTheBufferTheAnnouncedSizeCallsFor) {
  // A limit that is a whole number of 16 MiB steps passes through the rounding unchanged; the row
  // "announced at the limit" relies on this when it expects a buffer of exactly Limit.
  const UINT64 Limit = LOADER_TFTP_BUFFER_LIMIT;
  const Case Cases[] = {
      {"no size, 5 MiB", std::nullopt, 5 * kMiB, EFI_SUCCESS, {16 * kMiB}, 0, false, nullptr},
      {"no size, 20 MiB",
       std::nullopt,
       20 * kMiB,
       EFI_BUFFER_TOO_SMALL,
       {16 * kMiB},
       1,
       false,
       nullptr},
      {"exact size", "4000000", 4000000, EFI_SUCCESS, {4000000}, 0, true, nullptr},
      {"announced too small", "1000", 5000, EFI_SUCCESS, {1000, 16 * kMiB}, 1, true, nullptr},
      {"announced too small, 20 MiB",
       "1000",
       20 * kMiB,
       EFI_BUFFER_TOO_SMALL,
       {1000, 16 * kMiB},
       2,
       true,
       nullptr},
      {"20 MiB announced",
       Decimal(20 * kMiB),
       20 * kMiB,
       EFI_SUCCESS,
       {32 * kMiB},
       0,
       true,
       nullptr},
      {"20 MiB announced, 40 MiB sent",
       Decimal(20 * kMiB),
       40 * kMiB,
       EFI_BUFFER_TOO_SMALL,
       {32 * kMiB},
       1,
       true,
       nullptr},
      {"announced at the limit", Decimal(Limit), 5000, EFI_SUCCESS, {Limit}, 0, true, nullptr},
      {"announced 0", "0", 5000, EFI_SUCCESS, {16 * kMiB}, 0, false, nullptr},
      {"announced no number",
       "12x",
       5000,
       EFI_SUCCESS,
       {16 * kMiB},
       0,
       false,
       &TFTP_REFUSALS::BadAnnouncedSize},
      {"announced with a blank",
       " 5000",
       5000,
       EFI_SUCCESS,
       {16 * kMiB},
       0,
       false,
       &TFTP_REFUSALS::BadAnnouncedSize},
      {"announced above the limit",
       Decimal(Limit + 1),
       5000,
       EFI_BAD_BUFFER_SIZE,
       {},
       0,
       false,
       &TFTP_REFUSALS::AnnouncedTooLarge},
      {"announced beyond 64 bits",
       "99999999999999999999999",
       5000,
       EFI_BAD_BUFFER_SIZE,
       {},
       0,
       false,
       &TFTP_REFUSALS::AnnouncedTooLarge},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Model;
    auto Platform = std::make_unique<TftpPlatform>(Model);
    Bytes Content = PatternBytes(C.Actual);
    Mtftp4File File;
    File.Content = Content;
    File.Tsize = C.Tsize;
    // Large blocks keep the packet count down: 20 MiB takes 640 blocks of 32768 bytes, against
    // 40,960 of 512.
    File.BlockSize = C.Actual > kMiB ? 32768 : 512;
    Platform->Mtftp().AddFile(kImageName, File);
    // The check below compares the rise of the counter, so it does not depend on the counter
    // starting at 0.
    UINT64 Before = C.Counter != nullptr ? TftpRefusals()->*C.Counter : 0;
    // Read once the platform and its file are in place, so the page checks below see what the
    // download alone took and gave back.
    UINT64 FreePages = Model.Memory().FreePageCount();
    TftpLoad Load;
    std::vector<PageAllocationSpy::Call> Allocations;
    {
      // The spy lives for the fetch alone, and its calls are copied out before the scope ends
      // because the checks need them after it is gone.
      PageAllocationSpy Spy(Model);
      Load = Platform->Fetch(kStaticPath, AllocateAnyPages);
      Allocations = Spy.Calls();
    }

    EXPECT_EQ(Load.Status, C.Expected) << Platform->Console();
    std::vector<UINT64> Reads;
    for (const Mtftp4Call &Call : Platform->Mtftp().Calls()) {
      if (Call.Member == Mtftp4Member::ReadFile) {
        Reads.push_back(Call.BufferSize);
      }
    }
    EXPECT_EQ(Reads, C.Reads);
    // Stops the test on a mismatch, since the loop indexes both lists with I. Each read has an
    // allocation of its own: 1000 bytes and then 16 MiB give 1 page and 4096 pages.
    ASSERT_EQ(Allocations.size(), C.Reads.size());
    for (size_t I = 0; I < Allocations.size(); I++) {
      EXPECT_EQ(Allocations[I].Pages, EFI_SIZE_TO_PAGES(C.Reads[I]));
      EXPECT_EQ(Allocations[I].MemoryType, EfiBootServicesCode);
    }
    const std::string Larger = "Downloading failed, file larger than expected.\r\n";
    size_t Retries = 0;
    for (size_t At = Platform->Console().find(Larger); At != std::string::npos;
         At = Platform->Console().find(Larger, At + 1)) {
      Retries++;
    }
    EXPECT_EQ(Retries, C.Retries);
    EXPECT_EQ(Platform->Console().find('[') != std::string::npos, C.ShowsBar);
    if (C.Counter != nullptr) {
      EXPECT_EQ(TftpRefusals()->*C.Counter, Before + 1);
    }
    if (C.Expected == EFI_SUCCESS) {
      ASSERT_EQ(Load.Size, C.Actual);
      EXPECT_EQ(RamBytes(Load.Address, Load.Size), Content);
      // A 5000-byte image read into a 16 MiB buffer keeps 2 of the 4096 pages.
      EXPECT_EQ(Model.Memory().FreePageCount(), FreePages - EFI_SIZE_TO_PAGES(Load.Size))
          << "the pages of the buffer beyond the image went back";
      EXPECT_EQ(gBS->FreePages(Load.Address, EFI_SIZE_TO_PAGES(Load.Size)), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Load.Address, 0u);
      EXPECT_EQ(Model.Memory().FreePageCount(), FreePages) << "no pages kept";
    }
    // The platform goes first, so that the report also covers what its teardown leaves behind.
    Platform.reset();
    EXPECT_EQ(Model.LeakReport(), "");
  }
}

}  // namespace
