// Speed of the IPv4 datapath: a received frame to an instance's receive token and back
// (RX-1500-RAW), reassembly of 11, 22 and 44 fragments in order and reversed, a 3000-byte
// datagram fragmented onto the link (TX-FRAG-3000), and an echo request answered by the
// driver itself (ECHO-64, ECHO-1480). The service is driven directly: boot
// services with TPL and event semantics, the DPC queue, an MNP that completes at once and an
// ARP that knows the peer are doubles of this program, so that the figures are the datapath's
// (with the packet buffer's) and not the firmware model's. Pool allocations go to the host
// allocator (bench_pool.h) and are counted per operation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_pool.h"
#include "common/lib/globals.h"
#include "common/lib/lock.h"
#include "common/lib/memory.h"
#include "common/wire/ethernet.h"
#include "common/wire/icmp.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/delivery.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/ip4_records.h"
#include "netrune/ip4/receive.h"
#include "netrune/ip4/route_table.h"
#include "netrune/ip4/transmit.h"
#include "netrune/netlib/checksum.h"
#include "netrune/netlib/deferred.h"
#include "uefi/protocol/dpc.h"

namespace {

// ---- Boot services: pool, TPL and events, the DPC protocol.

EFI_TPL gTpl = TPL_APPLICATION;

struct BenchEvent {
  UINT32 Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  VOID *Context;
  bool Queued;
  BenchEvent *Next;  // in its level's queue while Queued
};
// Notifies signalled at or below the current TPL wait for RestoreTPL in one queue per level (in
// signal order) with a mask of the levels that hold any, as a firmware core keeps them: queueing
// and running one costs the same however many are pending (a reassembled datagram's release
// gives back one frame per fragment at TPL_NOTIFY).
struct PendingNotifies {
  BenchEvent *Head[TPL_HIGH_LEVEL + 1] = {};
  BenchEvent *Tail[TPL_HIGH_LEVEL + 1] = {};
  UINT32 Levels = 0;  // bit n: queue n is not empty
} gPending;

void RunNotify(BenchEvent *Event) {
  EFI_TPL Old = gTpl;
  gTpl = Event->Tpl;
  Event->Notify(Event, Event->Context);
  gTpl = Old;
}

EFI_TPL EFIAPI BenchRaiseTpl(EFI_TPL New) {
  EFI_TPL Old = gTpl;
  gTpl = New;
  return Old;
}

VOID EFIAPI BenchRestoreTpl(EFI_TPL Old) {
  gTpl = Old;
  // Notifies queued above the new level run now, highest first.
  while ((static_cast<UINT64>(gPending.Levels) >> (gTpl + 1)) != 0) {
    EFI_TPL Level = 31 - static_cast<EFI_TPL>(__builtin_clz(gPending.Levels));
    BenchEvent *Event = gPending.Head[Level];
    gPending.Head[Level] = Event->Next;
    if (Event->Next == nullptr) {
      gPending.Tail[Level] = nullptr;
      gPending.Levels &= ~(1u << Level);
    }
    Event->Queued = false;
    RunNotify(Event);
  }
}

EFI_STATUS EFIAPI BenchCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                   EFI_EVENT *Event) {
  if (Tpl > TPL_HIGH_LEVEL) {
    return EFI_INVALID_PARAMETER;
  }
  auto *E = static_cast<BenchEvent *>(std::malloc(sizeof(BenchEvent)));
  *E = {Type, Tpl, Notify, Context, false, nullptr};
  *Event = E;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BenchSignalEvent(EFI_EVENT Event) {
  auto *E = static_cast<BenchEvent *>(Event);
  if ((E->Type & EVT_NOTIFY_SIGNAL) == 0 || E->Notify == nullptr) {
    return EFI_SUCCESS;
  }
  if (E->Tpl > gTpl) {
    RunNotify(E);
  } else if (!E->Queued) {
    E->Queued = true;
    E->Next = nullptr;
    if (gPending.Tail[E->Tpl] == nullptr) {
      gPending.Head[E->Tpl] = E;
      gPending.Levels |= 1u << E->Tpl;
    } else {
      gPending.Tail[E->Tpl]->Next = E;
    }
    gPending.Tail[E->Tpl] = E;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BenchCloseEvent(EFI_EVENT Event) {
  auto *E = static_cast<BenchEvent *>(Event);
  if (E->Queued) {
    BenchEvent **Link = &gPending.Head[E->Tpl];
    BenchEvent *Previous = nullptr;
    while (*Link != E) {
      Previous = *Link;
      Link = &Previous->Next;
    }
    *Link = E->Next;
    if (gPending.Tail[E->Tpl] == E) {
      gPending.Tail[E->Tpl] = Previous;
    }
    if (gPending.Head[E->Tpl] == nullptr) {
      gPending.Levels &= ~(1u << E->Tpl);
    }
  }
  std::free(E);
  return EFI_SUCCESS;
}

// The DPC queue: a ring of calls in queueing order (every call here is at TPL_CALLBACK). A
// fixed ring rather than a growing container, whose bookkeeping would be the double's cost and
// not the driver's.
struct DeferredCall {
  EFI_TPL Tpl;
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};
struct DeferredRing {
  DeferredCall Calls[256];
  size_t Head = 0;  // next to run
  size_t Tail = 0;  // next free slot
} gDeferred;
constexpr size_t kDeferredMask = sizeof(gDeferred.Calls) / sizeof(gDeferred.Calls[0]) - 1;

EFI_STATUS EFIAPI BenchQueueDpc(EFI_DPC_PROTOCOL *, EFI_TPL Tpl, EFI_DPC_PROCEDURE Procedure,
                                VOID *Context) {
  if (gDeferred.Tail - gDeferred.Head > kDeferredMask) {
    return EFI_OUT_OF_RESOURCES;
  }
  gDeferred.Calls[gDeferred.Tail++ & kDeferredMask] = {Tpl, Procedure, Context};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BenchDispatchDpc(EFI_DPC_PROTOCOL *) {
  bool Ran = false;
  while (gDeferred.Head != gDeferred.Tail &&
         gDeferred.Calls[gDeferred.Head & kDeferredMask].Tpl >= gTpl) {
    DeferredCall Call = gDeferred.Calls[gDeferred.Head++ & kDeferredMask];
    EFI_TPL Old = BenchRaiseTpl(Call.Tpl);
    Call.Procedure(Call.Context);
    BenchRestoreTpl(Old);
    Ran = true;
  }
  return Ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_DPC_PROTOCOL gBenchDpc = {BenchQueueDpc, BenchDispatchDpc};

EFI_STATUS EFIAPI BenchLocateProtocol(const EFI_GUID *Guid, VOID *, VOID **Interface) {
  if (CompareGuid(Guid, &kEfiDpcProtocolGuid)) {
    *Interface = &gBenchDpc;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// ---- The link below: an MNP that completes at once and an ARP that knows the peer.

const UINT8 kStationMac[6] = {0x02, 0, 0, 0, 0, 0x02};
const UINT8 kPeerMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const UINT32 kStation = 0xC0A80102;  // 192.168.1.2
const UINT32 kPeer = 0xC0A80101;     // 192.168.1.1

struct MnpDouble {
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *RxToken = nullptr;
  UINT64 Frames = 0;
  UINT64 Bytes = 0;
  UINT32 LastLength = 0;
  bool Keep = false;             // keep the next frames' bytes (checks outside the loops only)
  std::vector<UINT8> LastFrame;  // as the card would send it: media header, then the data
} gMnp;

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_CONFIG_DATA *,
                                 EFI_SIMPLE_NETWORK_MODE *Mode) {
  if (Mode != nullptr) {
    ZeroMem(Mode, sizeof(*Mode));
    CopyMem(&Mode->CurrentAddress, kStationMac, 6);
    SetMem(&Mode->BroadcastAddress, 6, 0xFF);
    Mode->HwAddressSize = 6;
    Mode->MediaHeaderSize = ETHERNET_HEADER_SIZE;
    Mode->MaxPacketSize = ETHERNET_MAX_PAYLOAD;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *,
                              EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  gMnp.Frames++;
  gMnp.LastLength = Token->Packet.TxData->DataLength + ETHERNET_HEADER_SIZE;
  gMnp.Bytes += gMnp.LastLength;
  if (gMnp.Keep) {
    const EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
    gMnp.LastFrame.assign(Tx->DestinationAddress->Addr, Tx->DestinationAddress->Addr + 6);
    const UINT8 *Source = Tx->SourceAddress != nullptr ? Tx->SourceAddress->Addr : kStationMac;
    gMnp.LastFrame.insert(gMnp.LastFrame.end(), Source, Source + 6);
    gMnp.LastFrame.push_back(static_cast<UINT8>(Tx->ProtocolType >> 8));
    gMnp.LastFrame.push_back(static_cast<UINT8>(Tx->ProtocolType));
    for (UINT32 I = 0; I < Tx->FragmentCount; I++) {
      const UINT8 *Bytes = static_cast<const UINT8 *>(Tx->FragmentTable[I].FragmentBuffer);
      gMnp.LastFrame.insert(gMnp.LastFrame.end(), Bytes,
                            Bytes + Tx->FragmentTable[I].FragmentLength);
    }
  }
  Token->Status = EFI_SUCCESS;
  return BenchSignalEvent(Token->Event);
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *,
                             EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  gMnp.RxToken = Token;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *,
                            EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (Token != nullptr && Token == gMnp.RxToken) {
    gMnp.RxToken = nullptr;
    Token->Status = EFI_ABORTED;
    Token->Packet.RxData = nullptr;
    BenchSignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *, VOID *, EFI_EVENT, VOID *TargetHwAddress) {
  std::memcpy(TargetHwAddress, kPeerMac, 6);
  return EFI_SUCCESS;
}

EFI_ARP_PROTOCOL gArp;

// The frame in the driver's receive buffer, handed to the stack as the MNP hands it: with a
// recycle event (a notify at TPL_NOTIFY, as the platform's MNP makes one) that the stack must
// signal once it is done with the frame. The MNP makes that event per frame and frees its wrap
// in the notify; both are the MNP's own cost, so the double makes the event once per buffer and
// its notify only marks the buffer free. A buffer still held when the next frame is copied into
// it, or a frame never given back, fails the case.
struct RxBuffer {
  alignas(8) UINT8 Bytes[ETHERNET_MAX_FRAME_SIZE + 2];
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
  EFI_EVENT Recycle = nullptr;
  bool Held = false;
  ~RxBuffer() {
    if (Recycle != nullptr) {
      BenchCloseEvent(Recycle);
    }
  }
};
UINT64 gRecycled = 0;
UINT64 gReusedWhileHeld = 0;

VOID EFIAPI OnFrameRecycled(EFI_EVENT, VOID *Context) {
  auto *Buffer = static_cast<RxBuffer *>(Context);
  Buffer->Held = false;
  gRecycled++;
}

// Completes the pending receive with Length bytes copied from Source into Buffer, then runs the
// deferred work as the MNP's poll would.
void DeliverFrame(RxBuffer &Buffer, const UINT8 *Source, UINT32 Length) {
  if (Buffer.Recycle == nullptr) {
    BenchCreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnFrameRecycled, &Buffer, &Buffer.Recycle);
  }
  gReusedWhileHeld += Buffer.Held ? 1 : 0;
  Buffer.Held = true;
  std::memcpy(Buffer.Bytes, Source, Length);
  EFI_MANAGED_NETWORK_RECEIVE_DATA &Rx = Buffer.RxData;
  Rx.RecycleEvent = Buffer.Recycle;
  Rx.PacketLength = Length;
  Rx.HeaderLength = ETHERNET_HEADER_SIZE;
  Rx.AddressLength = 6;
  Rx.DataLength = Length - ETHERNET_HEADER_SIZE;
  Rx.ProtocolType = ETHERNET_TYPE_IPV4;
  Rx.MediaHeader = Buffer.Bytes;
  Rx.DestinationAddress = Buffer.Bytes;
  Rx.SourceAddress = Buffer.Bytes + ETHERNET_ADDRESS_SIZE;
  Rx.PacketData = Buffer.Bytes + ETHERNET_HEADER_SIZE;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = gMnp.RxToken;
  gMnp.RxToken = nullptr;
  Token->Status = EFI_SUCCESS;
  Token->Packet.RxData = &Rx;
  BenchSignalEvent(Token->Event);
  NetDispatchDeferred();
}

// The release of a packet made over a receive buffer by InputDatagram: the buffer goes back to
// the driver, as the link gives a frame back.
VOID EFIAPI GiveBufferBack(VOID *Context) {
  BenchSignalEvent(static_cast<RxBuffer *>(Context)->Recycle);
}

// Hands a datagram to IPv4 input as the link does once it has the frame: copied into the
// driver's receive buffer, made a packet over those bytes (head room for a header, as the link
// leaves it) whose release gives the buffer back, and given to the receive callback. What comes
// before, the MNP's completion and its deferred call, is the link layer's and is left out; the
// receive request stays posted, so the callback's re-post finds it in place.
void InputDatagram(IP4_SERVICE_BLOCK *IpSb, RxBuffer &Buffer, const UINT8 *Source, UINT32 Length) {
  if (Buffer.Recycle == nullptr) {
    BenchCreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnFrameRecycled, &Buffer, &Buffer.Recycle);
  }
  gReusedWhileHeld += Buffer.Held ? 1 : 0;
  Buffer.Held = true;
  std::memcpy(Buffer.Bytes, Source, Length);
  NET_PACKET_FRAGMENT Fragment = {Length, Buffer.Bytes};
  NET_PACKET *Packet =
      NetPacketFromFragments(&Fragment, 1, 0, IP4_MAX_HEADER_LENGTH, GiveBufferBack, &Buffer);
  // At the level the link's deferred call runs it; notifies it signals at that level run when
  // the level drops back, as after any deferred call.
  EFI_TPL Old = BenchRaiseTpl(TPL_CALLBACK);
  Ip4ReceiveFrame(nullptr, Packet, EFI_SUCCESS, 0, IpSb);
  BenchRestoreTpl(Old);
}

// Every frame handed over since the mark was given back once, and none was overwritten while the
// stack still held it.
struct RecycleMark {
  UINT64 Recycled = gRecycled;
  UINT64 Reused = gReusedWhileHeld;
  bool AllGivenBack(UINT64 Frames) const {
    return gRecycled - Recycled == Frames && gReusedWhileHeld == Reused;
  }
};

// ---- The service, one instance and its receiving application.

struct Application {
  IP4_PROTOCOL_INSTANCE *Instance = nullptr;
  EFI_IP4_COMPLETION_TOKEN Token{};
  UINT64 Delivered = 0;
  UINT32 LastLength = 0;
  UINT32 LastHeaderLength = 0;
  bool Recycle = true;
};
Application gApp;

// The application takes the datagram, notes its size, gives it back and waits for the next.
VOID EFIAPI OnReceived(EFI_EVENT, VOID *) {
  EFI_IP4_RECEIVE_DATA *Rx = gApp.Token.Packet.RxData;
  gApp.Delivered++;
  gApp.LastLength = Rx->DataLength;
  gApp.LastHeaderLength = Rx->HeaderLength;
  BenchSignalEvent(Rx->RecycleSignal);
  NetItemMapAdd(&gApp.Instance->ReceiveTokens, &gApp.Token, nullptr);
}

struct Stack {
  IP4_SERVICE_BLOCK Service;
  IP4_PROTOCOL_INSTANCE Instance;
  IP4_LINK_INTERFACE *Interface = nullptr;
  bool Ok = false;
};
Stack *gStack = nullptr;

void InstallBench() {
  bench_pool::Install("ip4_bench");
  EFI_BOOT_SERVICES &Bs = bench_pool::gBootServices;
  Bs.RaiseTPL = BenchRaiseTpl;
  Bs.RestoreTPL = BenchRestoreTpl;
  Bs.CreateEvent = BenchCreateEvent;
  Bs.SignalEvent = BenchSignalEvent;
  Bs.CloseEvent = BenchCloseEvent;
  Bs.LocateProtocol = BenchLocateProtocol;
  NetDeferredSetUp();
  gMnp.Protocol.GetModeData = MnpGetModeData;
  gMnp.Protocol.Transmit = MnpTransmit;
  gMnp.Protocol.Receive = MnpReceive;
  gMnp.Protocol.Cancel = MnpCancel;
  gMnp.Protocol.Poll = MnpPoll;
  gArp.Request = ArpRequest;
}

// Builds the service as Start and Configure leave it: 192.168.1.2/24, one instance receiving
// protocol 253 on the default address, its token posted.
Stack *BuildStack() {
  if (gStack != nullptr) {
    return gStack;
  }
  InstallBench();
  Stack *S = new Stack;
  IP4_SERVICE_BLOCK *IpSb = &S->Service;
  ZeroMem(IpSb, sizeof(*IpSb));
  IpSb->Signature = IP4_SERVICE_SIGNATURE;
  IpSb->ServiceState = IP4_SB_CONFIGURED;
  InitializeListHead(&IpSb->ChildList);
  InitializeListHead(&IpSb->InterfaceList);
  Ip4ReassemblyTableInit(&IpSb->Reassembly);
  Ip4IgmpStateInit(&IpSb->IgmpState);
  IpSb->ManagedNetwork = &gMnp.Protocol;
  IpSb->MaxPayloadSize = 1480;
  IpSb->DefaultMaxPayloadSize = 1480;
  S->Interface = Ip4LinkCreate(&gMnp.Protocol, nullptr, nullptr);
  if (S->Interface == nullptr) {
    return nullptr;
  }
  Ip4LinkSetAddress(S->Interface, kStation, 0xFFFFFF00u);
  S->Interface->Configured = TRUE;
  S->Interface->ArpProtocol = &gArp;
  InsertHeadList(&IpSb->InterfaceList, &S->Interface->ServiceLink);
  IpSb->PrimaryInterface = S->Interface;
  IpSb->PrimaryRouteTable = Ip4RtTableCreate();
  Ip4RtAdd(IpSb->PrimaryRouteTable, kStation & 0xFFFFFF00u, 0xFFFFFF00u, 0);

  IP4_PROTOCOL_INSTANCE *I = &S->Instance;
  ZeroMem(I, sizeof(*I));
  I->Signature = IP4_PROTOCOL_SIGNATURE;
  I->OwnerService = IpSb;
  InitializeListHead(&I->ReceivedQueue);
  InitializeListHead(&I->DeliveredQueue);
  NetItemMapInit(&I->ReceiveTokens);
  NetItemMapInit(&I->TransmitTokens);
  EfiInitializeLock(&I->DeliveryLock, TPL_NOTIFY);
  I->ActiveConfig.DefaultProtocol = 253;
  I->ActiveConfig.UseDefaultAddress = TRUE;
  I->BoundInterface = S->Interface;
  I->PrivateRoutes = Ip4RtTableCreate();
  I->PrivateRoutes->Next = IpSb->PrimaryRouteTable;
  InsertTailList(&S->Interface->IpInstances, &I->InterfaceLink);
  InsertTailList(&IpSb->ChildList, &I->ChildLink);
  I->InstanceState = IP4_INSTANCE_CONFIGURED;

  gApp.Instance = I;
  BenchCreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceived, nullptr, &gApp.Token.Event);
  NetItemMapAdd(&I->ReceiveTokens, &gApp.Token, nullptr);
  S->Ok = Ip4LinkStartReceive(S->Interface, nullptr, Ip4ReceiveFrame, IpSb) == EFI_SUCCESS;
  gStack = S;
  return S;
}

// ---- Frames.

// The kit's source bytes: byte i is (i*131 + 7 + (i >> 9)) mod 256.
const std::vector<UINT8> &SourceBytes() {
  static std::vector<UINT8> *Bytes = [] {
    auto *B = new std::vector<UINT8>(64 * 1024 + 64);
    for (size_t I = 0; I < B->size(); I++) {
      (*B)[I] = static_cast<UINT8>(I * 131 + 7 + (I >> 9));
    }
    return B;
  }();
  return *Bytes;
}

std::vector<UINT8> Ipv4Frame(const UINT8 *Payload, size_t Length, UINT16 Id, UINT16 Fragment,
                             UINT8 Protocol = 253) {
  std::vector<UINT8> F(ETHERNET_HEADER_SIZE + IPV4_MIN_HEADER_SIZE + Length);
  std::memcpy(F.data(), kStationMac, 6);
  std::memcpy(F.data() + 6, kPeerMac, 6);
  EthernetSetTypeField(F.data(), ETHERNET_TYPE_IPV4);
  UINT8 *H = F.data() + ETHERNET_HEADER_SIZE;
  H[IPV4_VERSION_IHL_OFFSET] = 0x45;
  WireWrite16(H + IPV4_TOTAL_LENGTH_OFFSET, static_cast<UINT16>(IPV4_MIN_HEADER_SIZE + Length));
  WireWrite16(H + IPV4_IDENTIFICATION_OFFSET, Id);
  WireWrite16(H + IPV4_FRAGMENT_OFFSET, Fragment);
  H[IPV4_TTL_OFFSET] = 64;
  H[IPV4_PROTOCOL_OFFSET] = Protocol;
  WireWrite32(H + IPV4_SOURCE_OFFSET, kPeer);
  WireWrite32(H + IPV4_DESTINATION_OFFSET, kStation);
  UINT16 Sum = static_cast<UINT16>(~NetChecksumBuffer(H, IPV4_MIN_HEADER_SIZE));
  std::memcpy(H + IPV4_CHECKSUM_OFFSET, &Sum, 2);
  std::memcpy(H + IPV4_MIN_HEADER_SIZE, Payload, Length);
  return F;
}

void Rx1500Raw(benchmark::State &State) {
  Stack *S = BuildStack();
  if (S == nullptr || !S->Ok) {
    State.SkipWithError("RX-1500-RAW: no stack");
    return;
  }
  std::vector<UINT8> Frame = Ipv4Frame(SourceBytes().data(), 1480, 1, 0);
  static RxBuffer Buffer;
  DeliverFrame(Buffer, Frame.data(), static_cast<UINT32>(Frame.size()));
  if (gApp.LastLength != 1480 || gApp.LastHeaderLength != 20 || gMnp.RxToken == nullptr) {
    State.SkipWithError("RX-1500-RAW: datagram not delivered");
    return;
  }
  UINT64 Before = gApp.Delivered;
  UINT64 Allocations = bench_pool::gAllocations;
  RecycleMark Mark;
  for (auto _ : State) {
    DeliverFrame(Buffer, Frame.data(), static_cast<UINT32>(Frame.size()));
  }
  if (gApp.Delivered - Before != static_cast<UINT64>(State.iterations())) {
    State.SkipWithError("RX-1500-RAW: not every frame delivered");
  } else if (!Mark.AllGivenBack(static_cast<UINT64>(State.iterations()))) {
    State.SkipWithError("RX-1500-RAW: not every frame given back to the link");
  }
  State.counters["pool_allocs/op"] = static_cast<double>(bench_pool::gAllocations - Allocations) /
                                     static_cast<double>(State.iterations());
}
BENCHMARK(Rx1500Raw)->Name("RX-1500-RAW");

// Where a fragment enters: at IPv4 input, as the comparison defines reassembly (no link
// header), or through the link layer below it (the MNP's completion, the deferred call, the
// receive request posted again), as a frame from the wire comes in.
enum class Entry { IpInput, Link };

// Count fragments of 1480 bytes of one datagram, id 0x4242, in order or last first.
void Reassemble(benchmark::State &State, size_t Count, bool Reversed, Entry From,
                const char *Name) {
  Stack *S = BuildStack();
  if (S == nullptr || !S->Ok) {
    State.SkipWithError("no stack");
    return;
  }
  std::vector<std::vector<UINT8>> Frames;
  for (size_t K = 0; K < Count; K++) {
    bool Last = K + 1 == Count;
    std::vector<UINT8> Frame =
        Ipv4Frame(SourceBytes().data() + 1480 * K, 1480, 0x4242,
                  static_cast<UINT16>((Last ? 0 : IPV4_FLAG_MORE_FRAGMENTS) | (K * 185)));
    if (From == Entry::IpInput) {
      Frame.erase(Frame.begin(), Frame.begin() + ETHERNET_HEADER_SIZE);
    }
    Frames.push_back(std::move(Frame));
  }
  if (Reversed) {
    std::reverse(Frames.begin(), Frames.end());
  }
  std::vector<RxBuffer> Buffers(Count);
  auto One = [&] {
    for (size_t K = 0; K < Count; K++) {
      UINT32 Length = static_cast<UINT32>(Frames[K].size());
      if (From == Entry::IpInput) {
        InputDatagram(&S->Service, Buffers[K], Frames[K].data(), Length);
      } else {
        DeliverFrame(Buffers[K], Frames[K].data(), Length);
      }
    }
  };
  UINT64 Before = gApp.Delivered;
  One();
  if (gApp.Delivered != Before + 1 || gApp.LastLength != 1480 * Count || gMnp.RxToken == nullptr) {
    State.SkipWithError((std::string(Name) + ": datagram not delivered").c_str());
    return;
  }
  Before = gApp.Delivered;
  UINT64 Allocations = bench_pool::gAllocations;
  RecycleMark Mark;
  for (auto _ : State) {
    One();
  }
  if (gApp.Delivered - Before != static_cast<UINT64>(State.iterations())) {
    State.SkipWithError((std::string(Name) + ": not every datagram delivered").c_str());
  } else if (!Mark.AllGivenBack(Count * static_cast<UINT64>(State.iterations()))) {
    State.SkipWithError(
        (std::string(Name) + ": not every fragment given back to the link").c_str());
  }
  State.counters["pool_allocs/op"] = static_cast<double>(bench_pool::gAllocations - Allocations) /
                                     static_cast<double>(State.iterations());
}

void Reasm44InOrder(benchmark::State &State) {
  Reassemble(State, 44, false, Entry::IpInput, "REASM-64K");
}
void Reasm44Reversed(benchmark::State &State) {
  Reassemble(State, 44, true, Entry::IpInput, "REASM-64K");
}
void Reasm22InOrder(benchmark::State &State) {
  Reassemble(State, 22, false, Entry::IpInput, "REASM-22");
}
void Reasm22Reversed(benchmark::State &State) {
  Reassemble(State, 22, true, Entry::IpInput, "REASM-22");
}
void Reasm11InOrder(benchmark::State &State) {
  Reassemble(State, 11, false, Entry::IpInput, "REASM-11");
}
void Reasm11Reversed(benchmark::State &State) {
  Reassemble(State, 11, true, Entry::IpInput, "REASM-11");
}
void Reasm44InOrderFromLink(benchmark::State &State) {
  Reassemble(State, 44, false, Entry::Link, "REASM-64K from the link");
}
void Reasm44ReversedFromLink(benchmark::State &State) {
  Reassemble(State, 44, true, Entry::Link, "REASM-64K from the link");
}
BENCHMARK(Reasm44InOrder)->Name("REASM-64K-INORDER");
BENCHMARK(Reasm44Reversed)->Name("REASM-64K-REVERSED");
BENCHMARK(Reasm22InOrder)->Name("REASM-22FRAG-INORDER");
BENCHMARK(Reasm22Reversed)->Name("REASM-22FRAG-REVERSED");
BENCHMARK(Reasm11InOrder)->Name("REASM-11FRAG-INORDER");
BENCHMARK(Reasm11Reversed)->Name("REASM-11FRAG-REVERSED");
BENCHMARK(Reasm44InOrderFromLink)->Name("REASM-64K-INORDER-FROM-LINK");
BENCHMARK(Reasm44ReversedFromLink)->Name("REASM-64K-REVERSED-FROM-LINK");

VOID EFIAPI NoRelease(VOID *) {}

UINT64 gSent = 0;
VOID SentOnce(IP4_PROTOCOL_INSTANCE *, NET_PACKET *, EFI_STATUS Status, UINT32, VOID *) {
  gSent += Status == EFI_SUCCESS ? 1 : 0;
}

void TxFrag3000(benchmark::State &State) {
  Stack *S = BuildStack();
  if (S == nullptr || !S->Ok) {
    State.SkipWithError("TX-FRAG-3000: no stack");
    return;
  }
  NET_PACKET_FRAGMENT Data = {3000, const_cast<UINT8 *>(SourceBytes().data())};
  // One operation: the datagram described over the application's bytes, sent, completed and
  // released.
  auto One = [&]() -> bool {
    NET_PACKET *Packet =
        NetPacketFromFragments(&Data, 1, IP4_TRANSMIT_HEAD_SPACE, 0, NoRelease, nullptr);
    EFI_IP4_HEADER Header{};
    Header.TimeToLive = 64;
    Header.Protocol = 253;
    Ip4HeaderSetDestination(&Header, kPeer);
    EFI_TPL Old = BenchRaiseTpl(TPL_CALLBACK);
    EFI_STATUS Status =
        Ip4SendDatagram(&S->Service, nullptr, Packet, &Header, nullptr, 0, 0, SentOnce, nullptr);
    BenchRestoreTpl(Old);
    NetDispatchDeferred();
    NetPacketFree(Packet);
    return Status == EFI_SUCCESS;
  };
  UINT64 FramesBefore = gMnp.Frames;
  UINT64 BytesBefore = gMnp.Bytes;
  UINT64 SentBefore = gSent;
  if (!One() || gMnp.Frames - FramesBefore != 3 || gMnp.Bytes - BytesBefore != 1514 + 1514 + 74 ||
      gSent - SentBefore != 1 || gMnp.LastLength != 1514) {
    State.SkipWithError("TX-FRAG-3000: not three frames of 74, 1514 and 1514 bytes");
    return;
  }
  FramesBefore = gMnp.Frames;
  SentBefore = gSent;
  UINT64 Allocations = bench_pool::gAllocations;
  for (auto _ : State) {
    One();
  }
  if (gMnp.Frames - FramesBefore != 3 * static_cast<UINT64>(State.iterations()) ||
      gSent - SentBefore != static_cast<UINT64>(State.iterations())) {
    State.SkipWithError("TX-FRAG-3000: not every datagram sent");
  }
  State.counters["pool_allocs/op"] = static_cast<double>(bench_pool::gAllocations - Allocations) /
                                     static_cast<double>(State.iterations());
}
BENCHMARK(TxFrag3000)->Name("TX-FRAG-3000");

// The reply as the peer reads it is the request with the addresses swapped, type 0 and both
// checksums good.
bool IsEchoReply(const std::vector<UINT8> &Reply, const std::vector<UINT8> &Request) {
  if (Reply.size() != Request.size() || std::memcmp(Reply.data(), kPeerMac, 6) != 0 ||
      std::memcmp(Reply.data() + 6, kStationMac, 6) != 0) {
    return false;
  }
  const UINT8 *H = Reply.data() + ETHERNET_HEADER_SIZE;
  const UINT8 *Q = Request.data() + ETHERNET_HEADER_SIZE;
  UINT32 IcmpLength =
      static_cast<UINT32>(Reply.size() - ETHERNET_HEADER_SIZE - IPV4_MIN_HEADER_SIZE);
  const UINT8 *Icmp = H + IPV4_MIN_HEADER_SIZE;
  const UINT8 *Asked = Q + IPV4_MIN_HEADER_SIZE;
  return WireRead32(H + IPV4_SOURCE_OFFSET) == kStation &&
         WireRead32(H + IPV4_DESTINATION_OFFSET) == kPeer &&
         H[IPV4_PROTOCOL_OFFSET] == IPV4_PROTOCOL_ICMP &&
         static_cast<UINT16>(~NetChecksumBuffer(H, IPV4_MIN_HEADER_SIZE)) == 0 &&
         Icmp[ICMP_TYPE_OFFSET] == ICMP_TYPE_ECHO_REPLY && Icmp[ICMP_CODE_OFFSET] == 0 &&
         static_cast<UINT16>(~NetChecksumBuffer(Icmp, IcmpLength)) == 0 &&
         std::memcmp(Icmp + ICMP_ECHO_IDENTIFIER_OFFSET, Asked + ICMP_ECHO_IDENTIFIER_OFFSET,
                     IcmpLength - ICMP_ECHO_IDENTIFIER_OFFSET) == 0;
}

// An echo request of Length bytes of ICMP (id 0x1234, seq 1, the kit's bytes as data) from the
// link to the reply handed to the MNP, the frame copied into the receive buffer included.
void Echo(benchmark::State &State, UINT32 Length, const char *Name) {
  Stack *S = BuildStack();
  if (S == nullptr || !S->Ok) {
    State.SkipWithError((std::string(Name) + ": no stack").c_str());
    return;
  }
  std::vector<UINT8> Message(ICMP_HEADER_SIZE);
  Message[ICMP_TYPE_OFFSET] = ICMP_TYPE_ECHO_REQUEST;
  WireWrite16(&Message[ICMP_ECHO_IDENTIFIER_OFFSET], 0x1234);
  WireWrite16(&Message[ICMP_ECHO_SEQUENCE_OFFSET], 1);
  Message.insert(Message.end(), SourceBytes().begin(),
                 SourceBytes().begin() + (Length - ICMP_HEADER_SIZE));
  UINT16 Sum = static_cast<UINT16>(~NetChecksumBuffer(Message.data(), Length));
  std::memcpy(&Message[ICMP_CHECKSUM_OFFSET], &Sum, 2);
  std::vector<UINT8> Frame = Ipv4Frame(Message.data(), Length, 3, 0, IPV4_PROTOCOL_ICMP);
  static RxBuffer Buffer;
  gMnp.Keep = true;
  UINT64 FramesBefore = gMnp.Frames;
  DeliverFrame(Buffer, Frame.data(), static_cast<UINT32>(Frame.size()));
  gMnp.Keep = false;
  if (gMnp.Frames - FramesBefore != 1 || !IsEchoReply(gMnp.LastFrame, Frame) ||
      gMnp.RxToken == nullptr) {
    State.SkipWithError((std::string(Name) + ": no good reply").c_str());
    return;
  }
  FramesBefore = gMnp.Frames;
  UINT64 Allocations = bench_pool::gAllocations;
  int64_t Outstanding = bench_pool::gOutstanding;
  RecycleMark Mark;
  for (auto _ : State) {
    DeliverFrame(Buffer, Frame.data(), static_cast<UINT32>(Frame.size()));
  }
  if (gMnp.Frames - FramesBefore != static_cast<UINT64>(State.iterations()) ||
      gMnp.LastLength != Frame.size() || bench_pool::gOutstanding != Outstanding ||
      !Mark.AllGivenBack(static_cast<UINT64>(State.iterations()))) {
    State.SkipWithError((std::string(Name) + ": not every request answered and released").c_str());
  }
  State.counters["pool_allocs/op"] = static_cast<double>(bench_pool::gAllocations - Allocations) /
                                     static_cast<double>(State.iterations());
}

void Echo64(benchmark::State &State) {
  Echo(State, 64, "ECHO-64");
}
void Echo1480(benchmark::State &State) {
  Echo(State, 1480, "ECHO-1480");
}
BENCHMARK(Echo64)->Name("ECHO-64");
BENCHMARK(Echo1480)->Name("ECHO-1480");

}  // namespace

NETRUNE_BENCHMARK_MAIN();
