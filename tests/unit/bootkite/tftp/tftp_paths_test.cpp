// What the download takes from its device path and from DHCP: the MTFTP4 configuration from the
// lease (with the DHCP4 child configured to ask for the mask and the router, started without an
// event and stopped again), from a static node without any DHCP4 child, an instance bound by
// another user used but not stopped, the file name narrowed to bytes, and an IPv6 node refused
// before any service is touched.
#include <gtest/gtest.h>

#include "bootkite/tftp_refusals.h"
#include "common/wire/dhcp.h"
#include "tests/support/leak_check.h"
#include "tftp_platform.h"

namespace {

class TftpPathsTest : public ::testing::Test {
 protected:
  void SetUp() override { Platform->Serve(Content, std::to_string(Content.size())); }
  void TearDown() override {
    Platform.reset();
    EXPECT_EQ(Model.LeakReport(), "");
  }
  // Loads Path and checks the image; gives its pages back.
  void FetchWhole(const std::u16string &Path) {
    TftpLoad Load = Platform->Fetch(Path);
    ASSERT_EQ(Load.Status, EFI_SUCCESS) << Platform->Console();
    EXPECT_EQ(RamBytes(Load.Address, Load.Size), Content);
    gBS->FreePages(Load.Address, EFI_SIZE_TO_PAGES(Load.Size));
  }
  const EFI_MTFTP4_CONFIG_DATA &MtftpConfig() {
    const Mtftp4Call *Configure = Platform->Mtftp().LastCall(Mtftp4Member::Configure);
    EXPECT_NE(Configure, nullptr);
    EXPECT_TRUE(Configure->Config.has_value());
    return *Configure->Config;
  }
  // The MTFTP4 child was configured with these addresses for the server of the paths
  // (192.168.7.1), its own ports left to the service, 6 tries of 4 seconds.
  void ExpectMtftpConfig(const std::string &Station, const std::string &Mask,
                         const std::string &Gateway) {
    const EFI_MTFTP4_CONFIG_DATA &Config = MtftpConfig();
    EXPECT_FALSE(Config.UseDefaultSetting);
    EXPECT_EQ(Text(Config.StationIp), Station);
    EXPECT_EQ(Text(Config.SubnetMask), Mask);
    EXPECT_EQ(Text(Config.GatewayIp), Gateway);
    EXPECT_EQ(Text(Config.ServerIp), "192.168.7.1");
    EXPECT_EQ(Config.LocalPort, 0u);
    EXPECT_EQ(Config.InitialServerPort, 0u);
    EXPECT_EQ(Config.TryCount, 6u);
    EXPECT_EQ(Config.TimeoutValue, 4u);
  }

  FirmwareModel Model;
  std::unique_ptr<TftpPlatform> Platform = std::make_unique<TftpPlatform>(Model);
  Bytes Content = PatternBytes(70000);
};

TEST_F(TftpPathsTest, DhcpPathConfiguresTheDownloadFromTheLease) {
  FetchWhole(kDhcpPath);
  Dhcp4Double &Dhcp = Platform->Dhcp();
  EXPECT_EQ(Dhcp.ChildrenMade(), 1u);
  EXPECT_EQ(Dhcp.LiveChildren(), 0u);
  const Dhcp4Call *Configure = nullptr;
  const Dhcp4Call *Start = nullptr;
  for (const Dhcp4Call &Call : Dhcp.Calls()) {
    Configure = Call.Member == Dhcp4Member::Configure ? &Call : Configure;
    Start = Call.Member == Dhcp4Member::Start ? &Call : Start;
  }
  ASSERT_NE(Configure, nullptr);
  EXPECT_EQ(Configure->Options,
            (std::vector<std::vector<UINT8>>{{DHCP_OPTION_PARAMETER_REQUEST_LIST, 2,
                                              DHCP_OPTION_SUBNET_MASK, DHCP_OPTION_ROUTER}}));
  ASSERT_NE(Start, nullptr);
  EXPECT_FALSE(Start->WithEvent) << "the start waits for the exchange";
  EXPECT_EQ(Dhcp.CountOf(Dhcp4Member::Stop), 1u) << "the instance this load started is stopped";

  ExpectMtftpConfig("192.168.7.50", "255.255.255.0", "192.168.7.254");
}

TEST_F(TftpPathsTest, StaticPathMakesNoDhcpChildAndPrintsNoDhcpMessage) {
  FetchWhole(kStaticPath);
  EXPECT_EQ(Platform->Dhcp().ChildrenMade(), 0u);
  EXPECT_TRUE(Platform->Dhcp().Calls().empty());
  EXPECT_EQ(Platform->Console().find("DHCP"), std::string::npos) << Platform->Console();
  ExpectMtftpConfig("192.168.7.20", "255.255.255.0", "192.168.7.254");
}

TEST_F(TftpPathsTest, AnInstanceBoundBeforeIsUsedAndLeftRunning) {
  // The child comes up holding a lease another user obtained, and keeps its configuration.
  Platform->Dhcp().SetChildrenStartBound(true);
  Platform->Dhcp().FailNext(Dhcp4Member::Configure, EFI_ACCESS_DENIED);
  FetchWhole(kDhcpPath);
  const Dhcp4Call *Start = nullptr;
  for (const Dhcp4Call &Call : Platform->Dhcp().Calls()) {
    Start = Call.Member == Dhcp4Member::Start ? &Call : Start;
  }
  ASSERT_NE(Start, nullptr);
  EXPECT_EQ(Start->Result, EFI_ALREADY_STARTED);
  EXPECT_EQ(Platform->Dhcp().CountOf(Dhcp4Member::Stop), 0u) << "not this load's to stop";
  EXPECT_EQ(Text(MtftpConfig().StationIp), "192.168.7.50");
}

TEST_F(TftpPathsTest, FileNameCharactersBecomeBytes) {
  Mtftp4File Other;
  Other.Content = Content;
  Platform->Mtftp().AddFile("\\boot/Image-\xE9t\xE9", Other);
  FetchWhole(
      u"MAC(525400123456,0x1)/IPv4(192.168.7.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/"
      u"\\boot/Image-\u00E9t\u00E9");
  EXPECT_EQ(Platform->Mtftp().LastCall(Mtftp4Member::ReadFile)->Filename, "\\boot/Image-\xE9t\xE9");
}

TEST_F(TftpPathsTest, Ipv6PathIsRefusedBeforeAnyServiceIsTouched) {
  UINT64 Refused = TftpRefusals()->Ipv6Path;
  TftpLoad Load = Platform->Fetch(
      u"MAC(525400123456,0x1)/"
      u"IPv6(2001:DB8:0:0:0:0:0:1,UDP,Static,2001:DB8:0:0:0:0:0:20,0:0:0:0:0:0:0:0,64)/\\Image");
  EXPECT_EQ(Load.Status, EFI_UNSUPPORTED);
  EXPECT_EQ(TftpRefusals()->Ipv6Path, Refused + 1) << "refused by the TFTP source";
  EXPECT_EQ(Platform->Dhcp().ChildrenMade(), 0u);
  EXPECT_EQ(Platform->Mtftp().ChildrenMade(), 0u);
  EXPECT_EQ(Platform->Console(), "");
}

}  // namespace
