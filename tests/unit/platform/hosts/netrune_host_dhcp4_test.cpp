// netrune-host's DHCP4 service under Netrune's DHCP policy on the firmware model, Netrune
// linked in, two cards on the hub and a scripted server on the wire: a default-address
// instance's configuration asks for the lease, which arrives through an IPv4 child of
// 0.0.0.0 and gives the address, the default route and the DNS servers; a server that does not
// answer the first discover is asked again; and an allocation-failure sweep over the whole
// exchange, each run leaving nothing behind.
#include "platform/hosts/netrune_host_dhcp4.h"
#include "platform/core/alloc_sweep.h"
#include "tests/support/leak_check.h"
#include "tests/unit/netrune/driver/driver_fixture.h"
#include "tests/unit/platform/hosts/dhcp_server_messages.h"

namespace ip4_driver_test {
namespace {

// Runs a whole DHCP exchange between a default-address IPv4 child and a scripted server, first
// with detailed checks and then under an allocation sweep. ScriptedServer observes the hub, parses
// what the client sends and injects a broadcast reply built by the dhcp_server helpers. Both tests
// install the service first, then let a child ask for the default address and poll Configure until
// it succeeds. The first test reads the applied settings back through Config2 and searches the
// logged lines. Teardown releases the children first and uninstalls the service next.
const MacBytes kServerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xFE};
const EFI_IPv4_ADDRESS kServer = {{10, 0, 0, 254}};
const EFI_IPv4_ADDRESS kOffered = {{10, 0, 0, 77}};
const EFI_IPv4_ADDRESS kBroadcast = {{255, 255, 255, 255}};
const std::vector<UINT8> kLeaseOptions =
    dhcp_server::LeaseOptions(kServer, {kServer}, {{{10, 0, 0, 53}}, {{10, 0, 0, 54}}}, 86400);

// A server on the hub that answers each discover with an offer and each request with an
// acknowledgement, after letting the first IgnoreFirst discovers go unanswered.
class ScriptedServer {
 public:
  ScriptedServer(NetHub &Hub, UINT32 IgnoreFirst) : Hub_(Hub), Ignore_(IgnoreFirst) {
    Hub_.Observe([this](const HubFrame &F) { Saw(F); });
  }
  UINT32 Discovers = 0;
  UINT32 Requests = 0;

 private:
  void Saw(const HubFrame &F) {
    const Frame &B = F.Bytes;
    size_t Ip = ETHERNET_HEADER_SIZE;
    // The size test comes before any header field is read: a frame needs at least 14 + 20 + 8 = 42
    // bytes to hold the Ethernet, IPv4 and UDP headers.
    if (F.SourcePort < 0 || B.size() < Ip + IPV4_MIN_HEADER_SIZE + UDP_HEADER_SIZE ||
        EthernetTypeField(B.data()) != ETHERNET_TYPE_IPV4 ||
        B[Ip + IPV4_PROTOCOL_OFFSET] != IPV4_PROTOCOL_UDP) {
      return;
    }
    // The UDP header is found through the IPv4 header's own length, since IPv4 options would move
    // it past byte 34.
    size_t Udp = Ip + Ipv4HeaderLength(B.data() + Ip);
    if (WireRead16(B.data() + Udp + UDP_DESTINATION_PORT_OFFSET) != UDP_PORT_DHCP_SERVER) {
      return;
    }
    std::vector<UINT8> Message(B.begin() + static_cast<long>(Udp + UDP_HEADER_SIZE), B.end());
    std::vector<DhcpOptionSpan> Options;
    // Dropping messages that end before the options also keeps the fixed-offset reads of the
    // client address and transaction below inside the vector.
    if (Message.size() < DHCP_OPTIONS_OFFSET ||
        !ScanDhcpOptions(Message.data(), DHCP_OPTIONS_OFFSET, Message.size(), &Options)) {
      return;
    }
    // Type stays 0 when the message carries no type option; neither branch below matches then, and
    // the server stays silent.
    UINT8 Type = 0;
    for (const DhcpOptionSpan &Option : Options) {
      if (Option.Code == DHCP_OPTION_MESSAGE_TYPE) {
        Type = Message[Option.DataOffset];
      }
    }
    MacBytes Client;
    std::memcpy(Client.data(), Message.data() + DHCP_CHADDR_OFFSET, Client.size());
    UINT32 Xid = WireRead32(Message.data() + DHCP_XID_OFFSET);
    UINT8 Answer = 0;
    // The type is tested first, so the increment counts discovers alone. With Ignore_ at 1 the
    // first discover gives 1 > 1 and gets no answer, the second gives 2 > 1 and gets the offer.
    if (Type == DHCP_MESSAGE_DISCOVER && ++Discovers > Ignore_) {
      Answer = DHCP_MESSAGE_OFFER;
    } else if (Type == DHCP_MESSAGE_REQUEST) {
      Requests++;
      Answer = DHCP_MESSAGE_ACK;
    }
    if (Answer != 0) {
      Hub_.Inject(dhcp_server::BroadcastFrame(
          kServerMac, kServer,
          dhcp_server::ServerDatagram(
              dhcp_server::Reply(Answer, Xid, Client, kOffered, kLeaseOptions), kServer,
              kBroadcast)));
    }
  }
  NetHub &Hub_;
  UINT32 Ignore_;
};

// Shared by both tests through Note; the first test clears it before it searches the text.
std::string Lines;
void Note(const std::string &Line) {
  Lines += Line + "\n";
}

// The primary address and the DNS servers as Config2 reports them.
std::string Applied(SimulatedNic *Nic) {
  // A failed lookup or read of the interface information gives an empty string, so the caller's
  // comparison fails without reading an unset record.
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  if (gBS->HandleProtocol(Nic->Handle(), &kEfiIp4Config2ProtocolGuid, (VOID **)&Config) !=
      EFI_SUCCESS) {
    return "";
  }
  std::vector<UINT8> Info(512);
  UINTN Size = Info.size();
  if (Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Info.data()) != EFI_SUCCESS) {
    return "";
  }
  auto *Record = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info.data());
  std::string Out = IpText(Record->StationAddress) + "/" + IpText(Record->SubnetMask);
  for (UINT32 I = 0; I < Record->RouteTableSize; I++) {
    Out += " route " + IpText(Record->RouteTable[I].SubnetAddress) + " via " +
           IpText(Record->RouteTable[I].GatewayAddress);
  }
  EFI_IPv4_ADDRESS Dns[4];
  // Size goes in as the room in bytes and comes back as the bytes filled in: two servers give 8,
  // and 8 / 4 makes two entries.
  Size = sizeof(Dns);
  if (Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, Dns) == EFI_SUCCESS) {
    for (UINTN I = 0; I < Size / sizeof(Dns[0]); I++) {
      Out += " dns " + IpText(Dns[I]);
    }
  }
  return Out;
}

class HostDhcp4Test : public DriverTest {
 protected:
  void TearDown() override {
    Children.clear();
    // Service is null when a test ended before installing it or when Install failed.
    if (Service != nullptr) {
      EXPECT_EQ(Service->Uninstall(), EFI_SUCCESS);
      Service.reset();
    }
    DriverTest::TearDown();
  }
  std::unique_ptr<HostDhcp4Service> Service;
};

TEST_F(HostDhcp4Test, TheLeaseGivesAddressRouteAndDnsServersAndASilentServerIsAskedAgain) {
  Lines.clear();
  ScriptedServer Server(*World->Hub, 1);
  Service = HostDhcp4Service::Install(Model, World->NicA->Handle(), kMacA, Note);
  ASSERT_NE(Service, nullptr);
  Child &App = NewChild(World->NicA);
  // With no lease yet the answer is EFI_NO_MAPPING; this first attempt is also what sets the
  // exchange going.
  ASSERT_EQ(App.Configure(DefaultAddressConfig()), EFI_NO_MAPPING);
  // The polled condition is Configure itself, so the call that ends the wait leaves App
  // configured.
  ASSERT_TRUE(Model.AdvanceUntil(
      [&] { return App.Configure(DefaultAddressConfig()) == EFI_SUCCESS; }, 10ull * 1000000000ull))
      << Lines;
  EXPECT_EQ(Applied(World->NicA),
            "10.0.0.77/255.255.255.0 route 10.0.0.0 via 0.0.0.0 route 0.0.0.0 via 10.0.0.254 "
            "dns 10.0.0.53 dns 10.0.0.54");
  EXPECT_EQ(Server.Discovers, 2u) << Lines;
  EXPECT_EQ(Server.Requests, 1u);
  EXPECT_NE(Lines.find("event: DHCP discover sent (try 2)"), std::string::npos) << Lines;
  EXPECT_NE(Lines.find("event: DHCP lease of 10.0.0.77/24 from 10.0.0.254, router 10.0.0.254, "
                       "for 86400 s"),
            std::string::npos)
      << Lines;
  // Netrune let go of the DHCP child once the exchange had ended.
  EXPECT_EQ(Service->LiveChildren(), 0u);
  for (UINT32 Reason = 0; Reason < DhcpDropReasonCount; Reason++) {
    EXPECT_EQ(Service->Drops()[Reason], 0u) << DhcpDropReasonName(Reason);
  }
}

struct SweepRun {
  std::unique_ptr<DriverWorld> World;
  std::unique_ptr<ScriptedServer> Server;
  std::unique_ptr<HostDhcp4Service> Service;
  std::unique_ptr<Child> App;
};
// Setup, Scenario and Teardown are separate callbacks, and this pointer carries one run's state
// between them. It is valid from Setup until Teardown deletes the run.
SweepRun *gRun = nullptr;

TEST(HostDhcp4Sweep, TheWholeExchange) {
  AllocationSweep Sweep;
  Sweep.Setup = [](FirmwareModel &Model) {
    gRun = new SweepRun;
    gRun->World = std::make_unique<DriverWorld>(Model, DriverFrom::Linked);
    EXPECT_TRUE(gRun->World->Ok());
    gRun->Server = std::make_unique<ScriptedServer>(*gRun->World->Hub, 0);
  };
  Sweep.Teardown = [](FirmwareModel &) {
    gRun->App.reset();
    if (gRun->Service != nullptr) {
      EXPECT_EQ(gRun->Service->Uninstall(), EFI_SUCCESS);
    }
    gRun->Service.reset();
    // The world goes before the server because the hub's observer holds a raw pointer to the
    // server.
    gRun->World.reset();
    gRun->Server.reset();
    delete gRun;
    gRun = nullptr;
  };
  Sweep.Scenario = [](FirmwareModel &Model) {
    SweepRun &R = *gRun;
    R.Service = HostDhcp4Service::Install(Model, R.World->NicA->Handle(), kMacA, Note);
    // Under the sweep an allocation may fail at any step, so the scenario reports false for an
    // incomplete exchange and leaves the cleanup to Teardown.
    if (R.Service == nullptr) {
      return false;
    }
    R.App = std::make_unique<Child>(*R.World, R.World->NicA);
    if (R.App->Status != EFI_SUCCESS ||
        R.App->Configure(DefaultAddressConfig()) != EFI_NO_MAPPING) {
      return false;
    }
    return Model.AdvanceUntil(
        [&] { return R.App->Configure(DefaultAddressConfig()) == EFI_SUCCESS; },
        3ull * 1000000000ull);
  };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  // A sweep that hardly allocated would pass without proving much; more than 20 failure points
  // must have been tried.
  EXPECT_GT(Result.FailurePointsTried, 20u);
}

}  // namespace
}  // namespace ip4_driver_test
