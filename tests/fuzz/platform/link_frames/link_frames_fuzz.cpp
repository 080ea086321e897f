// Fuzzes the link layer with whole frames of any length and content: a peer puts them on the
// hub (padded, as a wire does) or straight into our card's queue (unpadded, from 14 bytes up),
// where the MNP hands them to an IPv4 child, a promiscuous child that holds every other frame
// until the next input, and the ARP driver's own child; or a second card with two-byte
// addresses hands them to its MNP as they are, of any length. Every delivery must describe the
// frame exactly and reach exactly the children whose filters take it, every frame the MNP lets
// go is counted; we only ever answer with well-formed ARP replies, a resolution still works now
// and then, and the pool stays bounded.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <deque>

#include "common/wire/arp.h"
#include "common/wire/ethernet.h"
#include "platform/core/memory.h"
#include "tests/fuzz/platform/fuzz_station.h"
#include "tests/support/snp_wrapper.h"
#include "tests/support/static_module.h"
#include "uefi/protocol/managed_network.h"

namespace {

using fuzz_station::Check;

const MacBytes kOurMac = {0x02, 0, 0, 0, 0, 0x0A};
const MacBytes kPeerMac = {0x02, 0, 0, 0, 0, 0x77};
const MacBytes kGroupMac = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x09};
const MacBytes kOtherGroupMac = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x0A};
const MacBytes kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const MacBytes kShortCardMac = {0x02, 0, 0, 0, 0, 0x0C};
constexpr size_t kTokens = 4;
// The second card's addresses and media header.
constexpr UINT32 kShortAddress = 2;
constexpr UINT32 kShortHeader = 6;

bool IsBroadcast(const UINT8 *Mac) {
  return std::memcmp(Mac, kBroadcastMac.data(), 6) == 0;
}

// One MNP child with a few receive tokens; every completion is checked against the frame.
struct Receiver {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  bool HoldEveryOther = false;
  UINT32 AddressSize = ETHERNET_ADDRESS_SIZE;  // of the card it receives from
  size_t Total = 0;                            // frames delivered since the start
  struct Slot {
    Receiver *Owner;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
    bool Posted;
  } Slots[kTokens];
  std::vector<Frame> Got;                                // payloads, in delivery order
  std::vector<EFI_MANAGED_NETWORK_RECEIVE_DATA *> Held;  // recycled at the next input

  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) {
    Slot *S = static_cast<Slot *>(Context);
    S->Posted = false;
    S->Owner->Completed(S->Token);
  }

  void Completed(EFI_MANAGED_NETWORK_COMPLETION_TOKEN &Token) {
    if (Token.Status == EFI_ABORTED) {
      return;
    }
    Check(Token.Status == EFI_SUCCESS, "receive completes with success");
    EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = Token.Packet.RxData;
    Check(Rx != nullptr, "receive data with a successful token");
    Check(
        Rx->HeaderLength == EthernetHeaderSizeFor(AddressSize) && Rx->AddressLength == AddressSize,
        "media header described");
    Check(Rx->PacketLength == Rx->HeaderLength + Rx->DataLength, "lengths add up");
    const UINT8 *Header = static_cast<const UINT8 *>(Rx->MediaHeader);
    Check(Rx->DestinationAddress == Header && Rx->SourceAddress == Header + AddressSize &&
              Rx->PacketData == Header + Rx->HeaderLength,
          "addresses and data point into the frame");
    UINT16 Type = 0;
    Check(EthernetReadTypeField(Header, Rx->PacketLength, &Type, AddressSize) &&
              Rx->ProtocolType == Type,
          "EtherType reported as on the wire");
    Check(Config.ProtocolTypeFilter == 0 || Type == Config.ProtocolTypeFilter,
          "EtherType filter honoured");
    // Reading every byte: a length beyond the buffer shows up under the sanitizers.
    Frame Copy(Header, Header + Rx->PacketLength);
    if (AddressSize != ETHERNET_ADDRESS_SIZE) {
      Got.push_back(Copy);
      Check(gBS->SignalEvent(Rx->RecycleEvent) == EFI_SUCCESS, "recycle");
      return;
    }
    bool Broadcast = IsBroadcast(Header);
    bool Multicast = EthernetIsGroupAddress(Header) && !Broadcast;
    Check(Rx->BroadcastFlag == Broadcast, "broadcast flag");
    Check(Rx->MulticastFlag == Multicast, "multicast flag");
    if (!Config.EnablePromiscuousReceive) {
      Check(!Rx->PromiscuousFlag, "promiscuous flag only for a promiscuous child");
      Check(Broadcast || (Multicast && std::memcmp(Header, kGroupMac.data(), 6) == 0) ||
                std::memcmp(Header, kOurMac.data(), 6) == 0,
            "only frames for us, our group or everyone");
    }
    Got.push_back(Copy);
    if (HoldEveryOther && ++Total % 2 == 0) {
      Held.push_back(Rx);
    } else {
      Check(gBS->SignalEvent(Rx->RecycleEvent) == EFI_SUCCESS, "recycle");
    }
  }

  void Post() {
    for (Slot &S : Slots) {
      if (!S.Posted) {
        S.Token.Status = EFI_NOT_READY;
        S.Token.Packet.RxData = nullptr;
        S.Posted = true;
        Check(Mnp->Receive(Mnp, &S.Token) == EFI_SUCCESS, "receive posted");
      }
    }
  }

  void Recycle() {
    for (EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx : Held) {
      Check(gBS->SignalEvent(Rx->RecycleEvent) == EFI_SUCCESS, "late recycle");
    }
    Held.clear();
  }

  void Open(EFI_HANDLE Nic, const EFI_MANAGED_NETWORK_CONFIG_DATA &With) {
    auto *Sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(
        FirmwareModel::Current().Protocols().InterfaceOf(
            Nic, kEfiManagedNetworkServiceBindingProtocolGuid));
    EFI_HANDLE Child = nullptr;
    Check(Sb != nullptr && Sb->CreateChild(Sb, &Child) == EFI_SUCCESS, "MNP child");
    Check(!EFI_ERROR(gBS->HandleProtocol(Child, &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnp)),
          "MNP protocol");
    Config = With;
    Check(Mnp->Configure(Mnp, &Config) == EFI_SUCCESS, "MNP configure");
    for (Slot &S : Slots) {
      S.Owner = this;
      S.Posted = false;
      Check(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, &S, &S.Token.Event) ==
                EFI_SUCCESS,
            "token event");
    }
  }
};

// A card in front of a simulated one whose Receive hands out the scripted byte strings as they
// are, whatever their length; its mode says two-byte addresses and a six-byte media header.
struct ShortAddressCard : SnpWrapper {
  std::deque<Frame> Script;

  static EFI_STATUS EFIAPI Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                   UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *,
                                   EFI_MAC_ADDRESS *, UINT16 *) {
    ShortAddressCard *Card = Of<ShortAddressCard>(This);
    if (Card->Script.empty()) {
      return EFI_NOT_READY;
    }
    const Frame &Next = Card->Script.front();
    if (*BufferSize < Next.size()) {
      *BufferSize = Next.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!Next.empty()) {
      std::memcpy(Buffer, Next.data(), Next.size());
    }
    *BufferSize = Next.size();
    if (HeaderSize != nullptr) {
      *HeaderSize = kShortHeader;
    }
    Card->Script.pop_front();
    return EFI_SUCCESS;
  }
};

UINT64 MnpDropped(EFI_HANDLE Nic) {
  MNP_DROP_COUNTERS Counters{};
  Check(MnpGetDropCounters(Nic, &Counters) == EFI_SUCCESS, "drop counters");
  UINT64 All = 0;
  for (UINT64 Count : Counters.Count) {
    All += Count;
  }
  return All;
}

struct Platform {
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "LinkFuzz"};
  std::unique_ptr<NetHub> Hub;
  SimulatedNic *Card = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  UINT8 Station[4] = {10, 0, 0, 1};
  Receiver Ip;
  Receiver Everything;
  ShortAddressCard Short;
  Receiver ShortEverything;
  Platform() {
    Hub = std::make_unique<NetHub>(Model);
    Card = &Hub->AddNic(kOurMac);
    EFI_HANDLE Nic = Card->Handle();
    Arp = fuzz_station::StartArpStation(Model, Nic, Station);

    SimulatedNic &Inner = Hub->AddNic(kShortCardMac);
    Inner.Mode().HwAddressSize = kShortAddress;
    Inner.Mode().MediaHeaderSize = kShortHeader;
    Short.Wrap(Inner.Protocol());
    Short.Protocol.Receive = ShortAddressCard::Receive;
    Check(Short.Install() == EFI_SUCCESS, "short-address card");
    gBS->ConnectController(Short.Handle, nullptr, nullptr, FALSE);
    EFI_MANAGED_NETWORK_CONFIG_DATA AnyConfig{};
    AnyConfig.EnablePromiscuousReceive = TRUE;
    ShortEverything.AddressSize = kShortAddress;
    ShortEverything.Open(Short.Handle, AnyConfig);
    ShortEverything.Post();

    // As Netrune configures its child, with one group joined.
    EFI_MANAGED_NETWORK_CONFIG_DATA IpConfig{};
    IpConfig.ProtocolTypeFilter = 0x0800;
    IpConfig.EnableUnicastReceive = TRUE;
    IpConfig.EnableMulticastReceive = TRUE;
    IpConfig.EnableBroadcastReceive = TRUE;
    IpConfig.FlushQueuesOnReset = TRUE;
    Ip.Open(Nic, IpConfig);
    EFI_MAC_ADDRESS Group{};
    std::memcpy(Group.Addr, kGroupMac.data(), 6);
    Check(Ip.Mnp->Groups(Ip.Mnp, TRUE, &Group) == EFI_SUCCESS, "join group");
    Ip.Post();

    EFI_MANAGED_NETWORK_CONFIG_DATA AllConfig{};
    AllConfig.EnablePromiscuousReceive = TRUE;
    Everything.Open(Nic, AllConfig);
    Everything.HoldEveryOther = true;
    Everything.Post();
  }
};

// Whether the IPv4 child (type 0x0800, unicast to us, broadcast, its group) takes the frame.
bool IpWants(const Frame &F) {
  if (FrameEtherType(F) != 0x0800) {
    return false;
  }
  return IsBroadcast(F.data()) || std::memcmp(F.data(), kGroupMac.data(), 6) == 0 ||
         std::memcmp(F.data(), kOurMac.data(), 6) == 0;
}

struct Resolution {
  UINT8 Answer[32];
  int Signals = 0;
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) {
    static_cast<Resolution *>(Context)->Signals++;
  }
};

void ResolveOnce(Platform &Live) {
  UINT8 Target[4] = {10, 0, 0, 9};
  Live.Arp->Delete(Live.Arp, TRUE, Target);
  Resolution R;
  std::memset(R.Answer, 0, sizeof(R.Answer));
  EFI_EVENT Event = nullptr;
  Check(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Resolution::Notify, &R, &Event) ==
            EFI_SUCCESS,
        "resolution event");
  Check(Live.Arp->Request(Live.Arp, Target, Event, R.Answer) == EFI_NOT_READY,
        "a forgotten address is asked for");
  bool Asked = false;
  for (const HubFrame &H : Live.Hub->Carried()) {
    const Frame &W = H.Bytes;
    Asked = Asked || (H.SourcePort == 0 && FrameIsArp(W) && W.size() >= 42 && W[21] == 1 &&
                      std::memcmp(W.data() + 38, Target, 4) == 0);
  }
  Check(Asked, "the request went out");
  Frame Reply(kOurMac.begin(), kOurMac.end());
  Reply.insert(Reply.end(), kPeerMac.begin(), kPeerMac.end());
  Reply.insert(Reply.end(), {0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 2});
  Reply.insert(Reply.end(), kPeerMac.begin(), kPeerMac.end());
  Reply.insert(Reply.end(), Target, Target + 4);
  Reply.insert(Reply.end(), kOurMac.begin(), kOurMac.end());
  Reply.insert(Reply.end(), Live.Station, Live.Station + 4);
  Live.Hub->Inject(Reply);
  FirmwareModel::Current().AdvanceTimeMs(20);
  Check(R.Signals == 1, "the reply answers the request once");
  Check(std::memcmp(R.Answer, kPeerMac.data(), 6) == 0, "with the peer's MAC");
  gBS->CloseEvent(Event);
  Live.Hub->ClearCarried();
  Live.Ip.Post();
  Live.Everything.Post();
}

}  // namespace

// The short-address card's MNP takes the frame exactly when it holds a whole media header and
// fits the card; every other frame is counted as dropped, once.
void ThroughShortCard(Platform &Live, const Frame &F) {
  UINT64 DroppedBefore = MnpDropped(Live.Short.Handle);
  Live.ShortEverything.Got.clear();
  Live.Short.Script.push_back(F);
  FirmwareModel::Current().AdvanceTimeMs(20);
  Check(Live.Short.Script.empty(), "the MNP takes every frame from the card");
  bool Fits = F.size() >= kShortHeader && F.size() <= kShortHeader + kEthernetMtu;
  Check(Live.ShortEverything.Got.size() == (Fits ? 1u : 0u), "short-address frames delivered");
  if (Fits) {
    Check(Live.ShortEverything.Got[0] == F, "short-address frame unchanged");
  }
  Check(MnpDropped(Live.Short.Handle) == DroppedBefore + (Fits ? 0 : 1),
        "every frame let go is counted once");
  Live.ShortEverything.Post();
}

// Input: one selector byte, then the frame. Selector bits 0-2 replace the destination (as
// given, ours, broadcast, our group, another group, another station); bit 3 sets the
// EtherType to ARP and bit 4 to IPv4; bit 5 hands the frame to the card unpadded instead of
// through the hub; bit 6 hands it, as it is, to the card with two-byte addresses instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Platform *Live = new Platform();
  if (Size < 1) {
    return 0;
  }
  FirmwareModel &Model = Live->Model;
  UINT8 Selector = Data[0];
  Frame F(Data + 1, Data + Size);
  if (F.size() > 1600) {
    F.resize(1600);
  }
  if ((Selector & 0x40) != 0) {
    ThroughShortCard(*Live, F);
    return 0;
  }
  if (F.size() >= 14) {
    const MacBytes *Destination = nullptr;
    switch (Selector & 7) {
      case 1:
        Destination = &kOurMac;
        break;
      case 2:
        Destination = &kBroadcastMac;
        break;
      case 3:
        Destination = &kGroupMac;
        break;
      case 4:
        Destination = &kOtherGroupMac;
        break;
      case 5:
        Destination = &kPeerMac;
        break;
      default:
        break;
    }
    if (Destination != nullptr) {
      std::memcpy(F.data(), Destination->data(), 6);
    }
    if ((Selector & 0x08) != 0) {
      EthernetSetTypeField(F.data(), ETHERNET_TYPE_ARP);
    } else if ((Selector & 0x10) != 0) {
      EthernetSetTypeField(F.data(), ETHERNET_TYPE_IPV4);
    }
  }
  Live->Ip.Recycle();
  Live->Everything.Recycle();
  Live->Ip.Got.clear();
  Live->Everything.Got.clear();

  // What the card is expected to keep: the wire pads short frames, the card refuses frames
  // shorter than a header and longer than the link.
  Frame OnCard = F;
  bool Direct = (Selector & 0x20) != 0;
  if (Direct) {
    Live->Card->Deliver(F);
  } else {
    if (OnCard.size() < kEthernetMinimumFrame) {
      OnCard.resize(kEthernetMinimumFrame, 0);
    }
    Live->Hub->Inject(F);
  }
  bool Kept = OnCard.size() >= 14 && OnCard.size() <= 1514;
  Model.AdvanceTimeMs(20);

  // The promiscuous child sees every frame the card kept, exactly; the IPv4 child the ones it
  // asked for, exactly.
  Check(Live->Everything.Got.size() == (Kept ? 1u : 0u), "promiscuous child gets each frame");
  if (Kept) {
    Check(Live->Everything.Got[0] == OnCard, "promiscuous child gets the frame unchanged");
  }
  bool IpGets = Kept && IpWants(OnCard);
  Check(Live->Ip.Got.size() == (IpGets ? 1u : 0u), "IPv4 child gets exactly its frames");
  if (IpGets) {
    Check(Live->Ip.Got[0] == OnCard, "IPv4 child gets the frame unchanged");
  }
  Live->Ip.Post();
  Live->Everything.Post();

  // What we sent: ARP replies only, each one a well-formed answer from our address.
  const std::vector<HubFrame> &Wire = Live->Hub->Carried();
  for (const HubFrame &H : Wire) {
    const Frame &W = H.Bytes;
    if (H.SourcePort != 0) {
      continue;
    }
    Check(FrameIsArp(W) && W.size() >= 42, "we send ARP only");
    UINT16 Operation = static_cast<UINT16>((W[20] << 8) | W[21]);
    Check(Operation == 2, "we only answer");
    fuzz_station::CheckOurReply(W, kOurMac, Live->Station);
  }
  Live->Hub->ClearCarried();

  // Whatever came before, a resolution still works: a request goes out and a peer's reply
  // answers it once, with the peer's MAC.
  static unsigned Count = 0;
  if (++Count % 16 == 0) {
    ResolveOnce(*Live);
  }
  // Bounded: forget what was learnt now and then.
  if (Count % 64 == 0) {
    Live->Arp->Flush(Live->Arp);
    Check(Model.Memory().OutstandingPoolAllocations() < 4096, "pool bounded");
  }
  return 0;
}
