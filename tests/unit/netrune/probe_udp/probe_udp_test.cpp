// The U-Boot probe's UDP endpoint and echo service on the firmware model, Netrune linked in, two
// cards on the hub: datagrams that fail the UDP checks (too short, a length beyond the data, a
// wrong checksum) are counted by reason and skipped while a good one behind them is delivered;
// and an allocation-failure sweep over opening both endpoints, an echo of a fragmented datagram
// and closing them, each run leaving nothing behind.
#include "platform/core/alloc_sweep.h"
#include "tests/support/leak_check.h"
#include "tests/target/netrune_probe/udp_echo.h"
#include "tests/unit/netrune/driver/driver_fixture.h"

namespace ip4_driver_test {
namespace {

EFI_IP4_CONFIG_DATA UdpConfig(const char *Address) {
  EFI_IP4_CONFIG_DATA Config = OwnConfig(Address);
  Config.DefaultProtocol = EFI_IP_PROTO_UDP;
  return Config;
}

// Polls both endpoints' instances (and so both cards' MNPs) and runs what is pending.
void Turn(UDP_ENDPOINT *A, UDP_ENDPOINT *B) {
  FirmwareModel::Current().RunEvents();
  UdpEndpointPoll(A);
  UdpEndpointPoll(B);
  NetDispatchDeferred();
}

class ProbeUdpTest : public DriverTest {
 protected:
  void TearDown() override {
    UdpEndpointClose(&Receiver);
    DriverTest::TearDown();
  }
  UDP_ENDPOINT Receiver{};
};

TEST_F(ProbeUdpTest, DatagramsFailingTheUdpChecksAreCountedAndSkipped) {
  Child &Sender = NewChild(World->NicA);
  ASSERT_EQ(Sender.Configure(UdpConfig("10.0.0.1")), EFI_SUCCESS);
  EFI_IP4_CONFIG_DATA Config = UdpConfig("10.0.0.2");
  ASSERT_EQ(UdpEndpointOpen(&Receiver, World->NicB->Handle(), &Config), EFI_SUCCESS);

  EFI_IPv4_ADDRESS From = Net("10.0.0.1");
  EFI_IPv4_ADDRESS To = Net("10.0.0.2");
  std::vector<UINT8> Data(40, 0x5A);
  EFI_IP4_FRAGMENT_DATA Piece = {static_cast<UINT32>(Data.size()), Data.data()};
  std::vector<UINT8> Good(UDP_HEADER_SIZE);
  UdpWriteHeader(Good.data(), &From, &To, 5000, 7, &Piece, 1);
  Good.insert(Good.end(), Data.begin(), Data.end());
  std::vector<UINT8> LongerThanItIs = Good;
  WireWrite16(LongerThanItIs.data() + UDP_LENGTH_OFFSET, 200);
  std::vector<UINT8> WrongSum = Good;
  WrongSum[UDP_HEADER_SIZE + 3] ^= 0x01;
  const std::vector<UINT8> kSent[] = {std::vector<UINT8>(4, 1), LongerThanItIs, WrongSum, Good};
  for (const std::vector<UINT8> &Bytes : kSent) {
    Datagram &D = NewDatagram("10.0.0.2", Bytes);
    Token &T = NewToken();
    ASSERT_EQ(Sender.Transmit(T, D), EFI_SUCCESS);
  }
  UDP_RECEIVED Got{};
  EFI_STATUS Status = EFI_NOT_READY;
  for (int Round = 0; Round < 20 && Status == EFI_NOT_READY; Round++) {
    Settle();
    Status = UdpEndpointReceive(&Receiver, &Got);
  }
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Got.View.SourcePort, 5000);
  EXPECT_EQ(Got.View.DataLength, Data.size());
  EXPECT_EQ(Receiver.Refused[UdpRefusedTooShort], 1u);
  EXPECT_EQ(Receiver.Refused[UdpRefusedBadLength], 1u);
  EXPECT_EQ(Receiver.Refused[UdpRefusedBadChecksum], 1u);
  EXPECT_EQ(UdpEndpointRecycle(&Receiver), EFI_SUCCESS);
}

// One sweep run's world: the driver bound to both cards before failures are armed.
struct SweepRun {
  std::unique_ptr<DriverWorld> World;
  UDP_ENDPOINT Client{};
  UDP_ENDPOINT Server{};
  UDP_ECHO Echo{};
  std::vector<UINT8> Buffer = std::vector<UINT8>(4096);
  std::vector<UINT8> Sent = std::vector<UINT8>(3000, 0x3C);
};
SweepRun *gRun = nullptr;

TEST(ProbeUdpSweep, OpenEchoAFragmentedDatagramAndClose) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    gRun = new SweepRun;
    gRun->World = std::make_unique<DriverWorld>(Model, DriverFrom::Linked);
    EXPECT_TRUE(gRun->World->Ok());
  };
  Sweep.Teardown = [](FirmwareModel &) {
    EXPECT_EQ(UdpEndpointClose(&gRun->Client), EFI_SUCCESS);
    EXPECT_EQ(UdpEndpointClose(&gRun->Server), EFI_SUCCESS);
    gRun->World.reset();
    delete gRun;
    gRun = nullptr;
  };
  Sweep.Scenario = [](FirmwareModel &) {
    SweepRun &R = *gRun;
    EFI_IP4_CONFIG_DATA ClientConfig = UdpConfig("10.0.0.1");
    EFI_IP4_CONFIG_DATA ServerConfig = UdpConfig("10.0.0.2");
    if (UdpEndpointOpen(&R.Client, R.World->NicA->Handle(), &ClientConfig) != EFI_SUCCESS ||
        UdpEndpointOpen(&R.Server, R.World->NicB->Handle(), &ServerConfig) != EFI_SUCCESS) {
      return false;
    }
    UdpEchoInit(&R.Echo, &R.Server, 7, R.Buffer.data(), static_cast<UINT32>(R.Buffer.size()));
    EFI_IPv4_ADDRESS Server = Net("10.0.0.2");
    if (UdpEndpointSend(&R.Client, &Server, 5000, 7, R.Sent.data(),
                        static_cast<UINT32>(R.Sent.size())) != EFI_SUCCESS) {
      return false;
    }
    UDP_RECEIVED Back{};
    EFI_STATUS Received = EFI_NOT_READY;
    for (int Round = 0; Round < 20 && Received == EFI_NOT_READY; Round++) {
      Turn(&R.Client, &R.Server);
      BOOLEAN Event = FALSE;
      if (UdpEchoStep(&R.Echo, &Event) != EFI_SUCCESS) {
        return false;
      }
      Received = UdpEndpointReceive(&R.Client, &Back);
    }
    if (Received != EFI_SUCCESS) {
      return false;
    }
    std::vector<UINT8> Copy(Back.View.DataLength);
    UdpCopyData(Back.RxData, &Back.View, 0, Copy.data(), Back.View.DataLength);
    return Copy == R.Sent && Back.View.SourcePort == 7 &&
           UdpEndpointRecycle(&R.Client) == EFI_SUCCESS;
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GT(Result.FailurePointsTried, 20u);
}

}  // namespace
}  // namespace ip4_driver_test
