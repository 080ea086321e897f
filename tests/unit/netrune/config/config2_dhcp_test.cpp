// DHCP address acquisition through the DHCP4 double on card A: the request (parameter list 1, 3,
// 6, a completion event), a lease applied with its router and first DNS option, a lease without
// a router, DNS options that are not whole lists, a lease the child holds already, a lease no
// interface can take, an exchange without an answer, the DHCP4 service arriving after the
// request, failures of the DHCP4 members, and the change to the static policy destroying the
// child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config2_fixture.h"
#include "platform/core/protocol_db.h"

namespace config2_test {
namespace {

// A lease whose router is not the server, with two DNS servers.
Dhcp4Lease TestLease() {
  Dhcp4Lease Lease = LeaseOf("10.1.0.20", "255.255.0.0", "10.1.0.1", "10.1.0.53");
  Lease.Router = Net("10.1.0.254");
  Lease.DnsOptions = {AddressList({"10.1.0.53", "10.1.0.54"})};
  return Lease;
}

class Config2DhcpTest : public Config2Test {
 protected:
  void StartWithDhcp(const std::optional<Dhcp4Lease> &Lease) {
    Dhcp().SetLease(Lease);
    ASSERT_EQ(Dhcp().InstallOn(Stack->World->NicA->Handle()), EFI_SUCCESS);
    ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  }
  UINTN State() const { return Stack->Service->Sb->ServiceState; }
  // The next hop the primary route table gives for a destination off every subnet.
  std::optional<UINT32> DefaultNextHop() {
    IP4_RT_CACHE_ENTRY *Entry =
        Ip4RtLookup(Service().Sb->PrimaryRouteTable, Ip("8.8.8.8"), Ip("10.1.0.20"));
    if (Entry == nullptr) {
      return std::nullopt;
    }
    UINT32 Hop = Entry->NextHop;
    Ip4RtCacheEntryRelease(Entry);
    return Hop;
  }
  // Acquisition has ended: no child, no completion event.
  void ExpectChildReleased() {
    EXPECT_EQ(Service().State()->Dhcp4Child, nullptr);
    EXPECT_EQ(Service().State()->Dhcp4, nullptr);
    EXPECT_EQ(Service().State()->DhcpDoneEvent, nullptr);
    EXPECT_EQ(Dhcp().LiveChildren(), 0u);
  }
};

TEST_F(Config2DhcpTest, ALeaseIsAppliedWithItsRouterAndDnsServersAndTheChildReleased) {
  StartWithDhcp(TestLease());
  ASSERT_EQ(Service().StartDhcp(), EFI_SUCCESS);
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_ACQUIRING));
  EXPECT_EQ(Dhcp().LiveChildren(), 1u);
  EXPECT_EQ(Dhcp().PendingExchanges(), 1u);
  // The child is the driver's, configured with one option asking for mask, router and DNS.
  EFI_HANDLE Child = Service().State()->Dhcp4Child;
  ASSERT_NE(Child, nullptr);
  bool OpenedByDriver = false;
  for (const auto &Open : Model().Protocols().OpenInformation(Child, kEfiDhcp4ProtocolGuid)) {
    OpenedByDriver |= Open.Agent == Stack->World->Agent &&
                      Open.Controller == Stack->World->NicA->Handle() &&
                      Open.Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER;
  }
  EXPECT_TRUE(OpenedByDriver);
  ASSERT_EQ(Dhcp().CountOf(Dhcp4Member::Configure), 1u);
  for (const Dhcp4Call &Call : Dhcp().Calls()) {
    if (Call.Member == Dhcp4Member::Configure) {
      EXPECT_EQ(Call.Options, (std::vector<std::vector<UINT8>>{{55, 3, 1, 3, 6}}));
    }
    if (Call.Member == Dhcp4Member::Start) {
      EXPECT_TRUE(Call.WithEvent);
    }
  }
  // A second request while acquiring does nothing.
  EXPECT_EQ(Service().StartDhcp(), EFI_SUCCESS);
  EXPECT_EQ(Dhcp().ChildrenMade(), 1u);

  Model().RunEvents();
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_CONFIGURED));
  IP4_LINK_INTERFACE *Primary = Service().Sb->PrimaryInterface;
  ASSERT_NE(Primary, nullptr);
  EXPECT_EQ(Primary->StationAddress, Ip("10.1.0.20"));
  EXPECT_EQ(Primary->SubnetMask, Mask(16));
  EXPECT_NE(Primary->ArpChild, nullptr);
  EXPECT_EQ(Service().Sb->PrimaryRouteTable->EntryCount, 2u);
  EXPECT_EQ(DefaultNextHop(), Ip("10.1.0.254"));
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeDnsServer),
            std::make_pair(EFI_SUCCESS, AddressList({"10.1.0.53", "10.1.0.54"})));
  // The manual address and gateways are not the lease's.
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress).first, EFI_NOT_FOUND);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeGateway).first, EFI_NOT_FOUND);
  ExpectChildReleased();
  EXPECT_EQ(Dhcp().CountOf(Dhcp4Member::Stop), 1u);
  // The lease's DNS servers are not written by themselves.
  EXPECT_EQ(ParseVariable(*SavedA()).size(), 1u);
}

TEST_F(Config2DhcpTest, ALeaseWithoutARouterAddsNoDefaultRoute) {
  Dhcp4Lease Lease = TestLease();
  Lease.Router.reset();
  StartWithDhcp(Lease);
  ASSERT_EQ(Service().StartDhcp(), EFI_SUCCESS);
  Model().RunEvents();
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_CONFIGURED));
  EXPECT_EQ(Service().Sb->PrimaryRouteTable->EntryCount, 1u);
  EXPECT_EQ(DefaultNextHop(), std::nullopt);
  ExpectChildReleased();
}

struct DnsCase {
  const char *Name;
  std::vector<std::vector<UINT8>> Options;
  std::optional<std::vector<UINT8>> Stored;  // none: the item stays empty
  UINT32 Ignored;
};

TEST_F(Config2DhcpTest, OnlyTheFirstDnsOptionCountsAndOnlyWhenItHoldsWholeUnicastAddresses) {
  const std::vector<DnsCase> Cases = {
      {"no DNS option", {}, std::nullopt, 0},
      {"length 0", {{}}, std::nullopt, 1},
      {"length 5", {{10, 1, 0, 53, 7}}, std::nullopt, 1},
      {"a broadcast server", {AddressList({"10.1.0.53", "255.255.255.255"})}, std::nullopt, 1},
      {"two options, the first taken",
       {AddressList({"10.1.0.53"}), AddressList({"10.1.0.54"})},
       AddressList({"10.1.0.53"}),
       0},
      {"a bad first option hides a good second one",
       {{1, 2, 3}, AddressList({"10.1.0.54"})},
       std::nullopt,
       1},
  };
  for (const DnsCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Restart();
    Dhcp4Lease Lease = TestLease();
    Lease.DnsOptions = Case.Options;
    StartWithDhcp(Lease);
    ASSERT_EQ(Service().StartDhcp(), EFI_SUCCESS);
    Model().RunEvents();
    // The address stays applied whatever the DNS option says.
    EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_CONFIGURED));
    auto [Status, Servers] = Service().Get(Ip4Config2DataTypeDnsServer);
    if (Case.Stored) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Servers, *Case.Stored);
    } else {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
    }
    EXPECT_EQ(Service().State()->Drops.LeaseDnsIgnored, Case.Ignored);
    ExpectChildReleased();
  }
}

TEST_F(Config2DhcpTest, AReplyThatCannotBeParsedKeepsTheAddressAndIsCounted) {
  StartWithDhcp(TestLease());
  ASSERT_EQ(Service().StartDhcp(), EFI_SUCCESS);
  Dhcp().FailNext(Dhcp4Member::Parse, EFI_INVALID_PARAMETER);
  Model().RunEvents();
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_CONFIGURED));
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeDnsServer).first, EFI_NOT_FOUND);
  EXPECT_EQ(Service().State()->Drops.LeaseDnsIgnored, 1u);
  ExpectChildReleased();
}

TEST_F(Config2DhcpTest, ALeaseTheChildHoldsAlreadyIsAppliedWithoutAnExchange) {
  Dhcp().SetChildrenStartBound(true);
  StartWithDhcp(TestLease());
  ASSERT_EQ(Service().StartDhcp(), EFI_SUCCESS);
  // Applied at once, before any event runs.
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_CONFIGURED));
  EXPECT_EQ(Service().Sb->PrimaryInterface->StationAddress, Ip("10.1.0.20"));
  EXPECT_EQ(DefaultNextHop(), Ip("10.1.0.254"));
  EXPECT_EQ(Dhcp().CountOf(Dhcp4Member::Configure), 0u);
  EXPECT_EQ(Dhcp().CountOf(Dhcp4Member::Start), 0u);
  ExpectChildReleased();
}

TEST_F(Config2DhcpTest, ALeaseNoInterfaceCanTakeIsDroppedAndCounted) {
  struct Case {
    const char *Name;
    const char *Address;
    const char *SubnetMask;
  };
  for (const Case &C : {Case{"a multicast address", "224.0.0.7", "255.255.255.0"},
                        Case{"a class E address", "250.1.2.3", "255.0.0.0"},
                        Case{"address 0", "0.0.0.0", "255.0.0.0"},
                        Case{"a mask with a hole", "10.1.0.20", "255.0.255.0"}}) {
    SCOPED_TRACE(C.Name);
    Restart();
    Dhcp4Lease Lease = TestLease();
    Lease.ClientAddress = Net(C.Address);
    Lease.SubnetMask = Net(C.SubnetMask);
    StartWithDhcp(Lease);
    ASSERT_EQ(Service().StartDhcp(), EFI_SUCCESS);
    Model().RunEvents();
    EXPECT_EQ(Service().State()->Drops.LeaseUnusable, 1u);
    EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_ACQUIRING));
    EXPECT_EQ(Service().Sb->PrimaryInterface->StationAddress, 0u);
    EXPECT_EQ(Service().Sb->PrimaryRouteTable->EntryCount, 0u);
    EXPECT_EQ(Service().Get(Ip4Config2DataTypeDnsServer).first, EFI_NOT_FOUND);
    ExpectChildReleased();
  }
}

TEST_F(Config2DhcpTest, AnExchangeWithoutAnAnswerLeavesTheServiceAcquiring) {
  StartWithDhcp(std::nullopt);
  Dhcp().SetDelayMs(4000);
  ASSERT_EQ(Service().StartDhcp(), EFI_SUCCESS);
  Model().AdvanceTimeMs(3000);
  EXPECT_EQ(Dhcp().PendingExchanges(), 1u);
  Model().AdvanceTimeMs(1000);
  EXPECT_EQ(Dhcp().PendingExchanges(), 0u);
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_ACQUIRING));
  EXPECT_EQ(Service().Sb->PrimaryInterface->StationAddress, 0u);
  ExpectChildReleased();
}

TEST_F(Config2DhcpTest, TheDhcpServiceArrivingLaterStartsAcquisitionByItself) {
  Dhcp().SetLease(TestLease());
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  EXPECT_EQ(Service().StartDhcp(), EFI_UNSUPPORTED);
  EXPECT_NE(Service().State()->DhcpServiceWatch, nullptr);
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_UNCONFIGURED));
  // Asking again keeps the one watch.
  EFI_EVENT Watch = Service().State()->DhcpServiceWatch;
  EXPECT_EQ(Service().StartDhcp(), EFI_UNSUPPORTED);
  EXPECT_EQ(Service().State()->DhcpServiceWatch, Watch);
  // A DHCP4 service on another card is not ours: still waiting.
  Dhcp4Double Elsewhere(Model().BootServices());
  ASSERT_EQ(Elsewhere.InstallOn(Stack->World->NicB->Handle()), EFI_SUCCESS);
  Model().RunEvents();
  EXPECT_EQ(Elsewhere.ChildrenMade(), 0u);
  EXPECT_EQ(Service().State()->DhcpServiceWatch, Watch);

  ASSERT_EQ(Dhcp().InstallOn(Stack->World->NicA->Handle()), EFI_SUCCESS);
  Model().RunEvents();
  EXPECT_EQ(Dhcp().ChildrenMade(), 1u);
  EXPECT_EQ(Service().State()->DhcpServiceWatch, nullptr);
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_CONFIGURED));
  EXPECT_EQ(Service().Sb->PrimaryInterface->StationAddress, Ip("10.1.0.20"));
  ExpectChildReleased();
}

TEST_F(Config2DhcpTest, UnderTheStaticPolicyAnInstanceAskingForTheDefaultAddressStartsNoDhcp) {
  StartWithDhcp(TestLease());
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(Service().StartDhcp(), EFI_SUCCESS);
  Model().RunEvents();
  EXPECT_EQ(Dhcp().ChildrenMade(), 0u);
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_UNCONFIGURED));
  EXPECT_EQ(Service().Sb->PrimaryInterface->StationAddress, 0u);
}

TEST_F(Config2DhcpTest, UnderTheStaticPolicyAnArrivingDhcpServiceIsLeftAlone) {
  Dhcp().SetLease(TestLease());
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  EXPECT_EQ(Service().StartDhcp(), EFI_UNSUPPORTED);
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(Dhcp().InstallOn(Stack->World->NicA->Handle()), EFI_SUCCESS);
  Model().RunEvents();
  EXPECT_EQ(Dhcp().ChildrenMade(), 0u);
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_UNCONFIGURED));
}

TEST_F(Config2DhcpTest, ChangingToDhcpAcquiresAndChangingToStaticDestroysTheChild) {
  StartWithDhcp(TestLease());
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  Dhcp().SetDelayMs(1000);
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_ACQUIRING));
  ASSERT_EQ(Dhcp().LiveChildren(), 1u);

  // Static again before the answer: the child is stopped, reset and destroyed.
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ExpectChildReleased();
  const std::vector<Dhcp4Call> &Calls = Dhcp().Calls();
  ASSERT_GE(Calls.size(), 3u);
  EXPECT_EQ(Calls[Calls.size() - 3].Member, Dhcp4Member::Stop);
  EXPECT_EQ(Calls[Calls.size() - 2].Member, Dhcp4Member::Configure);
  EXPECT_TRUE(Calls[Calls.size() - 2].NullConfig);
  EXPECT_EQ(Calls.back().Member, Dhcp4Member::DestroyChild);
  Model().AdvanceTimeMs(2000);
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_UNCONFIGURED));
  EXPECT_EQ(Service().Sb->PrimaryInterface->StationAddress, 0u);

  // Back to DHCP: a new child, and this time the lease arrives.
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  Model().AdvanceTimeMs(1000);
  EXPECT_EQ(Dhcp().ChildrenMade(), 2u);
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_CONFIGURED));
  EXPECT_EQ(Service().Sb->PrimaryInterface->StationAddress, Ip("10.1.0.20"));
}

TEST_F(Config2DhcpTest, AFailedRequestKeepsTheChildUntilItIsDestroyed) {
  for (Dhcp4Member Failing : {Dhcp4Member::Configure, Dhcp4Member::Start}) {
    SCOPED_TRACE(Failing == Dhcp4Member::Configure ? "Configure" : "Start");
    Restart();
    StartWithDhcp(TestLease());
    Dhcp().FailNext(Failing, EFI_DEVICE_ERROR);
    EXPECT_EQ(Service().StartDhcp(), EFI_DEVICE_ERROR);
    EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_UNCONFIGURED));
    EXPECT_NE(Service().State()->Dhcp4Child, nullptr);
    // No retry while the child is there.
    EXPECT_EQ(Service().StartDhcp(), EFI_SUCCESS);
    EXPECT_EQ(Dhcp().ChildrenMade(), 1u);
    EXPECT_EQ(Dhcp().CountOf(Dhcp4Member::Start), Failing == Dhcp4Member::Start ? 1u : 0u);
    EXPECT_EQ(Ip4Config2DestroyDhcpChild(Service().State()), EFI_SUCCESS);
    EXPECT_EQ(Dhcp().LiveChildren(), 0u);
  }
}

TEST_F(Config2DhcpTest, AChildThatCannotBeOpenedIsNotKept) {
  StartWithDhcp(TestLease());
  // Fail the firmware's allocations one after the other until the request goes through; the
  // one that refuses the driver's open of a child just made must not leave the child behind.
  bool RefusedAfterCreation = false;
  for (UINT64 N = 1;; N++) {
    ASSERT_LT(N, 50u);
    size_t Made = Dhcp().ChildrenMade();
    Model().Memory().FailNthAllocationFromNow(N);
    EFI_STATUS Status = Service().StartDhcp();
    Model().Memory().FailNthAllocationFromNow(0);
    if (Status == EFI_SUCCESS) {
      break;
    }
    SCOPED_TRACE(N);
    ASSERT_EQ(Status, EFI_OUT_OF_RESOURCES);
    if (Dhcp().ChildrenMade() > Made && Dhcp().CountOf(Dhcp4Member::Configure) == 0) {
      RefusedAfterCreation = true;
      ExpectChildReleased();
    }
    if (Service().State()->Dhcp4Child != nullptr) {
      // A later step failed: the child stays until destroyed.
      ASSERT_EQ(Ip4Config2DestroyDhcpChild(Service().State()), EFI_SUCCESS);
      if (Service().State()->DhcpDoneEvent != nullptr) {
        gBS->CloseEvent(Service().State()->DhcpDoneEvent);
        Service().State()->DhcpDoneEvent = nullptr;
      }
    }
  }
  EXPECT_TRUE(RefusedAfterCreation);
  Model().RunEvents();
  EXPECT_EQ(State(), static_cast<UINTN>(IP4_SB_CONFIGURED));
}

}  // namespace
}  // namespace config2_test
