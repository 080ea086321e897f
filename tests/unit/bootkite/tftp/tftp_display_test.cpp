// What a download shows on the console, byte for byte: the bar for a size the server announced
// (4,000,000 bytes: one position every 100,000 bytes, the count right-aligned in 7 columns), the
// counter every 50 KiB for a size it did not, and the bar kept inside its brackets while the
// counter goes on when more arrives than was announced; what the progress callback counts and
// what starts its display.
#include <gtest/gtest.h>

#include "bootkite/tftp_progress.h"
#include "bootkite/tftp_refusals.h"
#include "common/wire/tftp.h"
#include "tests/support/leak_check.h"
#include "tftp_platform.h"

namespace {

const std::string kDownloading = "Downloading the file <\\Image> from the TFTP server\r\n";
const std::string kEmptyBar = "[" + std::string(40, ' ') + "]";

// The redraw of the bar with Step positions reached and Kb kilobytes counted.
std::string BarUpdate(int Step, UINT64 Kb) {
  std::string Bar = "[" + std::string(Step - 1, '=') + ">" + std::string(40 - Step, ' ') + "]";
  char Count[16];
  std::snprintf(Count, sizeof Count, " %7llu Kb", static_cast<unsigned long long>(Kb));
  return std::string(53, '\b') + Bar + Count;
}

// Bytes received when the first packet that reaches At has come, for blocks of 512 bytes.
UINT64 ReceivedReaching(UINT64 At, UINT64 Size) {
  UINT64 Blocks = (At + 511) / 512;
  return std::min<UINT64>(Blocks * 512, Size);
}

class TftpDisplayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Platform.reset();
    EXPECT_EQ(Model.LeakReport(), "");
  }
  // Fetches the DHCP path, checks the image arrived whole and gives its pages back.
  void FetchWhole(const Bytes &Content) {
    TftpLoad Load = Platform->Fetch(kDhcpPath);
    ASSERT_EQ(Load.Status, EFI_SUCCESS) << Platform->Console();
    ASSERT_EQ(Load.Size, Content.size());
    EXPECT_EQ(RamBytes(Load.Address, Load.Size), Content);
    EXPECT_EQ(gBS->FreePages(Load.Address, EFI_SIZE_TO_PAGES(Load.Size)), EFI_SUCCESS);
  }

  FirmwareModel Model;
  std::unique_ptr<TftpPlatform> Platform = std::make_unique<TftpPlatform>(Model);
};

TEST_F(TftpDisplayTest, AnnouncedSizeAdvancesTheBarEvery100000Bytes) {
  const UINT64 Size = 4000000;
  Bytes Content = PatternBytes(Size);
  Platform->Serve(Content, "4000000");
  FetchWhole(Content);

  std::string Expected = kDownloading + kEmptyBar + "       0 Kb";
  for (int Step = 1; Step <= 40; Step++) {
    Expected += BarUpdate(Step, ReceivedReaching(Step * 100000ull, Size) / 1024);
  }
  Expected += "\r\n";
  EXPECT_EQ(Platform->Console(), Expected);
  // The first and the last redraw as a person sees them.
  EXPECT_NE(Platform->Console().find("[>                                       ]      98 Kb"),
            std::string::npos);
  EXPECT_NE(Platform->Console().find("[=======================================>]    3906 Kb"),
            std::string::npos);

  const Mtftp4Call *Query = Platform->Mtftp().LastCall(Mtftp4Member::GetInfo);
  ASSERT_NE(Query, nullptr);
  EXPECT_EQ(Query->Filename, kImageName);
  EXPECT_EQ(Query->Options, (Mtftp4Options{{"tsize", "0"}}));
  EXPECT_FALSE(Query->WithOverride || Query->WithMode);
  const Mtftp4Call *Read = Platform->Mtftp().LastCall(Mtftp4Member::ReadFile);
  ASSERT_NE(Read, nullptr);
  EXPECT_EQ(Read->Filename, kImageName);
  EXPECT_EQ(Read->BufferSize, Size) << "the buffer is the announced size";
  EXPECT_TRUE(Read->Options.empty());
  EXPECT_FALSE(Read->WithOverride || Read->WithMode || Read->WithEvent)
      << "octet mode, the configured server, a waiting read";
  EXPECT_TRUE(Read->WithCheckPacket);
  EXPECT_EQ(Read->PacketsChecked, 7813u);
}

TEST_F(TftpDisplayTest, UnknownSizeCountsKilobytesEvery50KiB) {
  Bytes Content = PatternBytes(300000);
  Platform->Serve(Content, std::nullopt);
  FetchWhole(Content);
  const std::string Back(10, '\b');
  EXPECT_EQ(Platform->Console(), kDownloading + "    0 Kb" + Back + "     50 Kb" + Back +
                                     "    100 Kb" + Back + "    150 Kb" + Back + "    200 Kb" +
                                     Back + "    250 Kb" + "\r\n");
  EXPECT_EQ(Platform->Mtftp().LastCall(Mtftp4Member::ReadFile)->BufferSize, 0x1000000u);
}

TEST_F(TftpDisplayTest, MoreThanAnnouncedKeepsTheBarInItsBracketsAndTheCounterGoing) {
  // The server announces 100,000 bytes and sends 300,000: the first read overflows its buffer
  // at the 196th block, the second (16 MiB) takes it all.
  Bytes Content = PatternBytes(300000);
  Platform->Serve(Content, "100000");
  FetchWhole(Content);

  std::string Attempt = kEmptyBar + "       0 Kb";
  for (int Step = 1; Step <= 40; Step++) {
    Attempt += BarUpdate(Step, ReceivedReaching(Step * 2500ull, 100352) / 1024);
  }
  std::string First = Attempt;
  std::string Second = Attempt;
  for (UINT64 Kb : {100, 150, 200, 250}) {
    Second += BarUpdate(40, Kb);
  }
  EXPECT_EQ(Platform->Console(), kDownloading + First + "\r\n" +
                                     "Downloading failed, file larger than expected.\r\n" +
                                     kDownloading + Second + "\r\n");
}

TEST(TftpProgressTest, OnlyDataCountsAndOnlyDataStartsTheDisplay) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  TFTP_PROGRESS Progress = {1000, 0, 0};
  EFI_MTFTP4_TOKEN Token{};
  Token.Context = &Progress;
  auto Show = [&](std::vector<UINT8> Packet, UINT16 Length) {
    return ShowTftpProgress(nullptr, &Token, Length,
                            reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data()));
  };
  UINT64 Short = TftpRefusals()->ShortDataPacket;
  std::vector<UINT8> Data = Mtftp4Double::BuildData(1, nullptr, 0);
  EXPECT_EQ(Show(Data, 2), EFI_SUCCESS);
  EXPECT_EQ(Show(Data, 3), EFI_SUCCESS);
  EXPECT_EQ(TftpRefusals()->ShortDataPacket, Short + 2);
  EXPECT_EQ(Show(Mtftp4Double::BuildOack({{"tsize", "1000"}}), 12), EFI_SUCCESS);
  EXPECT_EQ(Show(Mtftp4Double::BuildError(1, "File not found"), 19), EFI_SUCCESS);
  EXPECT_EQ(Show(Data, 1), EFI_SUCCESS);
  EXPECT_EQ(Progress.Received, 0u);
  EXPECT_EQ(Model.Console().Transcript(), "") << "nothing shown for them";

  // DATA packets without data (a repeated empty last block) start no display: it starts once,
  // with the first data.
  EXPECT_EQ(Show(Data, 4), EFI_SUCCESS);
  EXPECT_EQ(Show(Data, 4), EFI_SUCCESS);
  EXPECT_EQ(Model.Console().Transcript(), "");
  EXPECT_EQ(Show(Mtftp4Double::BuildData(1, Bytes(512).data(), 512), 516), EFI_SUCCESS);
  EXPECT_EQ(Show(Data, 4), EFI_SUCCESS);
  EXPECT_EQ(Model.Console().Transcript(), kEmptyBar + "       0 Kb" + BarUpdate(20, 0));
  EXPECT_EQ(Progress.Received, 512u);

  // A context left out, or a packet, never stops the transfer.
  Token.Context = nullptr;
  EXPECT_EQ(Show(Data, 4), EFI_SUCCESS);
  EXPECT_EQ(ShowTftpProgress(nullptr, &Token, 4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ShowTftpProgress(nullptr, nullptr, 4, nullptr), EFI_SUCCESS);
}

}  // namespace
