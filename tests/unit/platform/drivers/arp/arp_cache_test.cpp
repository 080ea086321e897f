// The ARP members' argument checks and state, Configure's rules (defaults, a new address only
// after an unconfigure, unconfigure cancelling), and the cache: Add with and without Overwrite,
// deny entries, Find's records and Refresh, Delete, Flush, ageing in virtual time, and all of
// it with learning from a received request under the allocation-failure sweep.
#include "tests/unit/platform/drivers/arp/arp_fixture.h"

#include <functional>

#include "common/lib/pool.h"
#include "common/wire/arp.h"
#include "platform/core/alloc_sweep.h"

namespace arp_test {
namespace {

// What a probe reads when its request ended without an answer, as unconfiguring makes it do.
const MacBytes kZeroMac = {};

// These tests drive one child's cache through the protocol's own members and read it back with
// FindAll. Time is virtual and moves only in Run, so lifetimes can be checked to within a second
// or so without waiting.
class ArpCacheTest : public ArpFixture {};

TEST_F(ArpCacheTest, MembersCheckArgumentsAndWantAConfiguration) {
  // Created but not configured. A bad argument must still give EFI_INVALID_PARAMETER here, which
  // pins the order: arguments are checked before the state.
  ArpChild &A = Create(NicA);
  EFI_ARP_PROTOCOL *P = A.Arp;
  Ip Sw = kIpPeer;
  // Serves both as the hardware address given to Add and as the answer buffer of Request.
  UINT8 Hw[32] = {0x02, 0, 0, 0, 0, 0x77};
  UINT32 Length = 0, Count = 0;
  EFI_ARP_FIND_DATA *Entries = nullptr;
  ResolveProbe Probe;
  EFI_EVENT Event = Probe.Event;
  struct Case {
    const char *Name;
    // The calls capture the locals above by reference and run only in the loop below, so those
    // locals have to outlive the table.
    std::function<EFI_STATUS()> Call;
    // The status expected from a child without a configuration: EFI_NOT_STARTED once the arguments
    // are good, otherwise the argument error.
    EFI_STATUS Unconfigured;
  } Cases[] = {
      {"Configure without This", [&] { return P->Configure(nullptr, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Add without This", [&] { return P->Add(nullptr, FALSE, Sw.data(), Hw, 0, FALSE); },
       EFI_INVALID_PARAMETER},
      {"Add without addresses", [&] { return P->Add(P, TRUE, nullptr, nullptr, 0, FALSE); },
       EFI_INVALID_PARAMETER},
      {"Add without hardware address",
       [&] { return P->Add(P, FALSE, Sw.data(), nullptr, 0, FALSE); }, EFI_INVALID_PARAMETER},
      {"Add without protocol address", [&] { return P->Add(P, FALSE, nullptr, Hw, 0, FALSE); },
       EFI_INVALID_PARAMETER},
      {"Add a deny entry naming both addresses",
       [&] { return P->Add(P, TRUE, Sw.data(), Hw, 0, FALSE); }, EFI_INVALID_PARAMETER},
      {"Add", [&] { return P->Add(P, FALSE, Sw.data(), Hw, 0, FALSE); }, EFI_NOT_STARTED},
      {"Find without This",
       [&] { return P->Find(nullptr, TRUE, nullptr, &Length, &Count, &Entries, FALSE); },
       EFI_INVALID_PARAMETER},
      {"Find with nowhere to answer",
       [&] { return P->Find(P, TRUE, nullptr, nullptr, nullptr, nullptr, FALSE); },
       EFI_INVALID_PARAMETER},
      {"Find entries without a count",
       [&] { return P->Find(P, TRUE, nullptr, &Length, nullptr, &Entries, FALSE); },
       EFI_INVALID_PARAMETER},
      {"Find", [&] { return P->Find(P, TRUE, nullptr, &Length, &Count, &Entries, FALSE); },
       EFI_NOT_STARTED},
      {"Delete without This", [&] { return P->Delete(nullptr, TRUE, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Delete", [&] { return P->Delete(P, TRUE, nullptr); }, EFI_NOT_STARTED},
      {"Flush without This", [&] { return P->Flush(nullptr); }, EFI_INVALID_PARAMETER},
      {"Flush", [&] { return P->Flush(P); }, EFI_NOT_STARTED},
      {"Request without This", [&] { return P->Request(nullptr, Sw.data(), nullptr, Hw); },
       EFI_INVALID_PARAMETER},
      {"Request without an answer buffer",
       [&] { return P->Request(P, Sw.data(), nullptr, nullptr); }, EFI_INVALID_PARAMETER},
      {"Request", [&] { return P->Request(P, Sw.data(), nullptr, Hw); }, EFI_NOT_STARTED},
      {"Cancel without This", [&] { return P->Cancel(nullptr, nullptr, nullptr); },
       EFI_INVALID_PARAMETER},
      {"Cancel an address without its event", [&] { return P->Cancel(P, Sw.data(), nullptr); },
       EFI_INVALID_PARAMETER},
      {"Cancel an event without its address", [&] { return P->Cancel(P, nullptr, Event); },
       EFI_INVALID_PARAMETER},
      {"Cancel", [&] { return P->Cancel(P, nullptr, nullptr); }, EFI_NOT_STARTED},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(C.Unconfigured, C.Call()) << C.Name;
  }
  // A refused call must not have put a frame on the wire either.
  EXPECT_TRUE(ArpOnWire(*Hub).empty());
}

TEST_F(ArpCacheTest, ConfigureRefusesUnusableStationsAndAddressChanges) {
  ArpChild &A = Create(NicA);
  struct Case {
    const char *Name;
    Ip Station;
    // Replaces the address length that ArpConfig filled in, so that a usable address can be paired
    // with a wrong length.
    UINT8 Length;
    // Station is a plain value and cannot say "none", so this flag asks for a null pointer
    // instead.
    bool NullStation;
  } Bad[] = {
      {"zero length", kIpA, 0, false},
      {"no station address", kIpA, 4, true},
      {"IPv4 of three bytes", kIpA, 3, false},
      {"0.0.0.0", {0, 0, 0, 0}, 4, false},
      {"limited broadcast", {255, 255, 255, 255}, 4, false},
      {"multicast", {224, 0, 0, 1}, 4, false},
  };
  for (const Case &C : Bad) {
    Ip Station = C.Station;
    EFI_ARP_CONFIG_DATA Config = ArpConfig(&Station);
    Config.SwAddressLength = C.Length;
    if (C.NullStation) {
      Config.StationAddress = nullptr;
    }
    EXPECT_EQ(EFI_INVALID_PARAMETER, A.Arp->Configure(A.Arp, &Config)) << C.Name;
  }
  Ip Station = kIpA;
  EFI_ARP_CONFIG_DATA Config = ArpConfig(&Station);
  // This also shows that none of the refused configurations stuck: had the child taken another
  // address, kIpA would now be refused as a change.
  ASSERT_EQ(EFI_SUCCESS, A.Arp->Configure(A.Arp, &Config));
  // The same address with other time-outs is fine; another address needs an unconfigure.
  Config.RetryCount = 5;
  EXPECT_EQ(EFI_SUCCESS, A.Arp->Configure(A.Arp, &Config));
  Ip Other = kIpPeer;
  EFI_ARP_CONFIG_DATA Moved = ArpConfig(&Other);
  EXPECT_EQ(EFI_ACCESS_DENIED, A.Arp->Configure(A.Arp, &Moved));
  // Our copy of the station address is kept: the caller's buffer may change afterwards.
  Station = kIpNobody;
  ResolveProbe Probe;
  Ip Target = kIpB;
  // No child is configured on the other card, so nobody answers for kIpB and the request is still
  // pending when the child is unconfigured.
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Probe.Event, Probe.Answer));
  // The caller's buffer holds kIpNobody by now, so a driver that kept only the pointer would send
  // that as the sender.
  EXPECT_EQ(kIpA, ArpOnWire(*Hub).back().SenderIp);

  // Unconfiguring cancels what is pending, with the signal.
  ASSERT_EQ(EFI_SUCCESS, A.Arp->Configure(A.Arp, nullptr));
  ASSERT_EQ(1u, Probe.Signals.size());
  EXPECT_EQ(kZeroMac, Probe.Signals[0].Mac);
  UINT8 Hw[32];
  EXPECT_EQ(EFI_NOT_STARTED, A.Arp->Request(A.Arp, Target.data(), nullptr, Hw));
  EXPECT_EQ(EFI_SUCCESS, A.Arp->Configure(A.Arp, nullptr)) << "twice is harmless";
  // The same data was refused with EFI_ACCESS_DENIED above. It is accepted now because the child
  // no longer holds an address.
  EXPECT_EQ(EFI_SUCCESS, A.Arp->Configure(A.Arp, &Moved));
}

// Reads Find's answer into (static, deny, MAC, IP) tuples.
struct Found {
  // Set for entries added with a time-out of zero, which do not age.
  bool Static;
  bool Deny;
  MacBytes Mac;
  Ip Address;
  // Lets whole vectors be compared with EXPECT_EQ, so the order of the records counts as well as
  // their contents.
  bool operator==(const Found &O) const {
    return Static == O.Static && Deny == O.Deny && Mac == O.Mac && Address == O.Address;
  }
};

// BySw tells Find whether Address is a protocol address or a hardware address, and a null Address
// asks for every entry. A failed Find gives an empty vector, so a caller that cares about the
// reason passes Status.
std::vector<Found> FindAll(EFI_ARP_PROTOCOL *P, bool BySw, const void *Address,
                           EFI_STATUS *Status = nullptr) {
  UINT32 Length = 0, Count = 0;
  EFI_ARP_FIND_DATA *Entries = nullptr;
  EFI_STATUS S = P->Find(P, BySw, const_cast<void *>(Address), &Length, &Count, &Entries, FALSE);
  if (Status != nullptr) {
    *Status = S;
  }
  std::vector<Found> Out;
  // On failure Find must leave Entries null, so there is nothing to free on this path.
  if (EFI_ERROR(S)) {
    EXPECT_EQ(nullptr, Entries);
    return Out;
  }
  // Record, MAC, IPv4 address, padded to keep the next record aligned.
  EXPECT_EQ(24u, Length);
  // The record takes 12 bytes, the MAC 6 and the IPv4 address 4, which makes 22, padded to 24.
  // Records therefore start at 0, 24, 48 and so on, and the walk goes by Length and not by the
  // size of the structure.
  const UINT8 *Cursor = reinterpret_cast<const UINT8 *>(Entries);
  for (UINT32 I = 0; I < Count; I++) {
    const EFI_ARP_FIND_DATA *D = reinterpret_cast<const EFI_ARP_FIND_DATA *>(Cursor);
    EXPECT_EQ(Length, D->Size);
    // Hardware type 1 is Ethernet and 0x0800 is the EtherType of IPv4, which is why the lengths
    // below are 6 and 4.
    EXPECT_EQ(1, D->HwAddressType);
    EXPECT_EQ(0x0800, D->SwAddressType);
    EXPECT_EQ(6, D->HwAddressLength);
    EXPECT_EQ(4, D->SwAddressLength);
    Found F;
    F.Static = D->StaticFlag;
    F.Deny = D->DenyFlag;
    // The addresses follow the fixed part directly: the MAC at offset 12, the IPv4 address at
    // offset 18.
    F.Mac = MacOf(Cursor + sizeof(EFI_ARP_FIND_DATA));
    std::memcpy(F.Address.data(), Cursor + sizeof(EFI_ARP_FIND_DATA) + 6, 4);
    Out.push_back(F);
    Cursor += Length;
  }
  // Find allocated the records as one block, and the caller has to free it.
  FreePool(Entries);
  return Out;
}

TEST_F(ArpCacheTest, AddFindDeleteAndFlush) {
  ArpChild &A = Configured(NicA, &StationA);
  EFI_ARP_PROTOCOL *P = A.Arp;
  Ip Static = {10, 0, 0, 20}, Dynamic = {10, 0, 0, 21};
  MacBytes StaticMac = {0x02, 0, 0, 0, 0, 0x20}, DynamicMac = {0x02, 0, 0, 0, 0, 0x21};
  // A time-out of zero makes the entry static. The next one gets 60 seconds and is dynamic, which
  // decides what Flush may take.
  ASSERT_EQ(EFI_SUCCESS, P->Add(P, FALSE, Static.data(), StaticMac.data(), 0, FALSE));
  ASSERT_EQ(EFI_SUCCESS, P->Add(P, FALSE, Dynamic.data(), DynamicMac.data(), 60 * kSecond, FALSE));
  EXPECT_EQ(
      (std::vector<Found>{{true, false, StaticMac, Static}, {false, false, DynamicMac, Dynamic}}),
      FindAll(P, true, nullptr));
  EXPECT_EQ((std::vector<Found>{{false, false, DynamicMac, Dynamic}}),
            FindAll(P, false, DynamicMac.data()));
  EXPECT_EQ((std::vector<Found>{{true, false, StaticMac, Static}}),
            FindAll(P, true, Static.data()));

  // An existing entry (by either address) is kept unless the caller says Overwrite.
  MacBytes NewMac = {0x02, 0, 0, 0, 0, 0x22};
  // This clashes by protocol address. The Add after it pairs a new protocol address with a MAC
  // already in the cache and clashes by hardware address.
  EXPECT_EQ(EFI_ACCESS_DENIED, P->Add(P, FALSE, Static.data(), NewMac.data(), 0, FALSE));
  Ip Elsewhere = {10, 0, 0, 22};
  EXPECT_EQ(EFI_ACCESS_DENIED, P->Add(P, FALSE, Elsewhere.data(), StaticMac.data(), 0, FALSE));
  ASSERT_EQ(EFI_SUCCESS, P->Add(P, FALSE, Static.data(), NewMac.data(), 0, TRUE));
  EXPECT_EQ((std::vector<Found>{{true, false, NewMac, Static}}), FindAll(P, true, Static.data()));
  UINT8 Hw[32];
  // Answered at once from the cache, with the overwritten MAC and not the first one.
  EXPECT_EQ(EFI_SUCCESS, P->Request(P, Static.data(), nullptr, Hw));
  EXPECT_EQ(NewMac, MacOf(Hw));

  // Flush takes the dynamic entries only.
  ASSERT_EQ(EFI_SUCCESS, P->Flush(P));
  EXPECT_EQ((std::vector<Found>{{true, false, NewMac, Static}}), FindAll(P, true, nullptr));
  // The static entry is still there, but Flush does not count it: with no dynamic entry left it
  // reports EFI_NOT_FOUND.
  EXPECT_EQ(EFI_NOT_FOUND, P->Flush(P));
  EFI_STATUS Status;
  // The entries are not of interest here, only the status behind the empty result.
  FindAll(P, true, Dynamic.data(), &Status);
  EXPECT_EQ(EFI_NOT_FOUND, Status);

  // Delete by address, then everything.
  ASSERT_EQ(EFI_SUCCESS, P->Add(P, FALSE, Dynamic.data(), DynamicMac.data(), 0, FALSE));
  EXPECT_EQ(EFI_SUCCESS, P->Delete(P, FALSE, DynamicMac.data()));
  // Deleted by its MAC, the entry must be gone under its protocol address too.
  EXPECT_EQ(EFI_NOT_FOUND, P->Delete(P, TRUE, Dynamic.data()));
  // A null address means every entry, and unlike Flush this takes the static one as well.
  EXPECT_EQ(EFI_SUCCESS, P->Delete(P, TRUE, nullptr));
  FindAll(P, true, nullptr, &Status);
  EXPECT_EQ(EFI_NOT_FOUND, Status);
  EXPECT_EQ(EFI_NOT_FOUND, P->Delete(P, TRUE, nullptr));
  EXPECT_TRUE(ArpOnWire(*Hub).empty()) << "the cache answered everything";
}

TEST_F(ArpCacheTest, DenyEntriesRefuseRequestsAndIgnoreTheirSenders) {
  ArpChild &A = Configured(NicA, &StationA);
  EFI_ARP_PROTOCOL *P = A.Arp;
  Ip Denied = kIpPeer;
  // A deny entry names exactly one of the two addresses. Naming both is an argument error.
  ASSERT_EQ(EFI_SUCCESS, P->Add(P, TRUE, Denied.data(), nullptr, 0, FALSE));
  UINT8 Hw[32];
  EXPECT_EQ(EFI_ACCESS_DENIED, P->Request(P, Denied.data(), nullptr, Hw));
  EXPECT_TRUE(ArpOnWire(*Hub).empty());
  // The address the entry does not name reads back as zeros, and the zero time-out makes the deny
  // entry static.
  EXPECT_EQ((std::vector<Found>{{true, true, {}, Denied}}), FindAll(P, true, nullptr));

  // Denied by hardware address: its packets neither teach nor get answers.
  MacBytes Bad = {0x02, 0, 0, 0, 0, 0x66};
  ASSERT_EQ(EFI_SUCCESS, P->Add(P, TRUE, nullptr, Bad.data(), 0, FALSE));
  Ip Sender = {10, 0, 0, 66};
  Hub->Inject(ArpFrame(1, Bad, Sender, {}, kIpA, kBroadcast));
  Run(100);
  EXPECT_EQ(0u, CountArp(*Hub, 2, Sender));
  // The packet was discarded on purpose and is counted once under its reason.
  EXPECT_EQ(1u, Dropped(NicA, ArpDropDenied));
  // Had the sender been learnt, this would succeed from the cache. EFI_NOT_READY means a fresh
  // resolution had to start.
  EXPECT_EQ(EFI_NOT_READY, P->Request(P, Sender.data(), nullptr, Hw));
  // The request just started would write its answer to Hw, which is on this function's stack, so
  // it is cancelled before the test returns.
  P->Cancel(P, nullptr, nullptr);
}

TEST_F(ArpCacheTest, AddingTheAnswerCompletesAPendingRequest) {
  ArpChild &A = Configured(NicA, &StationA);
  ResolveProbe Probe;
  Ip Target = kIpNobody;
  ASSERT_EQ(EFI_NOT_READY, A.Arp->Request(A.Arp, Target.data(), Probe.Event, Probe.Answer));
  MacBytes Given = {0x02, 0, 0, 0, 0, 0x99};
  ASSERT_EQ(EFI_SUCCESS, A.Arp->Add(A.Arp, FALSE, Target.data(), Given.data(), 0, FALSE));
  // No time has run since Add, so the signal comes from Add itself and not from a later timer.
  ASSERT_EQ(1u, Probe.Signals.size());
  EXPECT_EQ(Given, Probe.Signals[0].Mac);
  size_t Sent = ArpOnWire(*Hub).size();
  Run(5000);
  EXPECT_EQ(Sent, ArpOnWire(*Hub).size()) << "no retries after the answer";
}

TEST_F(ArpCacheTest, LearntEntriesAgeOutUnlessRefreshed) {
  // Entries of A live two seconds.
  ArpChild &A = Configured(NicA, &StationA, 2 * kSecond);
  // A request for A's own address teaches A the sender's pair, so no resolution is needed to fill
  // the cache.
  Hub->Inject(ArpFrame(1, kMacPeer, kIpPeer, {}, kIpA, kBroadcast));
  Run(50);
  Ip Peer = kIpPeer;
  EXPECT_EQ(1u, FindAll(A.Arp, true, Peer.data()).size());
  // The entry is now about 1550 ms old and still within its 2000 ms. The 600 ms that follow bring
  // it to 2150 ms. FindAll passes no Refresh, so looking at the entry does not prolong it.
  Run(1500);
  EXPECT_EQ(1u, FindAll(A.Arp, true, Peer.data()).size());
  Run(600);
  EFI_STATUS Status;
  FindAll(A.Arp, true, Peer.data(), &Status);
  EXPECT_EQ(EFI_NOT_FOUND, Status) << "gone after two seconds";

  // Refresh gives an entry its whole life again.
  Hub->Inject(ArpFrame(1, kMacPeer, kIpPeer, {}, kIpA, kBroadcast));
  Run(50);
  Run(1500);
  UINT32 Length, Count;
  // Null for the entries makes this a count-only Find. Its last argument, Refresh, restarts the
  // entry's life at about 1550 ms.
  ASSERT_EQ(EFI_SUCCESS, A.Arp->Find(A.Arp, TRUE, Peer.data(), &Length, &Count, nullptr, TRUE));
  EXPECT_EQ(1u, Count);
  // The entry is now about 3050 ms from being learnt but only 1500 ms from the refresh, so it is
  // still there. Another 700 ms make 2200 ms and end it.
  Run(1500);
  EXPECT_EQ(1u, FindAll(A.Arp, true, Peer.data()).size());
  Run(700);
  FindAll(A.Arp, true, Peer.data(), &Status);
  EXPECT_EQ(EFI_NOT_FOUND, Status);

  // A static entry stays; one added with a time-out ages like a learnt one.
  Ip Kept = {10, 0, 0, 30}, Short = {10, 0, 0, 31};
  MacBytes Mac = {0x02, 0, 0, 0, 0, 0x30};
  MacBytes Mac2 = {0x02, 0, 0, 0, 0, 0x31};
  ASSERT_EQ(EFI_SUCCESS, A.Arp->Add(A.Arp, FALSE, Kept.data(), Mac.data(), 0, FALSE));
  ASSERT_EQ(EFI_SUCCESS, A.Arp->Add(A.Arp, FALSE, Short.data(), Mac2.data(), kSecond, FALSE));
  // 400 seconds is past the one-second time-out and also past the default lifetime of 300 seconds,
  // so only a static entry can be left.
  Run(400000);
  EXPECT_EQ((std::vector<Found>{{true, false, Mac, Kept}}), FindAll(A.Arp, true, nullptr));
}

TEST_F(ArpCacheTest, TheDefaultEntryLifetimeIsFiveMinutes) {
  ArpChild &A = Configured(NicA, &StationA);
  Hub->Inject(ArpFrame(1, kMacPeer, kIpPeer, {}, kIpA, kBroadcast));
  Run(50);
  Ip Peer = kIpPeer;
  // With the 50 ms above this makes 299050 ms, just short of 300000. The next 1100 ms bring it to
  // 300150 ms, just over.
  Run(299000);
  EXPECT_EQ(1u, FindAll(A.Arp, true, Peer.data()).size());
  Run(1100);
  EFI_STATUS Status;
  FindAll(A.Arp, true, Peer.data(), &Status);
  EXPECT_EQ(EFI_NOT_FOUND, Status);
}

// The drivers on two cards with a configured child on A, all made before the sweep's failures
// begin.
struct CacheWorld {
  explicit CacheWorld(FirmwareModel &Model) : Binding(Model, "Arp"), Hub(Model) {
    EFI_HANDLE Dpc = nullptr, Mnp = nullptr, Arp = nullptr;
    NicA = AddHubNic(Model, Hub, kMacA);
    NicB = AddHubNic(Model, Hub, kMacB);
    Ready = InstallDpcProtocol(&Dpc) == EFI_SUCCESS &&
            MnpDriverInstall(gImageHandle, &Mnp) == EFI_SUCCESS &&
            ArpDriverInstall(gImageHandle, &Arp) == EFI_SUCCESS;
    // The result is not checked, since a card that ARP did not start on shows up as a null Sb.
    gBS->ConnectController(NicA, nullptr, nullptr, TRUE);
    Sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(
        Model.Protocols().InterfaceOf(NicA, kEfiArpServiceBindingProtocolGuid));
    Ready = Ready && Sb != nullptr && Sb->CreateChild(Sb, &Child) == EFI_SUCCESS;
    if (Ready) {
      P = static_cast<EFI_ARP_PROTOCOL *>(
          Model.Protocols().InterfaceOf(Child, kEfiArpProtocolGuid));
      EFI_ARP_CONFIG_DATA Config = ArpConfig(&Station);
      Ready = P->Configure(P, &Config) == EFI_SUCCESS;
    }
  }
  // Runs before the members are destroyed, so the hub and its cards still exist while the child
  // and then the drivers are taken down, in the reverse of the order they were installed.
  ~CacheWorld() {
    if (Child != nullptr) {
      Sb->DestroyChild(Sb, Child);
    }
    ArpDriverUninstall();
    MnpDriverUninstall();
    UninstallDpcProtocol();
  }
  // Whether the cache holds an entry for Address (a count-only Find, which takes no memory).
  bool Holds(const Ip &Address) {
    // With no place for entries given, Find only counts, so this check cannot itself be hit by an
    // injected allocation failure.
    UINT32 Length = 0, Count = 0;
    return P->Find(P, TRUE, const_cast<UINT8 *>(Address.data()), &Length, &Count, nullptr, FALSE) ==
           EFI_SUCCESS;
  }
  // Callers take the count before and after a step and compare the two, so earlier drops do not
  // matter.
  UINT64 ArpDrops(ARP_DROP_REASON Reason) {
    ARP_DROP_COUNTERS Counters{};
    ArpGetDropCounters(NicA, &Counters);
    return Counters.Count[Reason];
  }
  UINT64 MnpDrops(MNP_DROP_REASON Reason) {
    MNP_DROP_COUNTERS Counters{};
    MnpGetDropCounters(NicA, &Counters);
    return Counters.Count[Reason];
  }

  // Declared before the hub, so it is made first and destroyed last.
  StaticModuleBinding Binding;
  NetHub Hub;
  EFI_HANDLE NicA = nullptr;
  EFI_HANDLE NicB = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_ARP_PROTOCOL *P = nullptr;
  Ip Station = kIpA;
  // Stays false if any step of the set-up failed. P may then be null, so it has to be checked
  // before P is used.
  bool Ready = false;
};

// Every member that takes memory either does its work or fails with EFI_OUT_OF_RESOURCES and
// changes nothing; what a received request teaches or asks for is either done or counted.
bool CacheUnderFailures(FirmwareModel &Model, CacheWorld &W) {
  EFI_ARP_PROTOCOL *P = W.P;
  Ip Static = {10, 0, 0, 20}, Dynamic = {10, 0, 0, 21}, Denied = {10, 0, 0, 22};
  MacBytes StaticMac = {0x02, 0, 0, 0, 0, 0x20}, DynamicMac = {0x02, 0, 0, 0, 0, 0x21};
  MacBytes NewMac = {0x02, 0, 0, 0, 0, 0x23};
  // Running out of memory is the one failure allowed. Any other status fails the test at once
  // instead of passing for a refusal.
  auto AddedOrRefused = [](EFI_STATUS Status) {
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES) << Status;
    return Status == EFI_SUCCESS;
  };
  // These flags record which entries really went in, and the later checks are worked out from
  // them. The same code thus serves a run without failures and a run with any one Add refused.
  bool HasStatic = AddedOrRefused(P->Add(P, FALSE, Static.data(), StaticMac.data(), 0, FALSE));
  bool HasDynamic =
      AddedOrRefused(P->Add(P, FALSE, Dynamic.data(), DynamicMac.data(), 60 * kSecond, FALSE));
  bool HasDenied = AddedOrRefused(P->Add(P, TRUE, Denied.data(), nullptr, 0, FALSE));
  EXPECT_EQ(HasStatic, W.Holds(Static));
  EXPECT_EQ(HasDynamic, W.Holds(Dynamic));
  EXPECT_EQ(HasDenied, W.Holds(Denied));

  // An overwrite that cannot be had leaves the old entry as it was.
  bool Overwritten =
      HasStatic && AddedOrRefused(P->Add(P, FALSE, Static.data(), NewMac.data(), 0, TRUE));
  UINT8 Hw[32] = {};
  if (HasStatic) {
    EXPECT_EQ(EFI_SUCCESS, P->Request(P, Static.data(), nullptr, Hw));
    // A refused overwrite must leave the old MAC in force, so the expected answer depends on
    // whether the overwrite went through.
    EXPECT_EQ(Overwritten ? NewMac : StaticMac, MacOf(Hw));
  }

  UINT32 Length = 0, Count = 0;
  EFI_ARP_FIND_DATA *Entries = nullptr;
  EFI_STATUS Found = P->Find(P, TRUE, nullptr, &Length, &Count, &Entries, FALSE);
  // Checked before the status: the count has to be right even if there was no memory for the
  // records. With the dynamic Add refused, for example, it is 1 + 0 + 1 = 2.
  EXPECT_EQ(Count, UINT32(HasStatic) + HasDynamic + HasDenied);
  if (Found == EFI_SUCCESS) {
    EXPECT_NE(nullptr, Entries);
    FreePool(Entries);
  } else {
    // EFI_NOT_FOUND is acceptable only for an empty cache. Otherwise the only excuse is a lack of
    // memory.
    EXPECT_TRUE(Found == EFI_OUT_OF_RESOURCES || (Count == 0 && Found == EFI_NOT_FOUND)) << Found;
    EXPECT_EQ(nullptr, Entries);
  }

  // A peer asks for our address: we learn it and answer, or count what we could not do. The
  // frame itself may be lost in the MNP for want of memory, which the MNP counts.
  Ip Asker = {10, 0, 0, 5};
  UINT64 MnpLost = W.MnpDrops(MnpDropNoMemory);
  UINT64 NotKept = W.ArpDrops(ArpDropNoMemory);
  UINT64 NotAnswered = W.ArpDrops(ArpDropReplyNotSent);
  // Earlier frames are forgotten, so that only the answer to the request injected next is counted.
  W.Hub.ClearCarried();
  W.Hub.Inject(ArpFrame(ARP_OP_REQUEST, kMacPeer, Asker, {}, kIpA, kBroadcast));
  Model.AdvanceTimeMs(250);
  bool Learnt = W.Holds(Asker);
  bool Answered = CountArp(W.Hub, ARP_OP_REPLY, Asker) == 1;
  // If the MNP lost the frame, ARP never saw it and has nothing to account for. Otherwise learning
  // and answering are judged separately, as either can fail without the other.
  if (W.MnpDrops(MnpDropNoMemory) == MnpLost) {
    EXPECT_TRUE(Learnt || W.ArpDrops(ArpDropNoMemory) == NotKept + 1);
    EXPECT_TRUE(Answered || W.ArpDrops(ArpDropReplyNotSent) == NotAnswered + 1);
  }

  // Delete and Flush take no memory; Flush leaves static and deny entries.
  EXPECT_EQ(HasDynamic ? EFI_SUCCESS : EFI_NOT_FOUND, P->Delete(P, TRUE, Dynamic.data()));
  // The dynamic entry was deleted just before, so the learnt one is all that Flush could find, and
  // its status follows Learnt.
  EXPECT_EQ(Learnt ? EFI_SUCCESS : EFI_NOT_FOUND, P->Flush(P));
  EXPECT_FALSE(W.Holds(Asker));
  EXPECT_EQ(HasStatic, W.Holds(Static));
  EXPECT_EQ(HasDenied, W.Holds(Denied));
  // True only when nothing was refused or lost. A run that handled a failure properly also returns
  // false, and its faults show up through the EXPECT checks.
  return HasStatic && HasDynamic && HasDenied && Overwritten && Found == EFI_SUCCESS && Learnt &&
         Answered;
}

TEST(ArpCacheSweep, AddFindDeleteFlushAndLearningUnderAllocationFailures) {
  // Held outside the three callbacks, because Setup builds the world, Scenario uses it and
  // Teardown destroys it while the model is still there.
  std::unique_ptr<CacheWorld> World;
  AllocationSweep Sweep;
  Sweep.Setup = [&World](FirmwareModel &Model) { World = std::make_unique<CacheWorld>(Model); };
  Sweep.Scenario = [&World](FirmwareModel &Model) {
    // Ready is tested first, since the scenario uses the protocol pointer without checking it.
    return World->Ready && CacheUnderFailures(Model, *World);
  };
  Sweep.Teardown = [&World](FirmwareModel &) { World.reset(); };
  AllocationSweepResult Result = Sweep.Run();
  EXPECT_TRUE(Result.Ok()) << Result.Text();
  EXPECT_GE(Result.FailurePointsTried, 6u);
  // Puts the number reached into the test report, where a shrinking sweep can be noticed while it
  // is still above the limit.
  RecordProperty("FailurePointsTried", std::to_string(Result.FailurePointsTried));
}

}  // namespace
}  // namespace arp_test
