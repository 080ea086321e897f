// The MNP's receive path per frame, from a peer on the hub through the simulated card to the
// children: one frame shared by N children that each hold a receive token (completed, recycled
// and posted again), and one frame that no child takes (dropped and counted). The allocation
// callers are not captured (their symbol lookups would dominate every figure).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "common/lib/globals.h"
#include "common/wire/ethernet.h"
#include "platform/core/memory.h"
#include "platform/core/snp/net_hub.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "tests/support/static_module.h"

namespace {

const MacBytes kCardMac = {0x02, 0, 0, 0, 0, 0x0A};
const MacBytes kPeerMac = {0x02, 0, 0, 0, 0, 0x77};

VOID EFIAPI Completed(EFI_EVENT, VOID *Context) {
  ++*static_cast<UINT64 *>(Context);
}

// The drivers over one card with Children configured children, each with a token posted.
struct Station {
  explicit Station(size_t Children, UINT16 Type) : Hub(Model) {
    Model.Memory().SetCallerCaptureDepth(0);
    EFI_HANDLE Dpc = nullptr, Driver = nullptr;
    InstallDpcProtocol(&Dpc);
    Nic = Hub.AddNic(kCardMac).Handle();
    MnpDriverInstall(gImageHandle, &Driver);
    gBS->ConnectController(Nic, nullptr, nullptr, FALSE);
    gBS->HandleProtocol(Nic, &kEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&Sb);
    EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
    Config.ProtocolTypeFilter = Type;
    Config.EnableUnicastReceive = TRUE;
    Config.EnableBroadcastReceive = TRUE;
    Config.DisableBackgroundPolling = TRUE;
    Handles.resize(Children);
    Mnps.resize(Children);
    Tokens.resize(Children);
    for (size_t Index = 0; Index < Children; Index++) {
      Sb->CreateChild(Sb, &Handles[Index]);
      gBS->HandleProtocol(Handles[Index], &kEfiManagedNetworkProtocolGuid, (VOID **)&Mnps[Index]);
      Mnps[Index]->Configure(Mnps[Index], &Config);
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Completed, &Delivered,
                       &Tokens[Index].Event);
      Mnps[Index]->Receive(Mnps[Index], &Tokens[Index]);
    }
  }
  ~Station() {
    for (size_t Index = 0; Index < Handles.size(); Index++) {
      Sb->DestroyChild(Sb, Handles[Index]);
      gBS->CloseEvent(Tokens[Index].Event);
    }
    MnpDriverUninstall();
    UninstallDpcProtocol();
  }
  // The frames each child got go back and its token is posted again.
  void Repost() {
    for (size_t Index = 0; Index < Mnps.size(); Index++) {
      if (Tokens[Index].Status == EFI_SUCCESS && Tokens[Index].Packet.RxData != nullptr) {
        gBS->SignalEvent(Tokens[Index].Packet.RxData->RecycleEvent);
        Mnps[Index]->Receive(Mnps[Index], &Tokens[Index]);
      }
    }
  }

  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "MnpBench"};
  NetHub Hub;
  EFI_HANDLE Nic = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  std::vector<EFI_HANDLE> Handles;
  std::vector<EFI_MANAGED_NETWORK_PROTOCOL *> Mnps;
  std::vector<EFI_MANAGED_NETWORK_COMPLETION_TOKEN> Tokens;
  UINT64 Delivered = 0;
};

Frame FrameOf(UINT16 Type) {
  Frame Out(ETHERNET_HEADER_SIZE + 100, 0x5A);
  std::copy(kCardMac.begin(), kCardMac.end(), Out.begin() + ETHERNET_DESTINATION_OFFSET);
  std::copy(kPeerMac.begin(), kPeerMac.end(), Out.begin() + ETHERNET_SOURCE_OFFSET);
  EthernetSetTypeField(Out.data(), Type);
  return Out;
}

// One frame's trip, kept out of line so that an instruction count can be taken of it alone
// (valgrind --tool=callgrind --toggle-collect='*OneFrame*').
UINT64 gFrames = 0;  // calls of OneFrame in the whole run, to divide an instruction count by

__attribute__((noinline)) void OneFrame(Station &S, const Frame &Bytes, bool Taken) {
  gFrames++;
  S.Hub.Inject(Bytes);
  S.Mnps[0]->Poll(S.Mnps[0]);
  if (Taken) {
    S.Repost();
  }
}

void BM_MnpFrameToChildren(benchmark::State &State) {
  Station S(static_cast<size_t>(State.range(0)), ETHERNET_TYPE_IPV4);
  Frame Bytes = FrameOf(ETHERNET_TYPE_IPV4);
  for (auto _ : State) {
    OneFrame(S, Bytes, true);
  }
  if (S.Delivered != State.iterations() * S.Mnps.size()) {
    State.SkipWithError("a frame did not reach every child");
  }
}
BENCHMARK(BM_MnpFrameToChildren)->Arg(1)->Arg(3);

void BM_MnpFrameNoChildTakes(benchmark::State &State) {
  Station S(1, ETHERNET_TYPE_IPV4);
  Frame Bytes = FrameOf(ETHERNET_TYPE_IPV6);
  for (auto _ : State) {
    OneFrame(S, Bytes, false);
  }
  MNP_DROP_COUNTERS Drops{};
  MnpGetDropCounters(S.Nic, &Drops);
  if (Drops.Count[MnpDropNoChild] != static_cast<UINT64>(State.iterations())) {
    State.SkipWithError("a frame went uncounted");
  }
}
BENCHMARK(BM_MnpFrameNoChildTakes);

}  // namespace

int main(int Argc, char **Argv) {
  benchmark::Initialize(&Argc, Argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fprintf(stderr, "frames: %llu\n", static_cast<unsigned long long>(gFrames));
  return 0;
}
