// EFI_IP4_CONFIG2_PROTOCOL on a service over the real MNP, ARP and DPC drivers: the status rules
// of the four members as one table (refusals change nothing and tell nobody), the same data set
// again, the DNS list in another order, the manual address and gateways reaching the primary
// interface and route table, a manual address that cannot be applied, the change from static to
// DHCP, the interface information with its routes, and the interface names and indexes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config2_fixture.h"
#include "tests/unit/netrune/ip4/service_fixture.h"

namespace config2_test {
namespace {

// Cuts the fixed structure off the front and keeps what lies behind it, where the interface
// information carries its routes back to back. Info has to be at least as long as the structure;
// with exactly that length the result is empty, which means no routes.
std::vector<UINT8> RoutesOf(const std::vector<UINT8> &Info) {
  return std::vector<UINT8>(Info.begin() + sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO), Info.end());
}

// One route as the interface information exports it: subnet, mask, gateway.
std::vector<UINT8> Route(const char *Subnet, const char *SubnetMask, const char *Gateway) {
  return AddressList({Subnet, SubnetMask, Gateway});
}

// Joins the parts in the order given. Expected route tables are compared byte for byte with the
// exported ones, so the order of the parts is checked along with their contents.
std::vector<UINT8> Concat(std::vector<std::vector<UINT8>> Parts) {
  std::vector<UINT8> All;
  for (const std::vector<UINT8> &P : Parts) {
    All.insert(All.end(), P.begin(), P.end());
  }
  return All;
}

// One row of the status table: the policy to set up first, a single call on the service, and the
// status it must return. The test adds the checks that hold for each row, so a row only describes
// its call.
struct StatusCase {
  const char *Name;
  bool Static;  // under the static policy (else the default DHCP policy)
  // Gets the service and a probe event that is registered for no data type when the call starts. A
  // row that registers the event has to unregister it again, because later rows receive the same
  // one.
  std::function<EFI_STATUS(TestService &, EFI_EVENT)> Call;
  EFI_STATUS Expected;
};

// All rows run in turn on one started service. Around each call the test compares the saved
// variable, the readable items and the watchers' counts, so a refusal that stored something or
// signalled an event fails even when its status is right.
TEST_F(Config2Test, MembersCheckTheirArgumentsInOrderAndRefusalsChangeNothing) {
  using T = EFI_IP4_CONFIG2_DATA_TYPE;
  // These are constants of an enumeration type, so the lambdas in the table can use them by value
  // without capturing them. Beyond is the first number past the real types, the 5 in the row
  // names.
  const T Info = Ip4Config2DataTypeInterfaceInfo, Policy = Ip4Config2DataTypePolicy,
          Manual = Ip4Config2DataTypeManualAddress, Gateway = Ip4Config2DataTypeGateway,
          Dns = Ip4Config2DataTypeDnsServer, Beyond = Ip4Config2DataTypeMaximum;
  // Captures by copy, because Type and Data are parameters that are gone by the time the table
  // runs the returned function.
  auto SetRaw = [](T Type, std::vector<UINT8> Data) {
    return [=](TestService &S, EFI_EVENT) mutable { return S.Set(Type, Data); };
  };
  // Builds a GetData call with a chosen size, with or without a buffer. The size is copied into a
  // local since GetData takes a pointer to it and may write there. The buffer's 256 bytes exceed
  // the largest size the table claims, 64.
  auto GetSized = [](T Type, UINTN Size, bool WithBuffer) {
    return [=](TestService &S, EFI_EVENT) {
      std::vector<UINT8> Buffer(256);
      UINTN In = Size;
      return S.Config2()->GetData(S.Config2(), Type, &In, WithBuffer ? Buffer.data() : nullptr);
    };
  };
  // Passed with a stated length of 4 in the first row, so that row counts on the null This being
  // refused before the data is read.
  UINT8 Byte = 0;
  // Pairs of rows pin down which check comes first. Under DHCP a 12-byte manual address gives
  // EFI_BAD_BUFFER_SIZE and a well-formed one EFI_WRITE_PROTECTED, so length comes before policy;
  // gateways behave the same. For DNS servers the policy comes first: 6 bytes give
  // EFI_WRITE_PROTECTED under DHCP and EFI_BAD_BUFFER_SIZE only under static. The status for type
  // 5 also depends on the member: EFI_UNSUPPORTED from SetData and RegisterDataNotify,
  // EFI_NOT_FOUND from GetData and UnregisterDataNotify.
  const std::vector<StatusCase> Cases = {
      {"SetData without This", false,
       [&](TestService &S, EFI_EVENT) { return S.Config2()->SetData(nullptr, Policy, 4, &Byte); },
       EFI_INVALID_PARAMETER},
      {"SetData without data", false,
       [](TestService &S, EFI_EVENT) {
         // The length 4 is right for a policy, which leaves the null data pointer as the reason
         // for the refusal.
         return S.Config2()->SetData(S.Config2(), Policy, 4, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"SetData of type 5", false, SetRaw(Beyond, PolicyBytes(1)), EFI_UNSUPPORTED},
      {"SetData of the interface information", false, SetRaw(Info, std::vector<UINT8>(128)),
       EFI_WRITE_PROTECTED},
      {"SetData of an 8-byte policy", false, SetRaw(Policy, std::vector<UINT8>(8)),
       EFI_BAD_BUFFER_SIZE},
      {"SetData of policy 2", false, SetRaw(Policy, PolicyBytes(2)), EFI_INVALID_PARAMETER},
      {"SetData of a manual address under DHCP", false,
       SetRaw(Manual, ManualList({{"10.0.0.2", "255.0.0.0"}})), EFI_WRITE_PROTECTED},
      {"SetData of a 12-byte manual address under DHCP", false,
       SetRaw(Manual, std::vector<UINT8>(12)), EFI_BAD_BUFFER_SIZE},
      {"SetData of a 12-byte manual address under static", true,
       SetRaw(Manual, std::vector<UINT8>(12)), EFI_BAD_BUFFER_SIZE},
      {"SetData of a multicast manual address", true,
       SetRaw(Manual, ManualList({{"224.0.0.9", "255.255.255.0"}})), EFI_INVALID_PARAMETER},
      {"SetData of a manual address with a broken mask", true,
       SetRaw(Manual, ManualList({{"10.0.0.2", "255.0.255.0"}})), EFI_INVALID_PARAMETER},
      {"SetData of 6 bytes of DNS servers under DHCP", false, SetRaw(Dns, std::vector<UINT8>(6)),
       EFI_WRITE_PROTECTED},
      {"SetData of 6 bytes of DNS servers under static", true, SetRaw(Dns, std::vector<UINT8>(6)),
       EFI_BAD_BUFFER_SIZE},
      {"SetData of 6 bytes of gateways under DHCP", false, SetRaw(Gateway, std::vector<UINT8>(6)),
       EFI_BAD_BUFFER_SIZE},
      {"SetData of gateways under DHCP", false, SetRaw(Gateway, AddressList({"10.0.0.1"})),
       EFI_WRITE_PROTECTED},
      {"SetData of gateway 0.0.0.0", true, SetRaw(Gateway, AddressList({"0.0.0.0"})),
       EFI_INVALID_PARAMETER},
      {"SetData of gateway 255.255.255.255", true,
       SetRaw(Gateway, AddressList({"255.255.255.255"})), EFI_INVALID_PARAMETER},
      {"SetData of gateway 224.0.0.1", true, SetRaw(Gateway, AddressList({"224.0.0.1"})),
       EFI_INVALID_PARAMETER},
      {"SetData of gateway 192.168.1.0", true, SetRaw(Gateway, AddressList({"192.168.1.0"})),
       EFI_INVALID_PARAMETER},
      {"SetData of one gateway twice", true,
       SetRaw(Gateway, AddressList({"10.0.0.1", "10.0.0.7", "10.0.0.1"})), EFI_INVALID_PARAMETER},
      {"SetData of a DNS server 0.0.0.0", true, SetRaw(Dns, AddressList({"10.0.0.53", "0.0.0.0"})),
       EFI_INVALID_PARAMETER},
      {"SetData of one DNS server twice", true,
       SetRaw(Dns, AddressList({"10.0.0.53", "10.0.0.53"})), EFI_INVALID_PARAMETER},
      {"GetData without This", false,
       [](TestService &S, EFI_EVENT) {
         // Size 0 with no buffer is the normal way to ask for the length and would give
         // EFI_BUFFER_TOO_SMALL, so EFI_INVALID_PARAMETER here can only come from the null This.
         UINTN Size = 0;
         return S.Config2()->GetData(nullptr, Policy, &Size, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"GetData without a size", false,
       [](TestService &S, EFI_EVENT) {
         return S.Config2()->GetData(S.Config2(), Policy, nullptr, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"GetData with a size and no buffer", false, GetSized(Policy, 4, false),
       EFI_INVALID_PARAMETER},
      {"GetData of type 5", false, GetSized(Beyond, 0, false), EFI_NOT_FOUND},
      {"GetData of the manual address before one is set", true, GetSized(Manual, 64, true),
       EFI_NOT_FOUND},
      {"GetData of the policy into 2 bytes", false, GetSized(Policy, 2, true),
       EFI_BUFFER_TOO_SMALL},
      {"GetData of the interface information with size 0", false, GetSized(Info, 0, false),
       EFI_BUFFER_TOO_SMALL},
      {"RegisterDataNotify without This", false,
       [](TestService &S, EFI_EVENT E) {
         return S.Config2()->RegisterDataNotify(nullptr, Policy, E);
       },
       EFI_INVALID_PARAMETER},
      {"RegisterDataNotify without an event", false,
       [](TestService &S, EFI_EVENT) {
         return S.Config2()->RegisterDataNotify(S.Config2(), Policy, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"RegisterDataNotify of type 5", false,
       [](TestService &S, EFI_EVENT E) {
         return S.Config2()->RegisterDataNotify(S.Config2(), Beyond, E);
       },
       EFI_UNSUPPORTED},
      {"RegisterDataNotify twice with one event", false,
       [](TestService &S, EFI_EVENT E) {
         EFI_STATUS First = S.Config2()->RegisterDataNotify(S.Config2(), Dns, E);
         EFI_STATUS Second = S.Config2()->RegisterDataNotify(S.Config2(), Dns, E);
         // Takes the first registration back, so the probe event is free again for later rows and
         // is not left registered when its Watcher closes it.
         S.Config2()->UnregisterDataNotify(S.Config2(), Dns, E);
         // The second status counts only if the first registration worked; otherwise the first
         // one's error is returned.
         return First == EFI_SUCCESS ? Second : First;
       },
       EFI_ACCESS_DENIED},
      {"UnregisterDataNotify without This", false,
       [](TestService &S, EFI_EVENT E) {
         return S.Config2()->UnregisterDataNotify(nullptr, Policy, E);
       },
       EFI_INVALID_PARAMETER},
      {"UnregisterDataNotify without an event", false,
       [](TestService &S, EFI_EVENT) {
         return S.Config2()->UnregisterDataNotify(S.Config2(), Policy, nullptr);
       },
       EFI_INVALID_PARAMETER},
      {"UnregisterDataNotify of type 5", false,
       [](TestService &S, EFI_EVENT E) {
         return S.Config2()->UnregisterDataNotify(S.Config2(), Beyond, E);
       },
       EFI_NOT_FOUND},
      {"UnregisterDataNotify of an event never registered", false,
       [](TestService &S, EFI_EVENT E) {
         // The test has its own watcher registered for the gateway, so this type does have a
         // registration. The lookup must go by the event, not just by whether something is
         // registered.
         return S.Config2()->UnregisterDataNotify(S.Config2(), Gateway, E);
       },
       EFI_NOT_FOUND},
  };

  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  // Held by pointer because a Watcher can be neither copied nor moved: its address is the context
  // its notify function receives, and it must stay put while the vector grows.
  std::vector<std::unique_ptr<Watcher>> Watchers;
  // One watcher for each type from 0 up, so a watcher's position in the vector is its type number.
  // The unregistering loop at the end relies on this.
  for (UINT32 Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    Watchers.push_back(std::make_unique<Watcher>());
    ASSERT_EQ(Service().Config2()->RegisterDataNotify(Service().Config2(), static_cast<T>(Type),
                                                      Watchers.back()->Event),
              EFI_SUCCESS);
  }
  // Kept apart from the watchers so that the rows have an event which no data type knows yet.
  Watcher Probe;
  for (const StatusCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Sets the row's policy even if the previous row used the same one. That also signals the
    // policy's watcher, so the counts can be cleared only after this call and after the events
    // have run.
    ASSERT_EQ(Service().SetPolicy(Case.Static ? Ip4Config2PolicyStatic : Ip4Config2PolicyDhcp),
              EFI_SUCCESS);
    Model().RunEvents();
    for (auto &W : Watchers) {
      W->Count = 0;
    }
    // The comparison covers a missing variable too: if there was none before the call, there must
    // be none after it.
    std::optional<std::vector<UINT8>> Before = SavedA();
    std::vector<std::pair<EFI_STATUS, std::vector<UINT8>>> ItemsBefore;
    // Starts at 1, leaving out type 0, the interface information. Type T is therefore found at
    // index T - 1 below, for example the DNS servers, type 4, at index 3. Status and bytes are
    // both kept, so an item that was unset must stay unset.
    for (UINT32 Type = 1; Type < Ip4Config2DataTypeMaximum; Type++) {
      ItemsBefore.push_back(Service().Get(static_cast<T>(Type)));
    }

    EXPECT_EQ(Case.Call(Service(), Probe.Event), Case.Expected);
    // Lets pending events run before the counts are read, so that a notification which was only
    // queued by the call would still be seen.
    Model().RunEvents();

    EXPECT_EQ(SavedA(), Before);
    for (UINT32 Type = 1; Type < Ip4Config2DataTypeMaximum; Type++) {
      EXPECT_EQ(Service().Get(static_cast<T>(Type)), ItemsBefore[Type - 1]) << "item " << Type;
    }
    for (auto &W : Watchers) {
      EXPECT_EQ(W->Count, 0);
    }
  }
  // The watchers close their events when this body ends, before TearDown releases the service, so
  // the registrations have to go first.
  for (UINT32 Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    EXPECT_EQ(Service().Config2()->UnregisterDataNotify(Service().Config2(), static_cast<T>(Type),
                                                        Watchers[Type]->Event),
              EFI_SUCCESS);
  }
}

// DHCP is the policy a new service starts with, so the first SetPolicy repeats the current value
// and the second is a real change. Both signal the watcher; only the change writes the variable.
TEST_F(Config2Test, TheSamePolicyAgainTellsTheWatchersButLeavesTheVariable) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  Watcher Policy;
  ASSERT_EQ(Service().Config2()->RegisterDataNotify(Service().Config2(), Ip4Config2DataTypePolicy,
                                                    Policy.Event),
            EFI_SUCCESS);
  // A marker in the store shows whether the variable is written again.
  const std::vector<UINT8> Marker = {1, 2, 3, 4};
  // Written after Start, so the service's set-up does not come across these bytes.
  WriteSavedA(Marker);

  EXPECT_EQ(Service().SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  // Read without running the model's events first: the notify function has already run when
  // SetData returns here.
  EXPECT_EQ(Policy.Count, 1);
  EXPECT_EQ(SavedA(), Marker);

  EXPECT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(Policy.Count, 2);
  // The marker has been replaced by a complete variable. It holds one record, since only the
  // policy is set; static is saved as 0.
  EXPECT_EQ(ParseVariable(*SavedA()),
            (std::vector<SavedItem>{{Ip4Config2DataTypePolicy, PolicyBytes(0)}}));

  // Unregistered, the event hears nothing more.
  ASSERT_EQ(Service().Config2()->UnregisterDataNotify(Service().Config2(), Ip4Config2DataTypePolicy,
                                                      Policy.Event),
            EFI_SUCCESS);
  // A real change from static to DHCP, which would signal a registered watcher, so the count
  // staying at 2 shows that the event was removed.
  EXPECT_EQ(Service().SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Policy.Count, 2);
}

TEST_F(Config2Test, TheSameDnsServersInAnotherOrderKeepTheStoredOrder) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  // DNS servers can be set by hand only under static; under DHCP the call would be refused with
  // EFI_WRITE_PROTECTED.
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  Watcher Dns;
  ASSERT_EQ(Service().Config2()->RegisterDataNotify(Service().Config2(),
                                                    Ip4Config2DataTypeDnsServer, Dns.Event),
            EFI_SUCCESS);
  const std::vector<UINT8> First = AddressList({"10.0.0.53", "10.0.0.54"});
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeDnsServer, First), EFI_SUCCESS);
  // The whole variable is copied, checksum included, so the later comparison would notice a
  // reordered list as well as a changed one.
  std::vector<UINT8> Saved = *SavedA();
  ASSERT_EQ(Dns.Count, 1);

  EXPECT_EQ(Service().Set(Ip4Config2DataTypeDnsServer, AddressList({"10.0.0.54", "10.0.0.53"})),
            EFI_SUCCESS);
  // The same set in another order is treated like the same policy set again: the watcher is told,
  // while the stored item and the variable keep their old order.
  EXPECT_EQ(Dns.Count, 2);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeDnsServer).second, First);
  EXPECT_EQ(SavedA(), Saved);

  // One server more, or one of them replaced, is a change.
  const std::vector<UINT8> Replaced = AddressList({"10.0.0.54", "10.0.0.99"});
  EXPECT_EQ(Service().Set(Ip4Config2DataTypeDnsServer, Replaced), EFI_SUCCESS);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeDnsServer).second, Replaced);
  const std::vector<UINT8> Three = AddressList({"10.0.0.54", "10.0.0.99", "10.0.0.100"});
  // Contains both stored servers plus one more, so finding each old server in the new list does
  // not make them the same.
  EXPECT_EQ(Service().Set(Ip4Config2DataTypeDnsServer, Three), EFI_SUCCESS);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeDnsServer).second, Three);
  // The DNS servers are the last record because the policy comes first and no other item is set.
  EXPECT_EQ(ParseVariable(*SavedA()).back().Data, Three);
  Service().Config2()->UnregisterDataNotify(Service().Config2(), Ip4Config2DataTypeDnsServer,
                                            Dns.Event);
}

TEST_F(Config2Test, AManualAddressAndGatewaysReachTheInterfaceAndTheRouteTable) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  IP4_SERVICE_BLOCK *Sb = Service().Sb;
  // The static policy alone configures nothing; the service waits for an address.
  EXPECT_EQ(Sb->ServiceState, static_cast<UINTN>(IP4_SB_UNCONFIGURED));

  // Both elements are kept; the first is applied.
  const std::vector<UINT8> Manual =
      ManualList({{"192.168.1.10", "255.255.255.0"}, {"172.16.0.9", "255.255.0.0"}});
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeManualAddress, Manual), EFI_SUCCESS);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress), std::make_pair(EFI_SUCCESS, Manual));
  ASSERT_NE(Sb->PrimaryInterface, nullptr);
  // The interface keeps its address as a number with the first octet on top, the form Ip returns,
  // while the item itself is in network order.
  EXPECT_EQ(Sb->PrimaryInterface->StationAddress, Ip("192.168.1.10"));
  EXPECT_EQ(Sb->PrimaryInterface->SubnetMask, Mask(24));
  EXPECT_NE(Sb->PrimaryInterface->ArpChild, nullptr);
  EXPECT_EQ(Sb->ServiceState, static_cast<UINTN>(IP4_SB_CONFIGURED));
  EXPECT_FALSE(Sb->Reconfiguring);
  EXPECT_EQ(Sb->PrimaryRouteTable->EntryCount, 1u);

  ASSERT_EQ(Service().Set(Ip4Config2DataTypeGateway, AddressList({"192.168.1.1", "192.168.1.2"})),
            EFI_SUCCESS);
  auto [Status, Info] = Service().Get(Ip4Config2DataTypeInterfaceInfo);
  ASSERT_EQ(Status, EFI_SUCCESS);
  // The structure takes 128 bytes and the three routes 12 each, 164 in all.
  ASSERT_EQ(Info.size(), 128u + 3 * 12);
  // The connected subnet leads because its prefix is longer. Of the two default routes the gateway
  // given last comes first, so .2 stands before .1.
  EXPECT_EQ(RoutesOf(Info), Concat({Route("192.168.1.0", "255.255.255.0", "0.0.0.0"),
                                    Route("0.0.0.0", "0.0.0.0", "192.168.1.2"),
                                    Route("0.0.0.0", "0.0.0.0", "192.168.1.1")}));

  // A new list replaces the old gateways' routes.
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeGateway, AddressList({"192.168.1.3"})), EFI_SUCCESS);
  Info = Service().Get(Ip4Config2DataTypeInterfaceInfo).second;
  EXPECT_EQ(RoutesOf(Info), Concat({Route("192.168.1.0", "255.255.255.0", "0.0.0.0"),
                                    Route("0.0.0.0", "0.0.0.0", "192.168.1.3")}));

  EXPECT_EQ(ParseVariable(*SavedA()),
            (std::vector<SavedItem>{{Ip4Config2DataTypePolicy, PolicyBytes(0)},
                                    {Ip4Config2DataTypeManualAddress, Manual},
                                    {Ip4Config2DataTypeGateway, AddressList({"192.168.1.3"})}}));

  // Another address brings a new route table; the gateway set by hand stays in force.
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeManualAddress,
                          ManualList({{"192.168.1.11", "255.255.255.0"}})),
            EFI_SUCCESS);
  // The new address lies in the same subnet, so the connected route looks as before. The default
  // route shows that the stored gateway was put into the new table without being set again.
  Info = Service().Get(Ip4Config2DataTypeInterfaceInfo).second;
  EXPECT_EQ(RoutesOf(Info), Concat({Route("192.168.1.0", "255.255.255.0", "0.0.0.0"),
                                    Route("0.0.0.0", "0.0.0.0", "192.168.1.3")}));
}

TEST_F(Config2Test, InterfaceInformationNamesTheLinkAndExportsTheRoutesLongestPrefixFirst) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeManualAddress,
                          ManualList({{"10.20.30.40", "255.255.255.0"}})),
            EFI_SUCCESS);
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeGateway, AddressList({"10.20.30.1"})), EFI_SUCCESS);

  UINTN Size = 0;
  EFI_IP4_CONFIG2_PROTOCOL *C = Service().Config2();
  ASSERT_EQ(C->GetData(C, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // 128 bytes and two routes of 12 give 152, so the buffer below is 168 bytes long and its last 16
  // must stay untouched.
  ASSERT_EQ(Size, 128u + 2 * 12);
  std::vector<UINT8> Buffer(Size + 16, 0xEE);  // larger than needed: the size stays as given
  UINTN Given = Buffer.size();
  ASSERT_EQ(C->GetData(C, Ip4Config2DataTypeInterfaceInfo, &Given, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Given, Buffer.size());
  const auto *Info = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO *>(Buffer.data());
  EXPECT_EQ(std::u16string(Info->Name), u"eth0");
  EXPECT_EQ(Info->IfType, 1);
  EXPECT_EQ(Info->HwAddressSize, 6u);
  EXPECT_EQ(0, std::memcmp(Info->HwAddress.Addr, ip4_link_test::kMacA.data(), 6));
  EXPECT_EQ(IpText(Info->StationAddress), "10.20.30.40");
  EXPECT_EQ(IpText(Info->SubnetMask), "255.255.255.0");
  EXPECT_EQ(Info->RouteTableSize, 2u);
  // The pointer leads into the caller's own buffer, right behind the structure, so the routes live
  // exactly as long as that buffer.
  ASSERT_EQ(reinterpret_cast<const UINT8 *>(Info->RouteTable), Buffer.data() + 128);
  EXPECT_EQ(std::vector<UINT8>(Buffer.begin() + 128, Buffer.begin() + 152),
            Concat({Route("10.20.30.0", "255.255.255.0", "0.0.0.0"),
                    Route("0.0.0.0", "0.0.0.0", "10.20.30.1")}));
  // Byte 152 is the first one after the second route. It still has the fill value, so nothing was
  // written past the reported need.
  EXPECT_EQ(Buffer[152], 0xEE);
}

// Follows the item through a failed attempt: SetData accepts the address, reading it gives
// EFI_NOT_READY and setting it again EFI_ACCESS_DENIED, until a change to DHCP clears it.
TEST_F(Config2Test, AManualAddressThatCannotBeAppliedLocksTheItemUntilDhcp) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  // Without an ARP child the interface cannot take a unicast address.
  Model().Memory().FailAllocationsFromCaller("ArpCreateChild");
  Watcher Manual;
  ASSERT_EQ(Service().Config2()->RegisterDataNotify(Service().Config2(),
                                                    Ip4Config2DataTypeManualAddress, Manual.Event),
            EFI_SUCCESS);

  const std::vector<UINT8> Address = ManualList({{"10.0.0.5", "255.255.255.0"}});
  // Success here means only that the address was accepted. That it was not applied shows in the
  // status of GetData, and the watcher is signalled all the same.
  EXPECT_EQ(Service().Set(Ip4Config2DataTypeManualAddress, Address), EFI_SUCCESS);
  EXPECT_EQ(Manual.Count, 1);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress).first, EFI_NOT_READY);
  EXPECT_EQ(Service().Set(Ip4Config2DataTypeManualAddress, Address), EFI_ACCESS_DENIED);
  EXPECT_NE(Service().Sb->ServiceState, static_cast<UINTN>(IP4_SB_CONFIGURED));
  // The variable leaves the address out.
  EXPECT_EQ(ParseVariable(*SavedA()),
            (std::vector<SavedItem>{{Ip4Config2DataTypePolicy, PolicyBytes(0)}}));

  // DHCP frees the item; back under static it takes an address again once ARP can serve it.
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  // EFI_NOT_FOUND in place of EFI_NOT_READY: the item is now empty, no longer waiting for a
  // result.
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress).first, EFI_NOT_FOUND);
  // Has to come before the address is set again, or the ARP child would fail once more and lock
  // the item a second time.
  Model().Memory().ClearCallerFailures();
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(Service().Set(Ip4Config2DataTypeManualAddress, Address), EFI_SUCCESS);
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress), std::make_pair(EFI_SUCCESS, Address));
  EXPECT_EQ(Service().Sb->ServiceState, static_cast<UINTN>(IP4_SB_CONFIGURED));
  Service().Config2()->UnregisterDataNotify(Service().Config2(), Ip4Config2DataTypeManualAddress,
                                            Manual.Event);
}

TEST_F(Config2Test, StaticToDhcpClearsTheItemsTellsTheirWatchersAndRebuildsThePrimaryInterface) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(
      Service().Set(Ip4Config2DataTypeManualAddress, ManualList({{"10.0.0.5", "255.255.255.0"}})),
      EFI_SUCCESS);
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeGateway, AddressList({"10.0.0.1"})), EFI_SUCCESS);
  ASSERT_EQ(Service().Set(Ip4Config2DataTypeDnsServer, AddressList({"10.0.0.53"})), EFI_SUCCESS);
  // One record each for the policy, the manual address, the gateway and the DNS server.
  ASSERT_EQ(ParseVariable(*SavedA()).size(), 4u);

  const EFI_IP4_CONFIG2_DATA_TYPE Cleared[] = {
      Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer};
  Watcher Watchers[3];
  // Registered only after the items were set, so the counts start at zero and show the policy
  // change alone.
  for (int I = 0; I < 3; I++) {
    ASSERT_EQ(
        Service().Config2()->RegisterDataNotify(Service().Config2(), Cleared[I], Watchers[I].Event),
        EFI_SUCCESS);
  }
  // The service record outlives the policy change but its interface and route table do not, so the
  // checks below read both through Sb each time.
  IP4_SERVICE_BLOCK *Sb = Service().Sb;
  // The first half of a datagram from a peer waits in reassembly.
  ip4_service_test::Datagram Whole;
  Whole.Destination = Ip("10.0.0.5");
  Whole.Payload = ip4_link_test::Pattern(64, 3);
  Stack->World->Hub->Inject(ip4_service_test::EthernetFrame(
      ip4_service_test::Piece(Whole, 0, 32).Bytes(), ip4_link_test::kMacA));
  // The frame needs both steps to reach reassembly: the poll takes it from the card, and the
  // deferred calls then carry it up the receive path.
  Sb->ManagedNetwork->Poll(Sb->ManagedNetwork);
  NetDispatchDeferred();
  ASSERT_EQ(Sb->Reassembly.EntryCount, 1u);

  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  for (int I = 0; I < 3; I++) {
    EXPECT_EQ(Service().Get(Cleared[I]).first, EFI_NOT_FOUND);
    EXPECT_EQ(Watchers[I].Count, 1);
  }
  EXPECT_EQ(ParseVariable(*SavedA()),
            (std::vector<SavedItem>{{Ip4Config2DataTypePolicy, PolicyBytes(1)}}));
  // 4 bytes of checksum and count, 12 for the one record and 4 for the policy make 20, so no space
  // is left over from the cleared items.
  EXPECT_EQ(SavedA()->size(), 20u);

  // A fresh, unconfigured interface and table (only the routes of the old one went), partial
  // datagrams dropped, a receive request posted on the new interface.
  ASSERT_NE(Sb->PrimaryInterface, nullptr);
  EXPECT_EQ(Sb->PrimaryInterface->StationAddress, 0u);
  EXPECT_FALSE(Sb->PrimaryInterface->Configured);
  EXPECT_NE(Sb->PrimaryInterface->PendingReceive, nullptr);
  EXPECT_EQ(Sb->InterfaceList.ForwardLink, &Sb->PrimaryInterface->ServiceLink);
  EXPECT_EQ(Sb->PrimaryRouteTable->EntryCount, 0u);
  EXPECT_EQ(Sb->ServiceState, static_cast<UINTN>(IP4_SB_UNCONFIGURED));
  // Stays set while the service has no address; the test with the manual address sees it cleared
  // once the address is applied.
  EXPECT_TRUE(Sb->Reconfiguring);
  EXPECT_EQ(Sb->Reassembly.EntryCount, 0u);
  EXPECT_EQ(Sb->Reassembly.BytesHeld, 0u);
  // No DHCP4 service on the card: acquisition waits for one.
  EXPECT_NE(Service().State()->DhcpServiceWatch, nullptr);
  for (int I = 0; I < 3; I++) {
    Service().Config2()->UnregisterDataNotify(Service().Config2(), Cleared[I], Watchers[I].Event);
  }
}

TEST_F(Config2Test, AServiceLeftWithoutAPrimaryInterfaceGetsOneWithTheNextAddress) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  // The rebuild of the policy change cannot make the new interface.
  Model().Memory().FailAllocationsFromCaller("Ip4LinkCreate");
  // The policy change succeeds although the rebuild fails, and it leaves the service with neither
  // an interface nor a route table.
  ASSERT_EQ(Service().SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  // Cleared before the address is set, since that call has to create the interface.
  Model().Memory().ClearCallerFailures();
  IP4_SERVICE_BLOCK *Sb = Service().Sb;
  ASSERT_EQ(Sb->PrimaryInterface, nullptr);
  ASSERT_EQ(Sb->PrimaryRouteTable, nullptr);

  // Without them the items still work: the information has no routes, gateways are kept.
  auto [Status, Info] = Service().Get(Ip4Config2DataTypeInterfaceInfo);
  EXPECT_EQ(Status, EFI_SUCCESS);
  // Just the structure: with no route table there is nothing to export behind it.
  EXPECT_EQ(Info.size(), 128u);
  EXPECT_EQ(Service().Set(Ip4Config2DataTypeGateway, AddressList({"10.0.0.1"})), EFI_SUCCESS);

  // The address brings an interface and a table, with the gateway's route in it.
  ASSERT_EQ(
      Service().Set(Ip4Config2DataTypeManualAddress, ManualList({{"10.0.0.5", "255.255.255.0"}})),
      EFI_SUCCESS);
  Info = Service().Get(Ip4Config2DataTypeInterfaceInfo).second;
  EXPECT_EQ(RoutesOf(Info), Concat({Route("10.0.0.0", "255.255.255.0", "0.0.0.0"),
                                    Route("0.0.0.0", "0.0.0.0", "10.0.0.1")}));
  EXPECT_EQ(Service().Get(Ip4Config2DataTypeManualAddress).first, EFI_SUCCESS);
  ASSERT_NE(Sb->PrimaryInterface, nullptr);
  EXPECT_EQ(Sb->PrimaryInterface->StationAddress, Ip("10.0.0.5"));
  // Start posted its receive request on the first interface, which is gone, so a new one must have
  // been posted with the replacement.
  EXPECT_NE(Sb->PrimaryInterface->PendingReceive, nullptr);
  ASSERT_NE(Sb->PrimaryRouteTable, nullptr);
  EXPECT_EQ(Sb->ServiceState, static_cast<UINTN>(IP4_SB_CONFIGURED));
}

TEST_F(Config2Test, InterfacesAreNamedByTheSmallestFreeIndex) {
  ASSERT_EQ(Service().Start(), EFI_SUCCESS);
  TestService Second(*Stack->World, *Stack->World->NicB);
  ASSERT_EQ(Second.Start(), EFI_SUCCESS);
  // Returns a copy of the name, because the bytes it points into belong to the local Info and go
  // with it.
  auto NameOf = [](TestService &S) {
    auto [Status, Info] = S.Get(Ip4Config2DataTypeInterfaceInfo);
    EXPECT_EQ(Status, EFI_SUCCESS);
    return std::u16string(
        reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info.data())->Name);
  };
  EXPECT_EQ(NameOf(Service()), u"eth0");
  EXPECT_EQ(NameOf(Second), u"eth1");

  // Card A's index goes back to the pool and is the next one handed out.
  Service().Release();
  TestService Third(*Stack->World, *Stack->World->NicA);
  ASSERT_EQ(Third.Start(), EFI_SUCCESS);
  EXPECT_EQ(Third.State()->InterfaceIndex, 0);
  EXPECT_EQ(NameOf(Third), u"eth0");
  EXPECT_EQ(NameOf(Second), u"eth1");
  // The list stays sorted by index.
  ASSERT_EQ(Ip4Config2StateList.ForwardLink, &Third.State()->StateLink);
  // Third was started after Second but has index 0 against 1, so it stands in front: the order
  // follows the index, not the time of creation.
  EXPECT_EQ(Third.State()->StateLink.ForwardLink, &Second.State()->StateLink);
  // Released by hand, not left to the destructors, so that the list can be checked for being empty
  // while the test still runs.
  Third.Release();
  Second.Release();
  EXPECT_TRUE(IsListEmpty(&Ip4Config2StateList));
}

}  // namespace
}  // namespace config2_test
