// The link interface against the platform's real MNP and DPC drivers on the in-memory hub:
// creation from the card's mode data, the address-0 interface (broadcast only), the broadcast
// and multicast mappings with the frames checked in the hub's capture file, completions only
// through deferred procedures at TPL_CALLBACK and in order, MNP transmit failures, the single
// receive request with its link flags, recycling and stop, and references on release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ip4_fixture.h"
#include "link_fixture.h"
#include "netrune/ip4/destination_cast.h"

namespace ip4_link_test {
namespace {

MacBytes MacOf(const EFI_MAC_ADDRESS &Mac) {
  MacBytes Out{};
  std::memcpy(Out.data(), Mac.Addr, 6);
  return Out;
}

TEST_F(LinkTest, CreateTakesTheCardsAddressesAndStartsUnconfigured) {
  EXPECT_EQ(Interface->Signature, IP4_LINK_INTERFACE_SIGNATURE);
  EXPECT_EQ(MacOf(Interface->MacAddress), kMacA);
  EXPECT_EQ(MacOf(Interface->BroadcastMacAddress), kBroadcastMac);
  EXPECT_EQ(Interface->HwAddressSize, 6u);
  EXPECT_EQ(Interface->RefCnt, 1);
  EXPECT_FALSE(Interface->Configured);
  EXPECT_EQ(Interface->StationAddress, 0u);
  EXPECT_EQ(Interface->ArpChild, nullptr);
  EXPECT_EQ(Interface->PendingReceive, nullptr);
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_TRUE(IsListEmpty(&Interface->IpInstances));
}

TEST_F(LinkTest, CreateFailsWithoutAManagedNetworkOrItsModeData) {
  EXPECT_EQ(Ip4LinkCreate(nullptr, World->NicA->Handle(), World->Agent), nullptr);
  // An MNP child that was never configured answers GetModeData with EFI_NOT_STARTED.
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(NetServiceChildCreate(World->NicA->Handle(), World->Agent,
                                  &kEfiManagedNetworkServiceBindingProtocolGuid, &Child),
            EFI_SUCCESS);
  EFI_MANAGED_NETWORK_PROTOCOL *Unconfigured = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Child, &kEfiManagedNetworkProtocolGuid, (VOID **)&Unconfigured),
            EFI_SUCCESS);
  EXPECT_EQ(Ip4LinkCreate(Unconfigured, World->NicA->Handle(), World->Agent), nullptr);
  EXPECT_EQ(NetServiceChildDestroy(World->NicA->Handle(), World->Agent,
                                   &kEfiManagedNetworkServiceBindingProtocolGuid, Child),
            EFI_SUCCESS);
  // The teardown's leak report shows that the failed creations kept nothing.
}

TEST_F(LinkTest, AddressZeroConfiguresWithoutArpAndSendsOnlyToBroadcastAndMulticast) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, 0, 0), EFI_SUCCESS);
  EXPECT_TRUE(Interface->Configured);
  EXPECT_EQ(Interface->ArpChild, nullptr);
  EXPECT_EQ(Interface->ArpProtocol, nullptr);
  EXPECT_EQ(Interface->SubnetBroadcastAddress, 0xFFFFFFFFu);

  std::vector<UINT8> Bytes = Pattern(64, 1);
  NET_PACKET *Packet = PacketOver(Bytes, {64});
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(Ip4LinkTransmit(Interface, nullptr, Packet, Ip("10.0.0.1"), RecordLinkCall, Probe(1)),
            EFI_NO_MAPPING);
  EXPECT_EQ(
      Ip4LinkTransmit(Interface, nullptr, Packet, Ip("255.255.255.255"), RecordLinkCall, Probe(2)),
      EFI_SUCCESS);
  NetDispatchDeferred();
  ASSERT_EQ(Log.Calls.size(), 1u) << "the refused frame is never completed";
  EXPECT_EQ(Log.Calls[0].Id, 2);
  NetPacketFree(Packet);

  std::vector<Frame> Frames = CapturedIp4();
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(DestinationOf(Frames[0]), kBroadcastMac);
  EXPECT_EQ(SourceOf(Frames[0]), kMacA);
  EXPECT_EQ(PayloadOf(Frames[0], 64), Bytes);
}

TEST_F(LinkTest, SentFramesCompleteThroughDeferredProceduresInOrder) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, 0, 0), EFI_SUCCESS);
  IP4_PROTOCOL_INSTANCE *Sender = reinterpret_cast<IP4_PROTOCOL_INSTANCE *>(0x1000);
  std::vector<std::vector<UINT8>> Payloads;
  std::vector<NET_PACKET *> Packets;
  for (int I = 0; I < 3; I++) {
    Payloads.push_back(Pattern(100 + I, static_cast<UINT8>(I)));
  }
  for (int I = 0; I < 3; I++) {
    Packets.push_back(PacketOver(Payloads[I], {static_cast<UINT32>(Payloads[I].size())}));
    ASSERT_EQ(Ip4LinkTransmit(Interface, I == 1 ? Sender : nullptr, Packets[I],
                              Ip("255.255.255.255"), RecordLinkCall, Probe(I)),
              EFI_SUCCESS);
  }
  // The MNP has completed the frames already; nothing runs until the deferred procedures do.
  EXPECT_TRUE(Log.Calls.empty());
  EXPECT_FALSE(IsListEmpty(&Interface->SentFrames));
  NetDispatchDeferred();
  ASSERT_EQ(Log.Calls.size(), 3u);
  for (int I = 0; I < 3; I++) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Log.Calls[I].Id, I);
    EXPECT_EQ(Log.Calls[I].Packet, Packets[I]) << "the very packet that was sent";
    EXPECT_EQ(Log.Calls[I].Instance, I == 1 ? Sender : nullptr);
    EXPECT_EQ(Log.Calls[I].Status, EFI_SUCCESS);
    EXPECT_EQ(Log.Calls[I].Flags, 0u);
    EXPECT_EQ(Log.Calls[I].Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
    EXPECT_EQ(Log.Calls[I].Bytes, Payloads[I]) << "the packet is untouched";
  }
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
  std::vector<Frame> Frames = CapturedIp4();
  ASSERT_EQ(Frames.size(), 3u);
  for (int I = 0; I < 3; I++) {
    EXPECT_EQ(PayloadOf(Frames[I], Payloads[I].size()), Payloads[I]) << I;
  }
  for (NET_PACKET *Packet : Packets) {
    NetPacketFree(Packet);
  }
}

TEST_F(LinkTest, CancellingFramesTheCardAlreadySentReportsTheirRealStatus) {
  // The MNP completed these at once; only their deferred completions are outstanding. The
  // cancel walk reaches the MNP, whose Cancel runs those completions while the walk goes on.
  ASSERT_EQ(Ip4LinkConfigure(Interface, 0, 0), EFI_SUCCESS);
  IP4_PROTOCOL_INSTANCE *Sender = reinterpret_cast<IP4_PROTOCOL_INSTANCE *>(0x1000);
  std::vector<UINT8> Bytes = Pattern(80, 2);
  std::vector<NET_PACKET *> Packets;
  for (int I = 0; I < 4; I++) {
    Packets.push_back(PacketOver(Bytes, {80}));
    ASSERT_EQ(Ip4LinkTransmit(Interface, I % 2 ? Sender : nullptr, Packets.back(),
                              Ip("255.255.255.255"), RecordLinkCall, Probe(I)),
              EFI_SUCCESS);
  }
  ASSERT_TRUE(Log.Calls.empty());
  Ip4LinkCancelFrames(Interface, EFI_ABORTED, Ip4LinkIsInstanceFrame, Sender);
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
  ASSERT_EQ(Log.Calls.size(), 4u);
  for (const LinkCall &Call : Log.Calls) {
    EXPECT_EQ(Call.Status, EFI_SUCCESS) << "frame " << Call.Id << " had left already";
  }
  EXPECT_EQ(CapturedIp4().size(), 4u);
  for (NET_PACKET *Packet : Packets) {
    NetPacketFree(Packet);
  }
}

TEST_F(LinkTest, AFrameOfManyRangesLeavesAsOneFrameWithoutCopying) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, 0, 0), EFI_SUCCESS);
  std::vector<UINT8> Bytes = Pattern(300, 9);
  NET_PACKET *Packet = PacketOver(Bytes, {20, 1, 200, 79});
  ASSERT_NE(Packet, nullptr);
  ASSERT_EQ(
      Ip4LinkTransmit(Interface, nullptr, Packet, Ip("255.255.255.255"), RecordLinkCall, Probe(1)),
      EFI_SUCCESS);
  // The request lists the packet's ranges over their own storage.
  IP4_FRAME_SEND_REQUEST *Request = CR(GetFirstNode(&Interface->SentFrames), IP4_FRAME_SEND_REQUEST,
                                       RequestLink, IP4_FRAME_SEND_SIGNATURE);
  ASSERT_EQ(Request->TransmitData.FragmentCount, 4u);
  EXPECT_EQ(Request->TransmitData.DataLength, 300u);
  EXPECT_EQ(Request->TransmitData.ProtocolType, IP4_ETHER_PROTO);
  EXPECT_EQ(Request->TransmitData.HeaderLength, 0u);
  EXPECT_EQ(Request->TransmitData.FragmentTable[2].FragmentBuffer, Bytes.data() + 21);
  EXPECT_EQ(Request->TransmitData.FragmentTable[3].FragmentLength, 79u);
  NetDispatchDeferred();
  ASSERT_EQ(Log.Calls.size(), 1u);
  NetPacketFree(Packet);
  std::vector<Frame> Frames = CapturedIp4();
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(PayloadOf(Frames[0], 300), Bytes);
}

TEST_F(LinkTest, MulticastNextHopUsesTheManagedNetworksMapping) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, 0, 0), EFI_SUCCESS);
  std::vector<UINT8> Bytes = Pattern(40, 3);
  NET_PACKET *Packet = PacketOver(Bytes, {40});
  ASSERT_EQ(
      Ip4LinkTransmit(Interface, nullptr, Packet, Ip("239.129.2.3"), RecordLinkCall, Probe(1)),
      EFI_SUCCESS);
  NetDispatchDeferred();
  ASSERT_EQ(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0].Status, EFI_SUCCESS);
  NetPacketFree(Packet);
  std::vector<Frame> All = Captured();
  ASSERT_EQ(All.size(), 1u) << "no ARP traffic for a multicast next hop";
  EXPECT_EQ(DestinationOf(All[0]), (MacBytes{0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}));
  EXPECT_EQ(FrameEtherType(All[0]), IP4_ETHER_PROTO);
  EXPECT_EQ(PayloadOf(All[0], 40), Bytes);

  EFI_MAC_ADDRESS Mac{};
  EXPECT_EQ(Ip4MulticastToMac(World->Mnp, Ip("224.0.0.1"), &Mac), EFI_SUCCESS);
  EXPECT_EQ(MacOf(Mac), (MacBytes{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}));
}

struct MnpFailureCase {
  const char *Name;
  size_t Length;
  const char *NextHop;
  bool ResetMnp;  // the MNP child is unconfigured before the send
  EFI_STATUS Expected;
};

class LinkMnpFailureTest : public LinkTest, public ::testing::WithParamInterface<MnpFailureCase> {};

TEST_P(LinkMnpFailureTest, FailureIsReturnedAndNothingStaysQueued) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, 0, 0), EFI_SUCCESS);
  if (GetParam().ResetMnp) {
    ASSERT_EQ(World->Mnp->Configure(World->Mnp, nullptr), EFI_SUCCESS);
  }
  std::vector<UINT8> Bytes = Pattern(GetParam().Length, 5);
  NET_PACKET *Packet = PacketOver(Bytes, {static_cast<UINT32>(Bytes.size())});
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(
      Ip4LinkTransmit(Interface, nullptr, Packet, Ip(GetParam().NextHop), RecordLinkCall, Probe(1)),
      GetParam().Expected);
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
  NetDispatchDeferred();
  EXPECT_TRUE(Log.Calls.empty()) << "a refused frame is not completed";
  EXPECT_EQ(PacketData(Packet), Bytes) << "the caller keeps its packet";
  NetPacketFree(Packet);
  EXPECT_TRUE(CapturedIp4().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LinkMnpFailureTest,
    ::testing::Values(
        MnpFailureCase{"LongerThanTheLink", 1501, "255.255.255.255", false, EFI_INVALID_PARAMETER},
        MnpFailureCase{"BroadcastOnAStoppedMnp", 100, "255.255.255.255", true, EFI_NOT_STARTED},
        MnpFailureCase{"MulticastOnAStoppedMnp", 100, "239.1.1.1", true, EFI_NOT_STARTED}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// ---- Receiving

class LinkReceiveTest : public LinkTest {
 protected:
  // An IPv4 frame from a peer outside the cards to Destination, delivered to card A.
  void InjectIp4(const MacBytes &Destination, const std::vector<UINT8> &Payload) {
    Frame Bytes(Destination.begin(), Destination.end());
    const MacBytes Peer = {0x02, 0, 0, 0, 0, 0x77};
    Bytes.insert(Bytes.end(), Peer.begin(), Peer.end());
    Bytes.push_back(0x08);
    Bytes.push_back(0x00);
    Bytes.insert(Bytes.end(), Payload.begin(), Payload.end());
    World->Hub->Inject(Bytes);
  }
  // Lets the MNP look at the card and runs the deferred procedures.
  void Deliver() {
    World->Mnp->Poll(World->Mnp);
    NetDispatchDeferred();
  }
  // Keeps every received packet for the teardown and posts the next request at once.
  void KeepAndRepost() {
    Log.Then = [this](const LinkCall &Call) {
      EXPECT_EQ(Interface->PendingReceive, nullptr) << "cleared before the callback";
      if (Call.Packet != nullptr) {
        Received.push_back(Call.Packet);
      }
      if (Call.Status != EFI_ABORTED) {
        EXPECT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(Call.Id + 1)),
                  EFI_SUCCESS);
      }
    };
  }
};

TEST_F(LinkReceiveTest, OneRequestAtATime) {
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(1)), EFI_SUCCESS);
  EXPECT_NE(Interface->PendingReceive, nullptr);
  EXPECT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(2)), EFI_ALREADY_STARTED);
}

struct CastCase {
  const char *Name;
  MacBytes Destination;
  UINT32 Flags;
  bool Promiscuous = false;  // the service's MNP child takes every frame
};

class LinkReceiveCastTest : public LinkReceiveTest,
                            public ::testing::WithParamInterface<CastCase> {};

TEST_P(LinkReceiveCastTest, FrameArrivesAsAPacketWithItsLinkFlags) {
  if (GetParam().Flags & IP4_LINK_FLAG_MULTICAST) {
    EFI_MAC_ADDRESS Group{};
    std::memcpy(Group.Addr, GetParam().Destination.data(), 6);
    ASSERT_EQ(World->Mnp->Groups(World->Mnp, TRUE, &Group), EFI_SUCCESS);
  }
  if (GetParam().Promiscuous) {
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = World->MnpConfig;
    Config.EnablePromiscuousReceive = TRUE;
    ASSERT_EQ(World->Mnp->Configure(World->Mnp, &Config), EFI_SUCCESS);
  }
  KeepAndRepost();
  IP4_PROTOCOL_INSTANCE *Owner = reinterpret_cast<IP4_PROTOCOL_INSTANCE *>(0x2000);
  ASSERT_EQ(Ip4LinkStartReceive(Interface, Owner, RecordLinkCall, Probe(1)), EFI_SUCCESS);
  std::vector<UINT8> Payload = Pattern(120, 7);
  InjectIp4(GetParam().Destination, Payload);
  Deliver();
  ASSERT_EQ(Log.Calls.size(), 1u);
  const LinkCall &Call = Log.Calls[0];
  EXPECT_EQ(Call.Id, 1);
  EXPECT_EQ(Call.Instance, Owner);
  EXPECT_EQ(Call.Status, EFI_SUCCESS);
  EXPECT_EQ(Call.Flags, GetParam().Flags);
  EXPECT_EQ(Call.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  ASSERT_NE(Call.Packet, nullptr);
  EXPECT_EQ(Call.Bytes, Payload);
  // The first 60 bytes are contiguous for the header parser.
  EXPECT_GE(Call.Packet->BlockOp[0].Size, static_cast<UINT32>(IP4_MAX_HEADER_LENGTH));
  EXPECT_NE(Interface->PendingReceive, nullptr) << "the callback posted the next request";
}

INSTANTIATE_TEST_SUITE_P(
    Casts, LinkReceiveCastTest,
    ::testing::Values(
        CastCase{"Unicast", kMacA, 0},
        CastCase{"Broadcast", kBroadcastMac, IP4_LINK_FLAG_BROADCAST},
        CastCase{"Multicast", {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}, IP4_LINK_FLAG_MULTICAST},
        // A frame for another station, taken only because the child asked for everything.
        CastCase{
            "Promiscuous", {0x02, 0x00, 0x00, 0x00, 0x00, 0x5C}, IP4_LINK_FLAG_PROMISCUOUS, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(LinkReceiveTest, ReleasingThePacketGivesTheFrameBackSoMoreCanArrive) {
  // The MNP lends a bounded number of buffers; frames keep arriving only if each is returned.
  Log.Then = [this](const LinkCall &Call) {
    if (Call.Packet != nullptr) {
      NetPacketFree(Call.Packet);
    }
    if (Call.Status != EFI_ABORTED) {  // the release at teardown stops receiving
      EXPECT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(Call.Id + 1)),
                EFI_SUCCESS);
    }
  };
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(0)), EFI_SUCCESS);
  const int Frames = 300;
  for (int I = 0; I < Frames; I++) {
    InjectIp4(kMacA, Pattern(50, static_cast<UINT8>(I)));
    Deliver();
  }
  ASSERT_GE(Log.Calls.size(), static_cast<size_t>(Frames));
  for (int I = 0; I < Frames; I++) {
    EXPECT_EQ(Log.Calls[I].Status, EFI_SUCCESS) << I;
    EXPECT_EQ(Log.Calls[I].Bytes, Pattern(50, static_cast<UINT8>(I))) << I;
  }
}

TEST_F(LinkReceiveTest, AFrameThatCannotBeWrappedIsRecycledAndReported) {
  KeepAndRepost();
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(1)), EFI_SUCCESS);
  InjectIp4(kMacA, Pattern(80, 1));
  // The MNP's Poll completes the token and runs the deferred wrap before it returns.
  Model.Memory().FailAllocationsFromCaller("NetPacketFromFragments");
  Deliver();
  Model.Memory().ClearCallerFailures();
  ASSERT_GE(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0].Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Log.Calls[0].Packet, nullptr);
  // The buffer went back at once: the next frame arrives normally.
  InjectIp4(kMacA, Pattern(80, 2));
  Deliver();
  ASSERT_EQ(Log.Calls.size(), 2u);
  EXPECT_EQ(Log.Calls[1].Status, EFI_SUCCESS);
  EXPECT_EQ(Log.Calls[1].Bytes, Pattern(80, 2));
}

TEST_F(LinkReceiveTest, StopCompletesTheRequestAbortedWithoutAPacket) {
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(1)), EFI_SUCCESS);
  Ip4LinkStopReceive(Interface);
  EXPECT_EQ(Interface->PendingReceive, nullptr);
  ASSERT_EQ(Log.Calls.size(), 1u) << "delivered before the MNP's Cancel returned";
  EXPECT_EQ(Log.Calls[0].Status, EFI_ABORTED);
  EXPECT_EQ(Log.Calls[0].Packet, nullptr);
  Ip4LinkStopReceive(Interface);
  EXPECT_EQ(Log.Calls.size(), 1u);
  // Receiving can start again.
  EXPECT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(2)), EFI_SUCCESS);
}

TEST_F(LinkReceiveTest, AReceivedPacketMayOutliveItsInterface) {
  KeepAndRepost();
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(1)), EFI_SUCCESS);
  InjectIp4(kMacA, Pattern(64, 4));
  Deliver();
  ASSERT_EQ(Received.size(), 1u);
  // The last release stops the reposted request (completed aborted) and frees the interface.
  EXPECT_EQ(Ip4LinkRelease(Interface, nullptr), EFI_SUCCESS);
  Interface = nullptr;
  ASSERT_EQ(Log.Calls.size(), 2u);
  EXPECT_EQ(Log.Calls[1].Status, EFI_ABORTED);
  EXPECT_EQ(PacketData(Received[0]), Pattern(64, 4));
  NetPacketFree(Received[0]);  // gives the frame back to the MNP; the leak check confirms
  Received.clear();
}

// Completions that the DPC queue cannot take (full, and out of memory to grow) are not lost:
// the records stay listed and Ip4LinkRunMissedCompletions, as the service's tick runs it,
// completes each once, in the order they were missed.
TEST_F(LinkReceiveTest, CompletionsTheDeferredQueueCannotTakeRunOnceFromTheTick) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, 0, 0), EFI_SUCCESS);
  // The received packet is kept and the next request posted; the sent frame (Id 10) is ours.
  Log.Then = [this](const LinkCall &Call) {
    if (Call.Id == 1 && Call.Packet != nullptr) {
      Received.push_back(Call.Packet);
      EXPECT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(2)), EFI_SUCCESS);
    }
  };
  ASSERT_EQ(Ip4LinkStartReceive(Interface, nullptr, RecordLinkCall, Probe(1)), EFI_SUCCESS);
  std::vector<UINT8> Bytes = Pattern(40, 9);
  NET_PACKET *Packet = PacketOver(Bytes, {40});
  HoldDeferredQueue(Model);
  ASSERT_EQ(
      Ip4LinkTransmit(Interface, nullptr, Packet, Ip("255.255.255.255"), RecordLinkCall, Probe(10)),
      EFI_SUCCESS);
  std::vector<UINT8> Payload = Pattern(64, 4);
  InjectIp4(kMacA, Payload);
  World->Mnp->Poll(World->Mnp);
  ReleaseDeferredQueue(Model);
  EXPECT_TRUE(Log.Calls.empty()) << "neither completion could be queued";
  EXPECT_FALSE(IsListEmpty(&Interface->SentFrames)) << "the frame stays listed";

  Ip4LinkRunMissedCompletions(Interface);
  ASSERT_EQ(Log.Calls.size(), 2u);
  EXPECT_EQ(Log.Calls[0].Id, 10);
  EXPECT_EQ(Log.Calls[0].Packet, Packet);
  EXPECT_EQ(Log.Calls[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Log.Calls[1].Id, 1);
  EXPECT_EQ(Log.Calls[1].Bytes, Payload);
  for (const LinkCall &Call : Log.Calls) {
    EXPECT_EQ(Call.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  }
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
  EXPECT_NE(Interface->PendingReceive, nullptr) << "the callback posted the next request";

  // Once only.
  Ip4LinkRunMissedCompletions(Interface);
  NetDispatchDeferred();
  EXPECT_EQ(Log.Calls.size(), 2u);
  NetPacketFree(Packet);
}

// An MNP child in front of the real one whose Receive, while Empty is set, completes the token
// at once with success and no receive data; GetModeData and Cancel reach the real child.
struct EmptyReceiveMnp {
  EFI_MANAGED_NETWORK_PROTOCOL Protocol{};  // first: This leads back to the record
  EFI_MANAGED_NETWORK_PROTOCOL *Inner = nullptr;
  bool Empty = true;
  int Receives = 0;

  explicit EmptyReceiveMnp(EFI_MANAGED_NETWORK_PROTOCOL *Real) : Inner(Real) {
    Protocol.GetModeData = GetModeData;
    Protocol.Receive = Receive;
    Protocol.Cancel = Cancel;
  }
  static EmptyReceiveMnp *Of(EFI_MANAGED_NETWORK_PROTOCOL *This) {
    return reinterpret_cast<EmptyReceiveMnp *>(This);
  }
  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                       EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                       EFI_SIMPLE_NETWORK_MODE *Mode) {
    return Of(This)->Inner->GetModeData(Of(This)->Inner, Config, Mode);
  }
  static EFI_STATUS EFIAPI Receive(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                   EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
    EmptyReceiveMnp *Self = Of(This);
    Self->Receives++;
    if (!Self->Empty) {
      return Self->Inner->Receive(Self->Inner, Token);
    }
    Token->Status = EFI_SUCCESS;
    Token->Packet.RxData = nullptr;
    gBS->SignalEvent(Token->Event);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Cancel(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
    return Of(This)->Inner->Cancel(Of(This)->Inner, Token);
  }
};

class LinkEmptyReceiveTest : public LinkReceiveTest {
 protected:
  void SetUp() override {
    LinkReceiveTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    Wrapper = std::make_unique<EmptyReceiveMnp>(World->Mnp);
    Over = Ip4LinkCreate(&Wrapper->Protocol, World->NicA->Handle(), World->Agent);
    ASSERT_NE(Over, nullptr);
  }
  void TearDown() override {
    if (Over != nullptr) {
      EXPECT_EQ(Ip4LinkRelease(Over, nullptr), EFI_SUCCESS);
    }
    LinkReceiveTest::TearDown();
  }
  std::unique_ptr<EmptyReceiveMnp> Wrapper;
  IP4_LINK_INTERFACE *Over = nullptr;
};

// Success without a frame reaches no callback: it is a dropped frame, counted, and the request
// goes back to the MNP, through which the next frame arrives as usual.
TEST_F(LinkEmptyReceiveTest, ASuccessWithoutAFrameIsCountedAndTheRequestPostedAgain) {
  ASSERT_EQ(Ip4LinkStartReceive(Over, nullptr, RecordLinkCall, Probe(1)), EFI_SUCCESS);
  Wrapper->Empty = false;
  NetDispatchDeferred();
  EXPECT_TRUE(Log.Calls.empty());
  EXPECT_EQ(Over->Drops.Count[Ip4LinkDropNoReceiveData], 1u);
  EXPECT_EQ(Wrapper->Receives, 2) << "posted again";
  ASSERT_NE(Over->PendingReceive, nullptr);

  std::vector<UINT8> Payload = Pattern(80, 6);
  InjectIp4(kMacA, Payload);
  Deliver();
  ASSERT_EQ(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Log.Calls[0].Bytes, Payload);
  Received.push_back(Log.Calls[0].Packet);
}

// The same completion for a request stopped meanwhile ends it as the stop does: the callback
// hears EFI_ABORTED without a packet, and nothing is posted again.
TEST_F(LinkEmptyReceiveTest, ASuccessWithoutAFrameAfterAStopEndsTheRequestAborted) {
  ASSERT_EQ(Ip4LinkStartReceive(Over, nullptr, RecordLinkCall, Probe(1)), EFI_SUCCESS);
  Ip4LinkStopReceive(Over);
  NetDispatchDeferred();
  ASSERT_EQ(Log.Calls.size(), 1u);
  EXPECT_EQ(Log.Calls[0].Status, EFI_ABORTED);
  EXPECT_EQ(Log.Calls[0].Packet, nullptr);
  EXPECT_EQ(Over->Drops.Count[Ip4LinkDropNoReceiveData], 1u);
  EXPECT_EQ(Wrapper->Receives, 1);
  EXPECT_EQ(Over->PendingReceive, nullptr);
}

TEST_F(LinkTest, ReleaseDropsOneReferenceAtATime) {
  ASSERT_EQ(Ip4LinkConfigure(Interface, 0, 0), EFI_SUCCESS);
  Interface->RefCnt++;  // as a second holder (an instance) takes it
  IP4_PROTOCOL_INSTANCE *Holder = reinterpret_cast<IP4_PROTOCOL_INSTANCE *>(0x3000);
  EXPECT_EQ(Ip4LinkRelease(Interface, Holder), EFI_SUCCESS);
  EXPECT_EQ(Interface->RefCnt, 1);
  // Still usable.
  std::vector<UINT8> Bytes = Pattern(30, 1);
  NET_PACKET *Packet = PacketOver(Bytes, {30});
  EXPECT_EQ(
      Ip4LinkTransmit(Interface, nullptr, Packet, Ip("255.255.255.255"), RecordLinkCall, Probe(1)),
      EFI_SUCCESS);
  NetDispatchDeferred();
  EXPECT_EQ(Log.Calls.size(), 1u);
  NetPacketFree(Packet);
}

}  // namespace
}  // namespace ip4_link_test
