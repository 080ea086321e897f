// Set-up of the receive, delivery and transmit tests: an IPv4 service record built over the
// link world (primary interface 10.0.0.1/24 on card A receiving with Ip4ReceiveFrame, the
// service route table, the reassembly table), instances configured by the test the way
// Configure leaves them, receivers that post tokens and record what they get, and a builder of
// IPv4 datagrams, ICMP messages and frames as a peer on the hub would send them, a reader of
// the datagrams a card sent, and ARP children answering for peer addresses.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/lib/lock.h"
#include "common/wire/ethernet.h"
#include "common/wire/ipv4.h"
#include "ip4_fixture.h"
#include "link_fixture.h"
#include "netrune/ip4/byte_order.h"
#include "netrune/ip4/delivery.h"
#include "netrune/ip4/igmp.h"
#include "netrune/ip4/ipsec_hook.h"
#include "netrune/ip4/reassembly.h"
#include "netrune/ip4/receive.h"
#include "netrune/ip4/route_table.h"
#include "netrune/netlib/checksum.h"

namespace ip4_service_test {

using ip4_link_test::kMacA;
using ip4_link_test::LinkWorld;
using ip4_link_test::Pattern;

inline const MacBytes kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

// An IPv4 datagram as a peer builds it; every field can be spoiled for the checks.
struct Datagram {
  UINT32 Source = 0x0A000002;       // 10.0.0.2
  UINT32 Destination = 0x0A000001;  // 10.0.0.1
  UINT8 Protocol = 253;
  UINT8 Version = 4;
  UINT8 Ttl = 64;
  UINT16 Identification = 0x1234;
  UINT16 Fragmentation = 0;  // flags and offset in 8-byte units, host order
  std::vector<UINT8> Options;
  std::vector<UINT8> Payload;
  int HeaderWords = -1;  // -1: from the options
  int TotalLength = -1;  // -1: the true length
  int Checksum = -1;     // -1: computed; otherwise written as it is (0 for none)

  std::vector<UINT8> Bytes() const {
    size_t OptionsPadded = (Options.size() + 3) & ~size_t(3);
    size_t HeaderLength = IPV4_MIN_HEADER_SIZE + OptionsPadded;
    std::vector<UINT8> Out(HeaderLength, 0);
    UINT8 Words =
        HeaderWords >= 0 ? static_cast<UINT8>(HeaderWords) : static_cast<UINT8>(HeaderLength / 4);
    Out[IPV4_VERSION_IHL_OFFSET] = static_cast<UINT8>((Version << 4) | (Words & 0x0F));
    size_t Total =
        TotalLength >= 0 ? static_cast<size_t>(TotalLength) : HeaderLength + Payload.size();
    WireWrite16(&Out[IPV4_TOTAL_LENGTH_OFFSET], static_cast<UINT16>(Total));
    WireWrite16(&Out[IPV4_IDENTIFICATION_OFFSET], Identification);
    WireWrite16(&Out[IPV4_FRAGMENT_OFFSET], Fragmentation);
    Out[IPV4_TTL_OFFSET] = Ttl;
    Out[IPV4_PROTOCOL_OFFSET] = Protocol;
    WireWrite32(&Out[IPV4_SOURCE_OFFSET], Source);
    WireWrite32(&Out[IPV4_DESTINATION_OFFSET], Destination);
    std::copy(Options.begin(), Options.end(), Out.begin() + IPV4_MIN_HEADER_SIZE);
    UINT16 Sum = Checksum >= 0 ? static_cast<UINT16>(Checksum)
                               : static_cast<UINT16>(~NetChecksumBuffer(Out.data(), HeaderLength));
    if (Checksum >= 0) {
      WireWrite16(&Out[IPV4_CHECKSUM_OFFSET], Sum);
    } else {
      std::memcpy(&Out[IPV4_CHECKSUM_OFFSET], &Sum, 2);  // the sum is in the processor's order
    }
    Out.insert(Out.end(), Payload.begin(), Payload.end());
    return Out;
  }
};

// The Ethernet frame carrying Bytes from the peer to Destination.
inline Frame EthernetFrame(const std::vector<UINT8> &Bytes, const MacBytes &Destination = kMacA) {
  Frame Out(Destination.begin(), Destination.end());
  Out.insert(Out.end(), kPeerMac.begin(), kPeerMac.end());
  Out.push_back(ETHERNET_TYPE_IPV4 >> 8);
  Out.push_back(ETHERNET_TYPE_IPV4 & 0xFF);
  Out.insert(Out.end(), Bytes.begin(), Bytes.end());
  return Out;
}

// The datagram split into fragments of Size payload bytes (a multiple of 8), in order.
inline std::vector<Datagram> Fragments(const Datagram &Whole, size_t Size) {
  std::vector<Datagram> Out;
  for (size_t Offset = 0; Offset < Whole.Payload.size(); Offset += Size) {
    Datagram Piece = Whole;
    size_t Length = std::min(Size, Whole.Payload.size() - Offset);
    Piece.Payload.assign(Whole.Payload.begin() + Offset, Whole.Payload.begin() + Offset + Length);
    bool Last = Offset + Length >= Whole.Payload.size();
    Piece.Fragmentation = static_cast<UINT16>((Last ? 0 : IPV4_FLAG_MORE_FRAGMENTS) | (Offset / 8));
    Out.push_back(Piece);
  }
  return Out;
}

// The piece [Start, End) of Whole as a fragment (MF unless it ends the datagram).
inline Datagram Piece(const Datagram &Whole, size_t Start, size_t End) {
  Datagram Out = Whole;
  Out.Payload.assign(Whole.Payload.begin() + Start, Whole.Payload.begin() + End);
  bool Last = End >= Whole.Payload.size();
  Out.Fragmentation = static_cast<UINT16>((Last ? 0 : IPV4_FLAG_MORE_FRAGMENTS) | (Start / 8));
  return Out;
}

// An ICMP message as a peer builds it: type, code, the type-dependent word and the body, with
// the checksum computed (-1) or written as given (0 for none).
inline std::vector<UINT8> IcmpMessage(UINT8 Type, UINT8 Code, UINT32 Word,
                                      const std::vector<UINT8> &Body, int Checksum = -1) {
  std::vector<UINT8> Message(8, 0);
  Message[0] = Type;
  Message[1] = Code;
  WireWrite32(&Message[4], Word);
  Message.insert(Message.end(), Body.begin(), Body.end());
  if (Checksum >= 0) {
    WireWrite16(&Message[2], static_cast<UINT16>(Checksum));
  } else {
    UINT16 Sum = static_cast<UINT16>(
        ~NetChecksumBuffer(Message.data(), static_cast<UINT32>(Message.size())));
    std::memcpy(&Message[2], &Sum, 2);  // the sum is in the processor's order
  }
  return Message;
}

// One IPv4 frame a card put on the hub, as the peer reads it.
struct SentDatagram {
  MacBytes Destination;
  std::vector<UINT8> Header;  // options included
  std::vector<UINT8> Payload;
  UINT64 TimeNs = 0;
  UINT8 Protocol() const { return Header[IPV4_PROTOCOL_OFFSET]; }
  UINT8 Ttl() const { return Header[IPV4_TTL_OFFSET]; }
  UINT32 Source() const { return WireRead32(&Header[IPV4_SOURCE_OFFSET]); }
  UINT32 Destination4() const { return WireRead32(&Header[IPV4_DESTINATION_OFFSET]); }
  UINT16 Fragment() const { return WireRead16(&Header[IPV4_FRAGMENT_OFFSET]); }
  std::vector<UINT8> Options() const {
    return std::vector<UINT8>(Header.begin() + IPV4_MIN_HEADER_SIZE, Header.end());
  }
};

// The IPv4 frames the card with MAC From sent since frame First entered the hub.
inline std::vector<SentDatagram> SentDatagrams(const NetHub &Hub, const MacBytes &From,
                                               size_t First = 0) {
  std::vector<SentDatagram> Out;
  const std::vector<HubFrame> &Carried = Hub.Carried();
  for (size_t I = First; I < Carried.size(); I++) {
    const Frame &F = Carried[I].Bytes;
    if (FrameEtherType(F) != ETHERNET_TYPE_IPV4 || ip4_link_test::SourceOf(F) != From) {
      continue;
    }
    const UINT8 *Ip = F.data() + ETHERNET_HEADER_SIZE;
    size_t HeaderLength = Ipv4HeaderLength(Ip);
    size_t Total = WireRead16(Ip + IPV4_TOTAL_LENGTH_OFFSET);
    EXPECT_EQ(static_cast<UINT16>(~NetChecksumBuffer(Ip, static_cast<UINT32>(HeaderLength))), 0)
        << "header checksum";
    SentDatagram D;
    D.Destination = ip4_link_test::DestinationOf(F);
    D.Header.assign(Ip, Ip + HeaderLength);
    D.Payload.assign(Ip + HeaderLength, Ip + Total);
    D.TimeNs = Carried[I].TimeNs;
    Out.push_back(D);
  }
  return Out;
}

// An ARP child on a card of the world that answers for Address, as a peer host would.
class ArpPeer {
 public:
  ArpPeer(LinkWorld &World, SimulatedNic &Nic, UINT32 Address) : World_(World), Nic_(Nic) {
    Address_ = Ip4NetworkAddress(Address);
    if (NetServiceChildCreate(Nic.Handle(), World.Agent, &kEfiArpServiceBindingProtocolGuid,
                              &Child_) != EFI_SUCCESS) {
      return;
    }
    EFI_ARP_PROTOCOL *Arp = nullptr;
    if (gBS->HandleProtocol(Child_, &kEfiArpProtocolGuid, (VOID **)&Arp) != EFI_SUCCESS) {
      return;
    }
    EFI_ARP_CONFIG_DATA Config{};
    Config.SwAddressType = IP4_ETHER_PROTO;
    Config.SwAddressLength = 4;
    Config.StationAddress = &Address_;
    Ok_ = Arp->Configure(Arp, &Config) == EFI_SUCCESS;
  }
  ~ArpPeer() {
    if (Child_ != nullptr) {
      NetServiceChildDestroy(Nic_.Handle(), World_.Agent, &kEfiArpServiceBindingProtocolGuid,
                             Child_);
    }
  }
  ArpPeer(const ArpPeer &) = delete;
  ArpPeer &operator=(const ArpPeer &) = delete;
  bool Ok() const { return Ok_; }

 private:
  LinkWorld &World_;
  SimulatedNic &Nic_;
  EFI_IPv4_ADDRESS Address_{};
  EFI_HANDLE Child_ = nullptr;
  bool Ok_ = false;
};

// What one receive token got.
struct Delivered {
  EFI_STATUS Status = EFI_NOT_READY;
  std::vector<UINT8> Header;  // HeaderLength bytes at Header (network order), options included
  std::vector<UINT8> Options;
  std::vector<UINT8> Data;  // the fragments joined
  UINT32 FragmentCount = 0;
  EFI_IP4_RECEIVE_DATA *RxData = nullptr;
};

// An application's receiving side: posts tokens on the instance, records each completion, and
// recycles what it got when told to (or at the end).
class Receiver {
 public:
  explicit Receiver(IP4_PROTOCOL_INSTANCE *Instance) : Instance_(Instance) {}
  ~Receiver() { Close(); }
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

  // Posts Count tokens the way Receive does (map insertion, then draining).
  void Post(int Count = 1) {
    for (int I = 0; I < Count; I++) {
      auto Slot = std::make_unique<TokenSlot>();
      Slot->Owner = this;
      EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSignal, Slot.get(),
                                 &Slot->Token.Event),
                EFI_SUCCESS);
      Slot->Token.Status = EFI_NOT_READY;
      EXPECT_EQ(NetItemMapAdd(&Instance_->ReceiveTokens, &Slot->Token, nullptr), EFI_SUCCESS);
      Slots_.push_back(std::move(Slot));
    }
    TplGuard Guard(TPL_CALLBACK);
    Ip4InstanceDrainReceived(Instance_);
  }
  void Recycle(size_t Index) {
    ASSERT_LT(Index, Got.size());
    if (Got[Index].RxData != nullptr) {
      gBS->SignalEvent(Got[Index].RxData->RecycleSignal);
      Got[Index].RxData = nullptr;
    }
  }
  void RecycleAll() {
    for (size_t I = 0; I < Got.size(); I++) {
      Recycle(I);
    }
  }
  // Takes the tokens still pending out of the map and closes every event.
  void Close() {
    RecycleAll();
    for (auto &Slot : Slots_) {
      NET_ITEM_MAP_ENTRY *Item = NetItemMapFind(&Instance_->ReceiveTokens, &Slot->Token);
      if (Item != nullptr) {
        NetItemMapRemove(&Instance_->ReceiveTokens, Item, nullptr);
      }
      if (Slot->Token.Event != nullptr) {
        gBS->CloseEvent(Slot->Token.Event);
        Slot->Token.Event = nullptr;
      }
    }
  }

  std::vector<Delivered> Got;

 private:
  struct TokenSlot {
    Receiver *Owner = nullptr;
    EFI_IP4_COMPLETION_TOKEN Token{};
  };
  static VOID EFIAPI OnSignal(EFI_EVENT, VOID *Context) {
    TokenSlot *Slot = static_cast<TokenSlot *>(Context);
    Delivered D;
    D.Status = Slot->Token.Status;
    EFI_IP4_RECEIVE_DATA *RxData = Slot->Token.Packet.RxData;
    D.RxData = RxData;
    if (RxData != nullptr) {
      if (RxData->Header != nullptr) {
        const UINT8 *H = reinterpret_cast<const UINT8 *>(RxData->Header);
        D.Header.assign(H, H + RxData->HeaderLength);
      }
      if (RxData->Options != nullptr) {
        const UINT8 *O = static_cast<const UINT8 *>(RxData->Options);
        D.Options.assign(O, O + RxData->OptionsLength);
      }
      D.FragmentCount = RxData->FragmentCount;
      for (UINT32 I = 0; I < RxData->FragmentCount; I++) {
        const UINT8 *B = static_cast<const UINT8 *>(RxData->FragmentTable[I].FragmentBuffer);
        D.Data.insert(D.Data.end(), B, B + RxData->FragmentTable[I].FragmentLength);
      }
      EXPECT_EQ(D.Data.size(), RxData->DataLength);
    }
    Slot->Owner->Got.push_back(D);
  }

  IP4_PROTOCOL_INSTANCE *Instance_;
  std::vector<std::unique_ptr<TokenSlot>> Slots_;
};

// The configuration of an instance receiving protocol 253 on the service's own address.
inline EFI_IP4_CONFIG_DATA DefaultConfig(UINT8 Protocol = 253) {
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = Protocol;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  return Config;
}

// What Start sets in a service record before it has an interface: a configured service on a
// 1500-byte link over the MNP child Mnp, configured with Config.
inline void InitServiceRecord(IP4_SERVICE_BLOCK *IpSb, EFI_MANAGED_NETWORK_PROTOCOL *Mnp,
                              const EFI_MANAGED_NETWORK_CONFIG_DATA &Config) {
  std::memset(IpSb, 0, sizeof(IP4_SERVICE_BLOCK));
  IpSb->Signature = IP4_SERVICE_SIGNATURE;
  IpSb->ServiceState = IP4_SB_CONFIGURED;
  InitializeListHead(&IpSb->ChildList);
  InitializeListHead(&IpSb->InterfaceList);
  Ip4ReassemblyTableInit(&IpSb->Reassembly);
  Ip4IgmpStateInit(&IpSb->IgmpState);
  IpSb->ManagedNetwork = Mnp;
  IpSb->MnpConfig = Config;
  IpSb->MaxPayloadSize = 1480;
  IpSb->DefaultMaxPayloadSize = 1480;
  IpSb->MediaConnected = TRUE;
}

// A service record over a LinkWorld, as the driver's Start and Configure would leave it.
class ServiceWorld {
 public:
  ServiceWorld(FirmwareModel &Model, const std::string &PcapPath = "") {
    IpSecPresent = FALSE;
    gIp4IpSec = nullptr;
    World = std::make_unique<LinkWorld>(Model, PcapPath);
    if (!World->Ok()) {
      return;
    }
    IpSb = std::make_unique<IP4_SERVICE_BLOCK>();
    InitServiceRecord(IpSb.get(), World->Mnp, World->MnpConfig);
    IpSb->DriverBindingHandle = World->Agent;
    IpSb->ControllerHandle = World->NicA->Handle();
    IpSb->MnpChild = World->MnpChild;

    Primary = Ip4LinkCreate(World->Mnp, World->NicA->Handle(), World->Agent);
    if (Primary == nullptr || Ip4LinkConfigure(Primary, Ip("10.0.0.1"), Mask(24)) != EFI_SUCCESS) {
      return;
    }
    InsertHeadList(&IpSb->InterfaceList, &Primary->ServiceLink);
    IpSb->PrimaryInterface = Primary;
    IpSb->PrimaryRouteTable = Ip4RtTableCreate();
    if (IpSb->PrimaryRouteTable == nullptr ||
        Ip4RtAdd(IpSb->PrimaryRouteTable, Ip("10.0.0.0"), Mask(24), 0) != EFI_SUCCESS) {
      return;
    }
    Ok_ = Ip4LinkStartReceive(Primary, nullptr, Ip4ReceiveFrame, IpSb.get()) == EFI_SUCCESS;
  }

  ~ServiceWorld() {
    if (IpSb != nullptr) {
      IpSb->ServiceState = IP4_SB_DESTROYING;
      while (!Instances.empty()) {
        RemoveInstance(Instances.back().get());
      }
      if (Primary != nullptr) {
        Ip4LinkRelease(Primary, nullptr);
      }
      Ip4ReassemblyTableClean(&IpSb->Reassembly);
      Ip4IgmpCleanUp(IpSb.get());
      if (IpSb->PrimaryRouteTable != nullptr) {
        Ip4RtTableRelease(IpSb->PrimaryRouteTable);
      }
    }
    World.reset();
  }
  ServiceWorld(const ServiceWorld &) = delete;
  ServiceWorld &operator=(const ServiceWorld &) = delete;

  bool Ok() const { return Ok_; }

  // An instance bound to the primary interface and CONFIGURED with Config, or nullptr.
  IP4_PROTOCOL_INSTANCE *AddInstance(const EFI_IP4_CONFIG_DATA &Config) {
    auto Instance = std::make_unique<IP4_PROTOCOL_INSTANCE>();
    std::memset(Instance.get(), 0, sizeof(IP4_PROTOCOL_INSTANCE));
    IP4_PROTOCOL_INSTANCE *I = Instance.get();
    I->Signature = IP4_PROTOCOL_SIGNATURE;
    I->OwnerService = IpSb.get();
    InitializeListHead(&I->ChildLink);
    InitializeListHead(&I->ReceivedQueue);
    InitializeListHead(&I->DeliveredQueue);
    InitializeListHead(&I->InterfaceLink);
    NetItemMapInit(&I->ReceiveTokens);
    NetItemMapInit(&I->TransmitTokens);
    EfiInitializeLock(&I->DeliveryLock, TPL_NOTIFY);
    I->PrivateRoutes = Ip4RtTableCreate();
    if (I->PrivateRoutes == nullptr) {
      return nullptr;
    }
    I->PrivateRoutes->Next = IpSb->PrimaryRouteTable;
    IpSb->PrimaryRouteTable->RefCnt++;
    Primary->RefCnt++;
    I->BoundInterface = Primary;
    InsertTailList(&Primary->IpInstances, &I->InterfaceLink);
    InsertTailList(&IpSb->ChildList, &I->ChildLink);
    IpSb->ChildCount++;
    I->ActiveConfig = Config;
    I->InstanceState = IP4_INSTANCE_CONFIGURED;
    Instances.push_back(std::move(Instance));
    return I;
  }

  // Undoes AddInstance as a reset would; what is still queued or delivered is freed.
  void RemoveInstance(IP4_PROTOCOL_INSTANCE *I) {
    while (!IsListEmpty(&I->ReceivedQueue)) {
      LIST_ENTRY *Link = GetFirstNode(&I->ReceivedQueue);
      RemoveEntryList(Link);
      NetPacketFree(CR(Link, NET_PACKET, List, NET_PACKET_SIGNATURE));
    }
    while (!IsListEmpty(&I->DeliveredQueue)) {
      IP4_RECEIVE_WRAP *Wrap = BASE_CR(GetFirstNode(&I->DeliveredQueue), IP4_RECEIVE_WRAP, Link);
      gBS->SignalEvent(Wrap->RxData.RecycleSignal);
    }
    RemoveEntryList(&I->InterfaceLink);
    RemoveEntryList(&I->ChildLink);
    IpSb->ChildCount--;
    NetItemMapClean(&I->ReceiveTokens);
    NetItemMapClean(&I->TransmitTokens);
    Ip4LinkRelease(I->BoundInterface, I);
    Ip4RtTableRelease(I->PrivateRoutes->Next);
    Ip4RtTableRelease(I->PrivateRoutes);
    for (size_t K = 0; K < Instances.size(); K++) {
      if (Instances[K].get() == I) {
        Instances.erase(Instances.begin() + static_cast<long>(K));
        break;
      }
    }
  }

  // The frame from the peer, received and handled (the MNP polled, deferred work run).
  void Receive(const Frame &Bytes) {
    World->Hub->Inject(Bytes);
    World->Mnp->Poll(World->Mnp);
    NetDispatchDeferred();
  }
  void Receive(const Datagram &D, const MacBytes &Destination = kMacA) {
    Receive(EthernetFrame(D.Bytes(), Destination));
  }
  UINT64 Drops(IP4_DROP_REASON Reason) const { return IpSb->Drops.Count[Reason]; }
  UINT64 AllDrops() const {
    UINT64 Sum = 0;
    for (UINT64 C : IpSb->Drops.Count) {
      Sum += C;
    }
    return Sum;
  }
  void Tick(int Seconds = 1) {
    TplGuard Guard(TPL_CALLBACK);
    for (int I = 0; I < Seconds; I++) {
      Ip4PacketAgeTick(IpSb.get());
    }
  }

  std::unique_ptr<LinkWorld> World;
  std::unique_ptr<IP4_SERVICE_BLOCK> IpSb;
  IP4_LINK_INTERFACE *Primary = nullptr;
  std::vector<std::unique_ptr<IP4_PROTOCOL_INSTANCE>> Instances;

 private:
  bool Ok_ = false;
};

// A test with its own model and a ready service; fails on a leak at teardown.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string Name = std::string(Info->test_suite_name()) + "_" + Info->name();
    for (char &C : Name) {
      if (C == '/') {
        C = '_';
      }
    }
    PcapPath =
        ::testing::TempDir() + "ip4_service_" + Name + "." + std::to_string(::getpid()) + ".pcap";
    Service = std::make_unique<ServiceWorld>(Model, PcapPath);
    ASSERT_TRUE(Service->Ok());
  }
  void TearDown() override {
    Model.Memory().ClearFaultInjection();
    Receivers.clear();
    Service.reset();
    EXPECT_EQ(Model.LeakReport(), "");
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
    Model.AcknowledgeLeaks();
    std::remove(PcapPath.c_str());
  }
  // A receiver on a new instance with Config; tokens posted.
  Receiver &AddReceiver(const EFI_IP4_CONFIG_DATA &Config, int Tokens = 4) {
    IP4_PROTOCOL_INSTANCE *I = Service->AddInstance(Config);
    EXPECT_NE(I, nullptr);
    Receivers.push_back(std::make_unique<Receiver>(I));
    Receivers.back()->Post(Tokens);
    return *Receivers.back();
  }
  IP4_SERVICE_BLOCK *IpSb() { return Service->IpSb.get(); }

  FirmwareModel Model;
  std::string PcapPath;
  std::unique_ptr<ServiceWorld> Service;
  std::vector<std::unique_ptr<Receiver>> Receivers;  // go before the service
};

}  // namespace ip4_service_test
