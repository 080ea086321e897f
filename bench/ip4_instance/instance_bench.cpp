// One datagram through the IPv4 driver as applications use it, on the firmware model: an
// instance on card A sends with EFI_IP4_PROTOCOL.Transmit to an instance on card B, whose
// Receive token completes and is recycled and posted again. IP4-TXRX-1472 fits the link,
// IP4-TXRX-4000 goes as three fragments and is reassembled. The figures include the model's
// boot services and the platform's MNP and ARP drivers below the driver. The allocation callers
// are not captured (their symbol lookups would dominate every figure).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_main.h"
#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "netrune/ip4/driver.h"
#include "netrune/netlib/deferred.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/snp/net_hub.h"
#include "platform/drivers/arp_driver.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "tests/support/static_module.h"
#include "uefi/protocol/ip4.h"

namespace {

const MacBytes kMacA = {0x02, 0, 0, 0, 0, 0x0A};
const MacBytes kMacB = {0x02, 0, 0, 0, 0, 0x0B};

VOID EFIAPI Count(EFI_EVENT, VOID *Context) {
  ++*static_cast<UINT64 *>(Context);
}

EFI_IP4_CONFIG_DATA OwnConfig(UINT8 Last) {
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 253;
  Config.StationAddress = {{10, 0, 0, Last}};
  Config.SubnetMask = {{255, 255, 255, 0}};
  Config.TimeToLive = 64;
  return Config;
}

// Two cards with the platform's drivers and the IPv4 driver, one configured instance on each,
// B with a receive token posted, and A's next hop resolved by a first datagram.
struct Stations {
  Stations() : Binding(Model, "Netrune"), Hub(std::make_unique<NetHub>(Model)) {
    Model.Memory().SetCallerCaptureDepth(0);
    EFI_HANDLE Dpc = nullptr, Mnp = nullptr, Arp = nullptr;
    EFI_HANDLE Platform = Model.Images().CreateStaticImageHandle(u"");
    Ok = InstallDpcProtocol(&Dpc) == EFI_SUCCESS && NetDeferredSetUp() == EFI_SUCCESS;
    NicA = Hub->AddNic(kMacA).Handle();
    NicB = Hub->AddNic(kMacB).Handle();
    Ok = Ok && MnpDriverInstall(Platform, &Mnp) == EFI_SUCCESS &&
         ArpDriverInstall(Platform, &Arp) == EFI_SUCCESS &&
         ModuleEntry(Binding.ImageHandle(), gST) == EFI_SUCCESS;
    for (int Pass = 0; Pass < 2; Pass++) {
      gBS->ConnectController(NicA, nullptr, nullptr, TRUE);
      gBS->ConnectController(NicB, nullptr, nullptr, TRUE);
    }
    Ok = Ok && MakeChild(NicA, &A) && MakeChild(NicB, &B);
    EFI_IP4_CONFIG_DATA ConfigA = OwnConfig(1), ConfigB = OwnConfig(2);
    Ok = Ok && A->Configure(A, &ConfigA) == EFI_SUCCESS && B->Configure(B, &ConfigB) == EFI_SUCCESS;
    Ok = Ok &&
         gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &Sent, &TxToken.Event) ==
             EFI_SUCCESS &&
         gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &Received, &RxToken.Event) ==
             EFI_SUCCESS;
    Ok = Ok && B->Receive(B, &RxToken) == EFI_SUCCESS;
  }

  // Everything goes as the tests take it down, so that the next run starts afresh: the drivers'
  // module state outlives the model.
  ~Stations() {
    Ip4DriverUnload(Binding.ImageHandle());
    for (EFI_EVENT Event : {TxToken.Event, RxToken.Event}) {
      if (Event != nullptr) {
        gBS->CloseEvent(Event);
      }
    }
    ArpDriverUninstall();
    MnpDriverUninstall();
    Hub.reset();
    UninstallDpcProtocol();
  }

  bool MakeChild(EFI_HANDLE Nic, EFI_IP4_PROTOCOL **Ip4) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EFI_HANDLE Child = nullptr;
    return gBS->HandleProtocol(Nic, &kEfiIp4ServiceBindingProtocolGuid, (VOID **)&Sb) ==
               EFI_SUCCESS &&
           Sb->CreateChild(Sb, &Child) == EFI_SUCCESS &&
           gBS->HandleProtocol(Child, &kEfiIp4ProtocolGuid, (VOID **)Ip4) == EFI_SUCCESS;
  }

  // One datagram of Data from A to B, received, recycled and the token posted again.
  bool Exchange(EFI_IP4_TRANSMIT_DATA *TxData) {
    UINT64 SentBefore = Sent, ReceivedBefore = Received;
    TxToken.Packet.TxData = TxData;
    if (A->Transmit(A, &TxToken) != EFI_SUCCESS) {
      return false;
    }
    for (int Round = 0; Round < 8 && (Sent == SentBefore || Received == ReceivedBefore); Round++) {
      B->Poll(B);
      A->Poll(A);
      NetDispatchDeferred();
    }
    if (Sent == SentBefore || Received == ReceivedBefore || TxToken.Status != EFI_SUCCESS ||
        RxToken.Status != EFI_SUCCESS ||
        RxToken.Packet.RxData->DataLength != TxData->TotalDataLength) {
      return false;
    }
    gBS->SignalEvent(RxToken.Packet.RxData->RecycleSignal);
    return B->Receive(B, &RxToken) == EFI_SUCCESS;
  }

  FirmwareModel Model;
  StaticModuleBinding Binding;
  std::unique_ptr<NetHub> Hub;
  EFI_HANDLE NicA = nullptr, NicB = nullptr;
  EFI_IP4_PROTOCOL *A = nullptr, *B = nullptr;
  EFI_IP4_COMPLETION_TOKEN TxToken{}, RxToken{};
  UINT64 Sent = 0, Received = 0;
  bool Ok = false;
};

void Exchange(benchmark::State &State, UINT32 Length) {
  auto S = std::make_unique<Stations>();
  std::vector<UINT8> Payload(Length, 0x5A);
  EFI_IP4_TRANSMIT_DATA TxData{};
  TxData.DestinationAddress = {{10, 0, 0, 2}};
  TxData.TotalDataLength = Length;
  TxData.FragmentCount = 1;
  TxData.FragmentTable[0] = {Length, Payload.data()};
  if (!S->Ok || !S->Exchange(&TxData)) {  // the first one resolves the next hop
    State.SkipWithError("the stations could not be set up");
    return;
  }
  UINT64 Allocations = S->Model.Memory().AllocationCount();
  for (auto _ : State) {
    if (!S->Exchange(&TxData)) {
      State.SkipWithError("a datagram did not arrive");
      break;
    }
  }
  State.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(S->Model.Memory().AllocationCount() - Allocations),
                         benchmark::Counter::kAvgIterations);
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * Length);
}

void TxRx1472(benchmark::State &State) {
  Exchange(State, 1472);
}
void TxRx4000(benchmark::State &State) {
  Exchange(State, 4000);
}
BENCHMARK(TxRx1472)->Name("IP4-TXRX-1472");
BENCHMARK(TxRx4000)->Name("IP4-TXRX-4000");

}  // namespace

NETRUNE_BENCHMARK_MAIN();
