// Fuzzes the IPv4 receive path: each input is a sequence of frames (any IPv4 bytes, to our MAC
// or to broadcast), time steps of the receive side and of IGMP, driven through the hub and the
// MNP into a service with two configured instances, one of them raw, two joined groups and a
// static ARP entry for the peer at 10.0.0.2 (so that echo replies and IGMP reports go out). Every
// delivery must describe its datagram consistently; reassembly stays inside its bounds and the pool
// inside them plus a fixed margin; after each input, with deliveries recycled and reassembly
// cleaned, nothing is left over but the route-cache entries the replies' lookups made.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "netrune/ip4/igmp.h"
#include "tests/unit/netrune/ip4/service_fixture.h"

namespace {

using namespace ip4_service_test;

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "ip4_receive fuzz: %s\n", What);
    std::abort();
  }
}

// Pool the harness allows beyond the reassembly bound: frames in flight, queued deliveries of
// one step, the records of a full reassembly table.
constexpr UINT64 kPoolMargin = 512 * 1024;
constexpr size_t kTokens = 4;

// Fixed token slots on one instance, posted again as they complete; deliveries are checked and
// recycled at once.
struct FuzzReceiver {
  IP4_PROTOCOL_INSTANCE *Instance = nullptr;
  bool Raw = false;
  struct Slot {
    FuzzReceiver *Owner;
    EFI_IP4_COMPLETION_TOKEN Token;
    bool Posted;
  } Slots[kTokens];
  std::vector<EFI_IP4_RECEIVE_DATA *> Pending;

  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) {
    Slot *S = static_cast<Slot *>(Context);
    S->Posted = false;
    EFI_IP4_RECEIVE_DATA *Rx = S->Token.Packet.RxData;
    Check(Rx != nullptr, "a completed token carries receive data");
    UINT32 Sum = 0;
    for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
      Check(Rx->FragmentTable[I].FragmentBuffer != nullptr, "fragment with bytes");
      Sum += Rx->FragmentTable[I].FragmentLength;
    }
    Check(Sum == Rx->DataLength, "fragments add up to DataLength");
    if (S->Owner->Raw) {
      Check(Rx->Header == nullptr && Rx->HeaderLength == 0, "raw data carries its own header");
      Check(Rx->DataLength >= IPV4_MIN_HEADER_SIZE, "raw data starts with a header");
      const UINT8 *First = static_cast<const UINT8 *>(Rx->FragmentTable[0].FragmentBuffer);
      Check(Rx->FragmentTable[0].FragmentLength >= IPV4_MIN_HEADER_SIZE &&
                WireRead16(First + IPV4_TOTAL_LENGTH_OFFSET) == Rx->DataLength,
            "raw header gives the datagram's length");
    } else {
      Check(Rx->Header != nullptr && Rx->HeaderLength >= IPV4_MIN_HEADER_SIZE &&
                Rx->HeaderLength <= IPV4_MAX_HEADER_SIZE,
            "header reported");
      Check(Rx->OptionsLength + IPV4_MIN_HEADER_SIZE == Rx->HeaderLength, "options length");
    }
    S->Owner->Pending.push_back(Rx);
  }

  void Start(IP4_PROTOCOL_INSTANCE *I, bool IsRaw) {
    Instance = I;
    Raw = IsRaw;
    for (Slot &S : Slots) {
      S.Owner = this;
      S.Token = {};
      S.Posted = false;
      Check(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, &S, &S.Token.Event) ==
                EFI_SUCCESS,
            "token event");
    }
  }
  // Recycles what was delivered and posts every free slot again.
  void Refill() {
    for (EFI_IP4_RECEIVE_DATA *Rx : Pending) {
      gBS->SignalEvent(Rx->RecycleSignal);
    }
    Pending.clear();
    for (Slot &S : Slots) {
      if (!S.Posted) {
        S.Posted = true;
        S.Token.Packet.RxData = nullptr;
        Check(NetItemMapAdd(&Instance->ReceiveTokens, &S.Token, nullptr) == EFI_SUCCESS,
              "token posted");
      }
    }
    TplGuard Guard(TPL_CALLBACK);
    Ip4InstanceDrainReceived(Instance);
  }
};

struct Platform {
  FirmwareModel Model;
  std::unique_ptr<ServiceWorld> Service;
  FuzzReceiver Receivers[2];
  Platform() {
    Service = std::make_unique<ServiceWorld>(Model);
    Check(Service->Ok(), "service set up");
    // Static, so that the ARP cache holds the same records before and after every input.
    EFI_ARP_PROTOCOL *Arp = Service->Primary->ArpProtocol;
    EFI_IPv4_ADDRESS PeerAddress = {{10, 0, 0, 2}};
    MacBytes PeerMac = ip4_link_test::kMacB;
    Check(Arp->Add(Arp, FALSE, &PeerAddress, PeerMac.data(), 0, TRUE) == EFI_SUCCESS,
          "peer's ARP entry");
    EFI_IP4_CONFIG_DATA Any = DefaultConfig();
    Any.AcceptAnyProtocol = TRUE;
    Any.AcceptBroadcast = TRUE;
    Any.AcceptIcmpErrors = TRUE;
    Any.ReceiveTimeout = 2000000;
    EFI_IP4_CONFIG_DATA Raw = Any;
    Raw.RawData = TRUE;
    Receivers[0].Start(Service->AddInstance(Any), false);
    Receivers[1].Start(Service->AddInstance(Raw), true);
    for (FuzzReceiver &R : Receivers) {
      R.Refill();
    }
    TplGuard Guard(TPL_CALLBACK);
    Check(Ip4IgmpStart(Service->IpSb.get()) == EFI_SUCCESS, "all-systems group");
    Check(Ip4IgmpJoin(Receivers[0].Instance, Ip("239.1.1.1")) == EFI_SUCCESS, "first group");
    Check(Ip4IgmpJoin(Receivers[1].Instance, Ip("239.129.1.1")) == EFI_SUCCESS, "same MAC");
  }
  // Back to the state every input starts from.
  void Settle() {
    for (FuzzReceiver &R : Receivers) {
      R.Refill();
      R.Refill();  // tokens freed by the first round take what was still queued
      while (!IsListEmpty(&R.Instance->ReceivedQueue)) {
        LIST_ENTRY *Link = GetFirstNode(&R.Instance->ReceivedQueue);
        RemoveEntryList(Link);
        NetPacketFree(CR(Link, NET_PACKET, List, NET_PACKET_SIGNATURE));
      }
      for (EFI_IP4_RECEIVE_DATA *Rx : R.Pending) {
        gBS->SignalEvent(Rx->RecycleSignal);
      }
      R.Pending.clear();
    }
    Ip4ReassemblyTableClean(&Service->IpSb->Reassembly);
    // Replies waiting for ARP complete (or fail) within its retries.
    IP4_LINK_INTERFACE *Primary = Service->Primary;
    if (!IsListEmpty(&Primary->ArpQues) || !IsListEmpty(&Primary->SentFrames)) {
      Model.AdvanceTimeMs(3500);
      NetDispatchDeferred();
    }
    // Every input starts with no report pending and no version-1 router.
    IP4_IGMP_STATE &Igmp = Service->IpSb->IgmpState;
    Igmp.V1RouterPresent = 0;
    LIST_ENTRY *Link;
    LIST_FOR_EACH(Link, &Igmp.Groups) {
      BASE_CR(Link, IP4_IGMP_GROUP, Link)->DelayTime = 0;
    }
    Service->World->Hub->ClearCarried();  // the hub's record of the wire would grow without end
    NetPacketReleaseCache();              // records kept for reuse would read as left over
  }
  // Route-cache entries held by the service's table and the instances' (bounded per bucket).
  UINT64 CachedRoutes() {
    UINT64 Count = 0;
    IP4_RT_TABLE *Tables[] = {Service->IpSb->PrimaryRouteTable,
                              Receivers[0].Instance->PrivateRoutes,
                              Receivers[1].Instance->PrivateRoutes};
    for (IP4_RT_TABLE *Table : Tables) {
      for (UINT32 Bucket : Table->Cache.CacheCounts) {
        Count += Bucket;
      }
    }
    return Count;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Platform *Live = new Platform();
  MemoryModel &Memory = Live->Model.Memory();
  Live->Settle();
  const UINT64 Baseline = Memory.OutstandingPoolBytes();
  const UINT64 RoutesBefore = Live->CachedRoutes();
  IP4_SERVICE_BLOCK *IpSb = Live->Service->IpSb.get();

  size_t At = 0;
  while (At < Size) {
    UINT8 Op = Data[At++];
    switch (Op & 3) {
      case 0:
      case 1: {
        size_t Length = 0;
        if (At + 2 <= Size) {
          Length = (size_t(Data[At]) << 8 | Data[At + 1]) % (ETHERNET_MAX_PAYLOAD + 1);
          At += 2;
        }
        Length = std::min(Length, Size - At);
        std::vector<UINT8> Bytes(Data + At, Data + At + Length);
        At += Length;
        // Most frames get a true checksum so that the checks behind it are reached.
        if ((Op & 0x20) == 0 && Bytes.size() >= IPV4_MIN_HEADER_SIZE) {
          size_t HeadLen = std::min<size_t>(Ipv4HeaderLength(Bytes.data()), Bytes.size());
          Bytes[IPV4_CHECKSUM_OFFSET] = 0;
          Bytes[IPV4_CHECKSUM_OFFSET + 1] = 0;
          UINT16 Sum =
              static_cast<UINT16>(~NetChecksumBuffer(Bytes.data(), static_cast<UINT32>(HeadLen)));
          std::memcpy(&Bytes[IPV4_CHECKSUM_OFFSET], &Sum, 2);
        }
        Live->Service->Receive(EthernetFrame(
            Bytes, (Op & 0x10) != 0 ? ip4_link_test::kBroadcastMac : ip4_link_test::kMacA));
        break;
      }
      case 2:
        Live->Service->Tick(At < Size ? Data[At++] % 130 : 1);
        break;
      default: {
        int Seconds = At < Size ? Data[At++] % 12 : 1;
        for (int I = 0; I < Seconds; I++) {
          TplGuard Guard(TPL_CALLBACK);
          Ip4IgmpTick(IpSb);
        }
        Live->Service->World->Mnp->Poll(Live->Service->World->Mnp);
        NetDispatchDeferred();
        break;
      }
    }
    for (FuzzReceiver &R : Live->Receivers) {
      R.Refill();
    }
    Check(IpSb->Reassembly.EntryCount <= IP4_REASSEMBLY_MAX_DATAGRAMS, "datagram bound");
    Check(IpSb->Reassembly.BytesHeld <= IP4_REASSEMBLY_MAX_BYTES, "byte bound");
    Check(Memory.OutstandingPoolBytes() <= Baseline + IP4_REASSEMBLY_MAX_BYTES + kPoolMargin,
          "pool within the reassembly bound and the margin");
    Check(Live->Service->Primary->PendingReceive != nullptr, "receiving goes on");
  }

  Live->Settle();
  Check(Memory.OutstandingPoolBytes() + RoutesBefore * sizeof(IP4_RT_CACHE_ENTRY) ==
            Baseline + Live->CachedRoutes() * sizeof(IP4_RT_CACHE_ENTRY),
        "nothing left over after the input but route-cache entries");
  return 0;
}
