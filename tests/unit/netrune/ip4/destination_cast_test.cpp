// Address classification and interface lookup over a service record with real interface records
// (addresses applied with Ip4LinkSetAddress, as configuration does) and joined-group records:
// the broadcasts of an address and mask, the reception class of (destination, source) pairs as
// a table, and the three lookups with the primary interface at the head of the list.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "ip4_fixture.h"
#include "netrune/ip4/destination_cast.h"
#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/link_interface.h"

namespace {

struct BroadcastCase {
  const char *Station;
  unsigned Prefix;
  const char *SubnetBroadcast;
  const char *NetworkBroadcast;
};

void PrintTo(const BroadcastCase &Case, std::ostream *Out) {
  *Out << Case.Station << "/" << Case.Prefix;
}

class BroadcastTest : public ::testing::TestWithParam<BroadcastCase> {};

TEST_P(BroadcastTest, AddressAndMaskGiveBothBroadcasts) {
  IP4_LINK_INTERFACE Interface = {};
  Interface.Signature = IP4_LINK_INTERFACE_SIGNATURE;
  Ip4LinkSetAddress(&Interface, Ip(GetParam().Station), Mask(GetParam().Prefix));
  EXPECT_EQ(Interface.StationAddress, Ip(GetParam().Station));
  EXPECT_EQ(Interface.SubnetMask, Mask(GetParam().Prefix));
  EXPECT_EQ(IpText(Interface.SubnetBroadcastAddress), GetParam().SubnetBroadcast);
  EXPECT_EQ(IpText(Interface.NetworkBroadcastAddress), GetParam().NetworkBroadcast);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BroadcastTest,
    ::testing::Values(
        // Class C with its natural mask: both broadcasts coincide.
        BroadcastCase{"192.168.1.10", 24, "192.168.1.255", "192.168.1.255"},
        // Subnet longer than the class prefix: the network broadcast uses the class prefix.
        BroadcastCase{"10.1.2.3", 16, "10.1.255.255", "10.255.255.255"},
        BroadcastCase{"172.16.5.4", 24, "172.16.5.255", "172.16.255.255"},
        BroadcastCase{"192.168.1.10", 30, "192.168.1.11", "192.168.1.255"},
        // Subnet shorter than the class prefix: the shorter one wins for both.
        BroadcastCase{"10.1.2.3", 4, "15.255.255.255", "15.255.255.255"},
        BroadcastCase{"192.168.1.10", 16, "192.168.255.255", "192.168.255.255"},
        BroadcastCase{"172.16.5.4", 32, "172.16.5.4", "172.16.255.255"},
        // Address 0 counts as class A.
        BroadcastCase{"0.0.0.0", 0, "255.255.255.255", "255.255.255.255"},
        BroadcastCase{"0.0.0.0", 16, "0.0.255.255", "0.255.255.255"}));

// A service record with interfaces and joined groups built the way the core builds them.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Service = std::make_unique<IP4_SERVICE_BLOCK>();
    *Service = {};
    Service->Signature = IP4_SERVICE_SIGNATURE;
    InitializeListHead(&Service->InterfaceList);
    Ip4IgmpStateInit(&Service->IgmpState);
  }
  void TearDown() override {
    // Records are test storage; nothing to free beyond the vectors.
  }
  IP4_LINK_INTERFACE *AddInterface(const char *Station, unsigned Prefix, bool Configured = true,
                                   bool AtHead = false) {
    Interfaces.push_back(std::make_unique<IP4_LINK_INTERFACE>());
    IP4_LINK_INTERFACE *Interface = Interfaces.back().get();
    *Interface = {};
    Interface->Signature = IP4_LINK_INTERFACE_SIGNATURE;
    Ip4LinkSetAddress(Interface, Ip(Station), Mask(Prefix));
    Interface->Configured = Configured ? TRUE : FALSE;
    if (AtHead) {
      InsertHeadList(&Service->InterfaceList, &Interface->ServiceLink);
    } else {
      InsertTailList(&Service->InterfaceList, &Interface->ServiceLink);
    }
    return Interface;
  }
  void JoinGroup(const char *Group) {
    Groups.push_back(std::make_unique<IP4_IGMP_GROUP>());
    IP4_IGMP_GROUP *Record = Groups.back().get();
    *Record = {};
    Record->RefCnt = 1;
    Record->Address = Ip(Group);
    InsertHeadList(&Service->IgmpState.Groups, &Record->Link);
  }

  std::unique_ptr<IP4_SERVICE_BLOCK> Service;
  std::vector<std::unique_ptr<IP4_LINK_INTERFACE>> Interfaces;
  std::vector<std::unique_ptr<IP4_IGMP_GROUP>> Groups;
};

struct ClassCase {
  const char *Name;
  const char *Destination;
  const char *Source;
  bool Promiscuous;
  INTN Expected;
};

void PrintTo(const ClassCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

class ClassifyDestinationTest : public ServiceFixture,
                                public ::testing::WithParamInterface<ClassCase> {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    AddInterface("192.168.1.10", 24);
    AddInterface("10.1.2.3", 16);
    AddInterface("172.16.0.1", 16, /*Configured=*/false);
    JoinGroup("224.0.0.1");
    JoinGroup("239.1.1.1");
  }
};

TEST_P(ClassifyDestinationTest, PairClassifies) {
  Service->MnpConfig.EnablePromiscuousReceive = GetParam().Promiscuous ? TRUE : FALSE;
  EXPECT_EQ(
      Ip4ClassifyDestination(Service.get(), Ip(GetParam().Destination), Ip(GetParam().Source)),
      GetParam().Expected);
}

const ClassCase kClassCases[] = {
    {"OwnAddress", "192.168.1.10", "192.168.1.20", false, IP4_CAST_LOCAL_HOST},
    {"OwnAddressOfSecondInterface", "10.1.2.3", "8.8.8.8", false, IP4_CAST_LOCAL_HOST},
    {"CoincidingBroadcastsAreSubnet", "192.168.1.255", "192.168.1.20", false,
     IP4_CAST_SUBNET_BROADCAST},
    {"SubnetBroadcast", "10.1.255.255", "10.1.0.9", false, IP4_CAST_SUBNET_BROADCAST},
    {"NetworkBroadcast", "10.255.255.255", "10.1.0.9", false, IP4_CAST_NET_BROADCAST},
    {"AllOnesFromAConnectedSubnet", "255.255.255.255", "192.168.1.20", false,
     IP4_CAST_LOCAL_BROADCAST},
    {"AllOnesFromOutsideEverySubnet", "255.255.255.255", "8.8.8.8", false, IP4_CAST_NONE},
    {"AllOnesFromOutsidePromiscuous", "255.255.255.255", "8.8.8.8", true, IP4_CAST_PROMISCUOUS},
    {"AllOnesFromASubnetBroadcast", "255.255.255.255", "192.168.1.255", false, IP4_CAST_NONE},
    {"AllOnesFromAnUnconfiguredSubnet", "255.255.255.255", "172.16.3.3", false, IP4_CAST_NONE},
    // A source that is the interface's own broadcast makes nothing local to that interface.
    {"OwnAddressFromItsBroadcast", "192.168.1.10", "192.168.1.255", false, IP4_CAST_NONE},
    {"SubnetBroadcastFromItsBroadcast", "10.1.255.255", "10.255.255.255", false, IP4_CAST_NONE},
    // ... but another interface still classifies it.
    {"OtherInterfaceIgnoresThatSource", "10.1.2.3", "192.168.1.255", false, IP4_CAST_LOCAL_HOST},
    {"JoinedGroup", "239.1.1.1", "192.168.1.20", false, IP4_CAST_MULTICAST},
    {"AllSystemsGroup", "224.0.0.1", "8.8.8.8", false, IP4_CAST_MULTICAST},
    {"GroupNotJoined", "239.2.2.2", "192.168.1.20", false, IP4_CAST_NONE},
    {"GroupNotJoinedPromiscuous", "239.2.2.2", "192.168.1.20", true, IP4_CAST_PROMISCUOUS},
    {"JoinedGroupPromiscuous", "239.1.1.1", "192.168.1.20", true, IP4_CAST_MULTICAST},
    {"OwnAddressPromiscuous", "192.168.1.10", "192.168.1.20", true, IP4_CAST_LOCAL_HOST},
    {"UnconfiguredInterfaceAddress", "172.16.0.1", "172.16.0.2", false, IP4_CAST_NONE},
    {"StrangerAddress", "192.168.1.11", "192.168.1.20", false, IP4_CAST_NONE},
    {"StrangerAddressPromiscuous", "192.168.1.11", "192.168.1.20", true, IP4_CAST_PROMISCUOUS},
};

INSTANTIATE_TEST_SUITE_P(Pairs, ClassifyDestinationTest, ::testing::ValuesIn(kClassCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ServiceFixture, SourceBroadcastOfEveryInterfaceNeverMakesAnAddressLocal) {
  // Two interfaces on one subnet share its broadcast address.
  AddInterface("192.168.1.10", 24);
  AddInterface("192.168.1.11", 24);
  for (const char *Destination :
       {"192.168.1.10", "192.168.1.11", "192.168.1.255", "255.255.255.255"}) {
    EXPECT_EQ(Ip4ClassifyDestination(Service.get(), Ip(Destination), Ip("192.168.1.255")),
              IP4_CAST_NONE)
        << Destination;
  }
}

TEST_F(ServiceFixture, ClassifyOnInterfaceTestsOwnAddressFirst) {
  // A /32 station: its subnet broadcast is its own address, which still counts as local host.
  IP4_LINK_INTERFACE *Host = AddInterface("10.0.0.7", 32);
  EXPECT_EQ(Ip4ClassifyOnInterface(Ip("10.0.0.7"), Host), IP4_CAST_LOCAL_HOST);
  EXPECT_EQ(Ip4ClassifyOnInterface(Ip("10.255.255.255"), Host), IP4_CAST_NET_BROADCAST);
  EXPECT_EQ(Ip4ClassifyOnInterface(Ip("10.0.0.8"), Host), IP4_CAST_NONE);
}

TEST_F(ServiceFixture, LookupsSkipUnconfiguredInterfacesAndPreferTheHead) {
  IP4_LINK_INTERFACE *Unconfigured = AddInterface("10.1.2.3", 16, /*Configured=*/false);
  IP4_LINK_INTERFACE *Instance = AddInterface("10.1.2.3", 16);
  IP4_LINK_INTERFACE *Other = AddInterface("10.1.2.3", 24);
  IP4_LINK_INTERFACE *Primary = AddInterface("10.1.2.3", 16, true, /*AtHead=*/true);

  EXPECT_EQ(Ip4LookupInterfaceByAddress(Service.get(), Ip("10.1.2.3")), Primary);
  EXPECT_EQ(Ip4LookupInterfaceBySubnet(Service.get(), Ip("10.1.99.1")), Primary);
  EXPECT_EQ(Ip4LookupInterfaceByStation(Service.get(), Ip("10.1.2.3"), Mask(16)), Primary);
  EXPECT_EQ(Ip4LookupInterfaceByStation(Service.get(), Ip("10.1.2.3"), Mask(24)), Other);
  EXPECT_EQ(Ip4LookupInterfaceByStation(Service.get(), Ip("10.1.2.3"), Mask(8)), nullptr);

  Primary->Configured = FALSE;
  EXPECT_EQ(Ip4LookupInterfaceByAddress(Service.get(), Ip("10.1.2.3")), Instance);
  EXPECT_EQ(Ip4LookupInterfaceBySubnet(Service.get(), Ip("10.1.99.1")), Instance);
  EXPECT_EQ(Ip4LookupInterfaceBySubnet(Service.get(), Ip("10.2.0.1")), nullptr);
  EXPECT_EQ(Ip4LookupInterfaceByAddress(Service.get(), Ip("10.1.2.4")), nullptr);
  (void)Unconfigured;
}

TEST_F(ServiceFixture, AnUnconfiguredZeroInterfaceOwnsNothing) {
  // The primary interface before an address is applied: address 0, mask 0, not configured.
  AddInterface("0.0.0.0", 0, /*Configured=*/false);
  EXPECT_EQ(Ip4LookupInterfaceBySubnet(Service.get(), Ip("1.2.3.4")), nullptr);
  EXPECT_EQ(Ip4LookupInterfaceByAddress(Service.get(), 0), nullptr);
  EXPECT_EQ(Ip4ClassifyDestination(Service.get(), Ip("255.255.255.255"), Ip("1.2.3.4")),
            IP4_CAST_NONE);
}

TEST_F(ServiceFixture, GroupLookupsFindByAddressAndCountByMac) {
  JoinGroup("239.1.1.1");
  JoinGroup("239.129.1.1");  // maps to the same Ethernet MAC as 239.1.1.1
  for (auto &Group : Groups) {
    Group->MulticastMac.Addr[0] = 0x01;
    Group->MulticastMac.Addr[5] = 0x01;
  }
  EXPECT_EQ(Ip4IgmpFindGroup(&Service->IgmpState, Ip("239.129.1.1")), Groups[1].get());
  EXPECT_EQ(Ip4IgmpFindGroup(&Service->IgmpState, Ip("239.1.1.2")), nullptr);
  EXPECT_EQ(Ip4IgmpCountMac(&Service->IgmpState, &Groups[0]->MulticastMac), 2);
  EFI_MAC_ADDRESS Other = Groups[0]->MulticastMac;
  Other.Addr[31] = 1;  // all 32 bytes count
  EXPECT_EQ(Ip4IgmpCountMac(&Service->IgmpState, &Other), 0);
}

}  // namespace
