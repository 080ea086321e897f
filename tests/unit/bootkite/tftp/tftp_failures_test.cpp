// Every way a download fails, as one table of scripted failures: the message each prints before
// the closing "Failed to download the file - Error=%r" line, the status it returns, and that it
// leaves no child, no page and no pool allocation behind and the address output at 0. The
// progress display between a read's opening and closing lines is left out of the comparison
// (tftp_display_test.cpp checks it).
#include <gtest/gtest.h>

#include <functional>

#include "bootkite/loader_settings.h"
#include "platform/core/memory.h"
#include "tests/support/leak_check.h"
#include "tftp_platform.h"

namespace {

// The table asks for pages at exactly this address, so it has to be free in the model's memory,
// except in the row whose script takes it on purpose.
constexpr EFI_PHYSICAL_ADDRESS kPlace = 0x48000000;
const std::string kRead = "Downloading the file <\\Image> from the TFTP server\r\n<display>\r\n";
const std::string kLarger = "Downloading failed, file larger than expected.\r\n";

// The console with each read's progress display replaced by "<display>".
std::string WithoutDisplay(const std::string &Console) {
  const std::string Opening = "from the TFTP server\r\n";
  std::string Out;
  size_t At = 0;
  for (;;) {
    // For "A from the TFTP server\r\n[>]\r\nB" this appends everything up to and including the
    // first line end, then "<display>", and leaves At on the second "\r\n", which is copied with
    // the next piece. A read that displayed nothing still yields "<display>", because its closing
    // line end follows at once.
    size_t Start = Console.find(Opening, At);
    if (Start == std::string::npos) {
      return Out + Console.substr(At);
    }
    Start += Opening.size();
    size_t End = Console.find("\r\n", Start);
    // A display without a closing line end is copied as it stands, so the comparison with kRead
    // then fails.
    if (End == std::string::npos) {
      return Out + Console.substr(At);
    }
    Out += Console.substr(At, Start - At) + "<display>";
    At = End;
  }
}

// Status is the text that %r prints, such as "Time out". This line ends the expected console of
// every row and stands alone where the failure has no message of its own.
std::string Failed(const std::string &Status) {
  return "Failed to download the file - Error=" + Status + "\r\n";
}

struct Case {
  const char *Name;
  // Runs on a fresh platform before the fetch, and sets up both the served file and the fault.
  std::function<void(TftpPlatform &)> Script;
  EFI_STATUS Expected;
  std::string Console;
  // The last row replaces the path with one whose file name holds U+012F. Its low byte is 0x2F, a
  // slash, so cutting the character down to a byte would give a different name; the download
  // refuses it before it prints an opening line.
  const char16_t *Path = kDhcpPath;
  bool TakesPlace = false;  // the script allocated the page at kPlace
};

// Serves a file that downloads without trouble, so that in the rows using it the failure comes
// from the injected fault or from the path. The announced size matches, which gives a single read.
void ServeSmall(TftpPlatform &P) {
  P.Serve(PatternBytes(5000), "5000");
}

TEST(TftpFailuresTest, EachFailurePrintsItsMessageAndLeavesNothingBehind) {
  const Case Cases[] = {
      {"no DHCP4 service on the controller",
       [](TftpPlatform &P) {
         ServeSmall(P);
         P.Dhcp().Uninstall();
       },
       EFI_UNSUPPORTED, "Unable to open DHCP4 protocol\r\n" + Failed("Unsupported")},
      {"DHCP4 child not made",
       [](TftpPlatform &P) {
         ServeSmall(P);
         P.Dhcp().FailNext(Dhcp4Member::CreateChild, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES, "Unable to open DHCP4 protocol\r\n" + Failed("Out of Resources")},
      {"MTFTP4 child not made",
       [](TftpPlatform &P) {
         ServeSmall(P);
         P.Mtftp().FailNext(Mtftp4Member::CreateChild, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR, "Unable to open MTFTP4 protocol\r\n" + Failed("Device Error")},
      {"MTFTP4 child without its protocol",
       [](TftpPlatform &P) {
         ServeSmall(P);
         P.Mtftp().SetChildrenWithoutProtocol(true);
       },
       EFI_UNSUPPORTED, "Unable to open MTFTP4 protocol\r\n" + Failed("Unsupported")},
      {"DHCP4 configuration refused",
       [](TftpPlatform &P) {
         ServeSmall(P);
         P.Dhcp().FailNext(Dhcp4Member::Configure, EFI_INVALID_PARAMETER);
       },
       EFI_INVALID_PARAMETER,
       "Error while configuring the DHCP4 protocol\r\n" + Failed("Invalid Parameter")},
      {"DHCP4 configuration denied, and the instance not started by anyone",
       [](TftpPlatform &P) {
         ServeSmall(P);
         // Unlike the refusal in the row above, a denied configuration does not end the download
         // there. It goes on to the state of the instance, finds it not started, and fails with
         // the later message and EFI_NOT_STARTED.
         P.Dhcp().FailNext(Dhcp4Member::Configure, EFI_ACCESS_DENIED);
       },
       EFI_NOT_STARTED, "DHCP configuration failed\r\n" + Failed("Not started")},
      {"no DHCP server answers",
       [](TftpPlatform &P) {
         ServeSmall(P);
         P.Dhcp().SetLease(std::nullopt);
       },
       EFI_TIMEOUT, "DHCP configuration failed\r\n" + Failed("Time out")},
      {"DHCP4 start fails",
       [](TftpPlatform &P) {
         ServeSmall(P);
         P.Dhcp().FailNext(Dhcp4Member::Start, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR, "DHCP configuration failed\r\n" + Failed("Device Error")},
      {"DHCP4 not bound after its start",
       [](TftpPlatform &P) {
         ServeSmall(P);
         // The scripted status replaces the real start: the call reports success but the instance
         // is never bound. The download has to notice this from the state and not from the status,
         // and it reports a timeout.
         P.Dhcp().FailNext(Dhcp4Member::Start, EFI_SUCCESS);
       },
       EFI_TIMEOUT, "DHCP configuration failed\r\n" + Failed("Time out")},
      {"DHCP4 mode data unreadable",
       [](TftpPlatform &P) {
         ServeSmall(P);
         P.Dhcp().FailNext(Dhcp4Member::GetModeData, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR, Failed("Device Error")},
      {"MTFTP4 configuration refused",
       [](TftpPlatform &P) {
         ServeSmall(P);
         P.Mtftp().FailNext(Mtftp4Member::Configure, EFI_INVALID_PARAMETER);
       },
       EFI_INVALID_PARAMETER,
       "Error while configuring the MTFTP4 protocol\r\n" + Failed("Invalid Parameter")},
      {"no pages at the address asked for",
       [](TftpPlatform &P) {
         ServeSmall(P);
         // The 5000-byte buffer needs two pages starting at kPlace, so taking the first is enough
         // to make the allocation fail. The page stays with the test, which frees it after the
         // checks.
         EFI_PHYSICAL_ADDRESS Taken = kPlace;
         gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Taken);
       },
       EFI_NOT_FOUND, "Failed to allocate space for image\r\n" + Failed("Not Found"), kDhcpPath,
       true},
      {"file larger than the last buffer",
       [](TftpPlatform &P) {
         Mtftp4File File;
         // With no announced size the buffer is 16 MiB, the last size tried, so 20 MiB fails after
         // one read. In the next row the announced 1000 bytes add a smaller first read, and the
         // message appears twice.
         File.Content = PatternBytes(20 * 1024 * 1024);
         File.BlockSize = 32768;
         P.Mtftp().AddFile(kImageName, File);
       },
       EFI_BUFFER_TOO_SMALL, kRead + kLarger + Failed("Buffer Too Small")},
      {"file larger than announced and than the last buffer",
       [](TftpPlatform &P) {
         Mtftp4File File;
         File.Content = PatternBytes(20 * 1024 * 1024);
         File.Tsize = "1000";
         File.BlockSize = 32768;
         P.Mtftp().AddFile(kImageName, File);
       },
       EFI_BUFFER_TOO_SMALL, kRead + kLarger + kRead + kLarger + Failed("Buffer Too Small")},
      {"announced above the buffer limit",
       [](TftpPlatform &P) {
         // One byte above the limit is refused before any read, so the expected console has no
         // opening line.
         P.Serve(PatternBytes(5000), std::to_string(LOADER_TFTP_BUFFER_LIMIT + 1));
       },
       EFI_BAD_BUFFER_SIZE, Failed("Bad Buffer Size")},
      {"no such file on the server", [](TftpPlatform &) {}, EFI_TFTP_ERROR,
       kRead + Failed("TFTP Error")},
      {"read times out midway",
       [](TftpPlatform &P) {
         Mtftp4File File;
         File.Content = PatternBytes(5000);
         // The opening line is expected once: a timeout, unlike a file larger than its buffer,
         // does not lead to a second read.
         File.FailAfterPackets = {{3, EFI_TIMEOUT}};
         P.Mtftp().AddFile(kImageName, File);
       },
       EFI_TIMEOUT, kRead + Failed("Time out")},
      {"read reports more than its buffer held",
       [](TftpPlatform &P) {
         Mtftp4File File;
         File.Content = PatternBytes(5000);
         File.Tsize = "5000";
         // One byte more than the 5000-byte buffer. Both sizes round up to two pages, so this
         // shows up only against the size in bytes, not against the page count.
         File.ReportedSize = 5001;
         P.Mtftp().AddFile(kImageName, File);
       },
       EFI_BAD_BUFFER_SIZE, kRead + Failed("Bad Buffer Size")},
      {"read reports success with nothing",
       [](TftpPlatform &P) {
         Mtftp4File File;
         File.Content = PatternBytes(5000);
         // A success that reports no bytes ends in the same EFI_LOAD_ERROR as the empty file in
         // the next row.
         File.ReportedSize = 0;
         P.Mtftp().AddFile(kImageName, File);
       },
       EFI_LOAD_ERROR, kRead + Failed("Load Error")},
      {"empty file", [](TftpPlatform &P) { P.Serve({}, std::nullopt); }, EFI_LOAD_ERROR,
       kRead + Failed("Load Error")},
      {"file name with a character beyond a byte", ServeSmall, EFI_INVALID_PARAMETER,
       Failed("Invalid Parameter"),
       u"MAC(525400123456,0x1)/IPv4(192.168.7.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/\\Ima\u012Fe"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    FirmwareModel Model;
    auto Platform = std::make_unique<TftpPlatform>(Model);
    C.Script(*Platform);
    // Both baselines follow the script, so the page it may have taken and the files it added are
    // not charged to the download.
    UINT64 FreePages = Model.Memory().FreePageCount();
    size_t Pool = Model.Memory().OutstandingPoolAllocations();
    TftpLoad Load = Platform->Fetch(C.Path, AllocateAddress, kPlace);
    EXPECT_EQ(Load.Status, C.Expected);
    EXPECT_EQ(WithoutDisplay(Platform->Console()), C.Console);
    // The fetch asked for kPlace, so 0 here shows that the output was cleared and does not still
    // hold the requested address.
    EXPECT_EQ(Load.Address, 0u);
    EXPECT_EQ(Platform->Dhcp().LiveChildren(), 0u);
    EXPECT_EQ(Platform->Mtftp().LiveChildren(), 0u);
    EXPECT_EQ(Model.Memory().FreePageCount(), FreePages);
    EXPECT_EQ(Model.Memory().OutstandingPoolAllocations(), Pool);
    if (C.TakesPlace) {
      // Success also shows that the failed download left the test's page allocated; had it freed
      // the page by mistake, this call would fail.
      EXPECT_EQ(gBS->FreePages(kPlace, 1), EFI_SUCCESS);
    }
    Platform.reset();
    EXPECT_EQ(Model.LeakReport(), "");
  }
}

}  // namespace
