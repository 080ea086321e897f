// netrune-host: its command line (what it takes, what it refuses and why) and whole runs on the
// in-memory hub, where a scripted peer pings the station (small and fragmented echoes) and
// sends a datagram with a broken header that IPv4 must drop; the runs end by themselves (once
// the peer is done, or after their duration), and each must give everything back.
#include <gtest/gtest.h>

#include "platform/hosts/netrune_host_options.h"
#include "tests/support/child_process.h"

namespace {

struct Refusal {
  std::vector<std::string> Arguments;
  const char *Reason;
};

TEST(NetruneHostOptions, RefusesWhatDoesNotParseOrDoesNotGoTogether) {
  const Refusal kCases[] = {
      {{"--address", "10.0.0.1"}, "--address: an address with its prefix length"},
      {{"--address", "10.0.0.1/33"}, "--address: an address with its prefix length"},
      {{"--address", "10.0.0.1/0"}, "--address: an address with its prefix length"},
      {{"--address", "10.0.0.256/24"}, "--address: an address with its prefix length"},
      {{"--mac", "03:00:00:00:00:01"}, "--mac: a unicast address"},
      {{"--mac", "02:00:00:00:00"}, "--mac: a unicast address"},
      {{"--mac", "02-00-00-00-00-01"}, "--mac: a unicast address"},
      {{"--join", "10.1.2.3"}, "--join: a multicast group"},
      {{"--duration", "0"}, "--duration: seconds"},
      {{"--duration", "5x"}, "--duration: seconds"},
      {{"--peer-pings", "-1"}, "--peer-pings: a count"},
      {{"--tap", "a-name-of-sixteen"}, "--tap: a device name"},
      {{"--tap"}, "--tap needs a value"},
      {{"--frobnicate", "1"}, "unknown option --frobnicate"},
      {{"--address", "10.0.0.1/24", "--dhcp"}, "exclude each other"},
      {{"--gateway", "10.0.0.254"}, "--gateway goes with --address"},
      {{"--peer", "10.0.0.2"}, "give it with --address"},
      {{"--tap", "t0", "--address", "10.0.0.1/24", "--peer", "10.0.0.2"}, "on the in-memory hub"},
  };
  for (const Refusal &Case : kCases) {
    NetruneHostOptions Options;
    std::string Error;
    EXPECT_FALSE(ParseNetruneHostOptions(Case.Arguments, &Options, &Error)) << Case.Reason;
    EXPECT_NE(Error.find(Case.Reason), std::string::npos) << Error;
  }
}

TEST(NetruneHostOptions, TakesAWholeCommandLine) {
  NetruneHostOptions Options;
  std::string Error;
  ASSERT_TRUE(
      ParseNetruneHostOptions({"--tap", "nr0", "--mac", "02:AB:cd:00:00:01", "--address",
                               "192.168.7.9/20", "--gateway", "192.168.0.1", "--join", "239.1.2.3",
                               "--join", "224.0.0.251", "-v", "-v", "--duration", "2.5"},
                              &Options, &Error))
      << Error;
  EXPECT_EQ(Options.TapName, "nr0");
  EXPECT_EQ(MacText(Options.Mac), "02:ab:cd:00:00:01");
  EXPECT_TRUE(Options.StaticAddress);
  EXPECT_EQ(Ipv4Text(Options.Address), "192.168.7.9");
  EXPECT_EQ(Options.SubnetMask, 0xFFFFF000u);
  EXPECT_EQ(PrefixLength(Options.SubnetMask), 20);
  EXPECT_EQ(Ipv4Text(Options.Gateway), "192.168.0.1");
  ASSERT_EQ(Options.Groups.size(), 2u);
  EXPECT_EQ(Ipv4Text(Options.Groups[1]), "224.0.0.251");
  EXPECT_EQ(Options.Verbosity, 2);
  EXPECT_DOUBLE_EQ(Options.DurationSeconds, 2.5);
  EXPECT_EQ(PrefixLength(0xFF00FF00u), -1);
  EXPECT_EQ(PrefixLength(0), 0);
  EXPECT_EQ(PrefixLength(0xFFFFFFFFu), 32);
}

// A run that ends by itself; its exit status and output.
int RunHost(const std::vector<std::string> &Arguments, std::string *Output) {
  ChildProcess Host;
  EXPECT_TRUE(Host.Start(NETRUNE_HOST_PROGRAM, Arguments)) << Host.Output();
  int Status = Host.Wait(60000);
  *Output = Host.Output();
  return Status;
}

TEST(NetruneHostRun, TheHubPeersEchoesAreAnsweredAndTheBrokenDatagramDropped) {
  std::string Output;
  ASSERT_EQ(RunHost({"--address", "10.0.0.1/24", "--peer", "10.0.0.2", "--peer-pings", "4",
                     "--join", "239.1.2.3", "-v", "--duration", "60"},
                    &Output),
            0)
      << Output;
  for (const char *Line :
       {"netrune-host: station address 10.0.0.1/24 on 02:00:00:00:00:0a",
        "event: group 239.1.2.3 joined", "peer: 10.0.0.1 is at 02:00:00:00:00:0a",
        "peer: echo reply from 10.0.0.1: seq 1, 56 bytes of data",
        "peer: echo reply from 10.0.0.1: seq 2, 3000 bytes of data",
        "event: IPv4 dropped a datagram: bad header checksum (1 in all)",
        "netrune-host: the peer's 4 echo requests got 4 replies",
        "netrune-host: leak report: empty"}) {
    EXPECT_NE(Output.find(Line), std::string::npos) << Line << "\n" << Output;
  }
}

// Nobody answers on the hub: the front end's DHCP4 service keeps asking on Netrune's behalf,
// and the run stops in the middle of the exchange with everything given back.
TEST(NetruneHostRun, UnderDhcpWithNoServerItKeepsAskingAndStillStopsCleanly) {
  std::string Output;
  ASSERT_EQ(RunHost({"--dhcp", "-v", "--duration", "2.5"}, &Output), 0) << Output;
  EXPECT_NE(Output.find("netrune-host: policy DHCP"), std::string::npos) << Output;
  EXPECT_NE(Output.find("event: DHCP discover sent (try 2)"), std::string::npos) << Output;
  EXPECT_EQ(Output.find("station address"), std::string::npos) << Output;
  EXPECT_NE(Output.find("netrune-host: leak report: empty"), std::string::npos) << Output;
}

TEST(NetruneHostRun, SaysWhyWhenTheDriverImageIsMissing) {
  std::string Output;
  EXPECT_EQ(RunHost({"--images", "/nonexistent", "--duration", "1"}, &Output), 1) << Output;
  EXPECT_NE(Output.find("cannot load /nonexistent/Netrune.so"), std::string::npos) << Output;
}

}  // namespace
