// Costs of the firmware model's services as module code sees them: a pool allocation and its
// free with the caller recorded as every test has it, an event signalled and dispatched, timers
// fired while the clock moves, protocol lookups among many handles. Outside the pool cases the
// allocation callers are not captured, so those figures are of the service alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_main.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"

namespace {

const EFI_GUID kProbe = {0x0b0b0b0b, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

VOID EFIAPI Count(EFI_EVENT, VOID *Context) {
  ++*static_cast<UINT64 *>(Context);
}

// AllocatePool + FreePool through the boot-services table, as module code calls them, with the
// caller capture at its default depth (what every test and sweep pays per allocation), for a
// small record and a frame-sized buffer.
void BM_PoolAllocateAndFree(benchmark::State &State) {
  FirmwareModel Model;
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  // A few live buffers, as a running driver has.
  std::vector<VOID *> Live(64);
  for (VOID *&P : Live) {
    BS->AllocatePool(EfiBootServicesData, 48, &P);
  }
  UINT64 Failures = 0;
  for (auto _ : State) {
    VOID *P = nullptr;
    if (BS->AllocatePool(EfiBootServicesData, static_cast<UINTN>(State.range(0)), &P) !=
        EFI_SUCCESS) {
      ++Failures;
    }
    BS->FreePool(P);
  }
  for (VOID *P : Live) {
    BS->FreePool(P);
  }
  if (Failures != 0) {
    State.SkipWithError("AllocatePool failed");
  }
}
BENCHMARK(BM_PoolAllocateAndFree)->Arg(48)->Arg(1500);

void BM_SignalAndDispatch(benchmark::State &State) {
  FirmwareModel Model;
  Model.Memory().SetCallerCaptureDepth(0);
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  // Other events exist, as in a running driver.
  std::vector<EFI_EVENT> Others(static_cast<size_t>(State.range(0)));
  for (EFI_EVENT &E : Others) {
    BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &E);
  }
  UINT64 Calls = 0;
  EFI_EVENT Event = nullptr;
  BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &Calls, &Event);
  for (auto _ : State) {
    BS->SignalEvent(Event);
  }
  benchmark::DoNotOptimize(Calls);
  BS->CloseEvent(Event);
  for (EFI_EVENT E : Others) {
    BS->CloseEvent(E);
  }
}
BENCHMARK(BM_SignalAndDispatch)->Arg(0)->Arg(100)->Arg(1000);

void BM_CreateAndCloseEvent(benchmark::State &State) {
  FirmwareModel Model;
  Model.Memory().SetCallerCaptureDepth(0);
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  UINT64 Calls = 0;
  for (auto _ : State) {
    EFI_EVENT Event = nullptr;
    BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Count, &Calls, &Event);
    BS->CloseEvent(Event);
  }
}
BENCHMARK(BM_CreateAndCloseEvent);

// One virtual second with N periodic timers of 10 ms (the cost of a simulated second).
void BM_AdvanceOneSecond(benchmark::State &State) {
  FirmwareModel Model;
  Model.Memory().SetCallerCaptureDepth(0);
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  UINT64 Calls = 0;
  std::vector<EFI_EVENT> Timers(static_cast<size_t>(State.range(0)));
  for (EFI_EVENT &E : Timers) {
    BS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &Calls, &E);
    BS->SetTimer(E, TimerPeriodic, 100000);
  }
  for (auto _ : State) {
    Model.AdvanceTime(1000000000ull);
  }
  State.counters["notifies/s"] =
      benchmark::Counter(static_cast<double>(Calls), benchmark::Counter::kIsRate);
  for (EFI_EVENT E : Timers) {
    BS->CloseEvent(E);
  }
}
BENCHMARK(BM_AdvanceOneSecond)->Arg(1)->Arg(10)->Arg(100);

// OpenProtocol GET_PROTOCOL and HandleProtocol on one handle among N.
void BM_HandleProtocol(benchmark::State &State) {
  FirmwareModel Model;
  Model.Memory().SetCallerCaptureDepth(0);
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  static UINT64 Interface = 0;
  std::vector<EFI_HANDLE> Handles(static_cast<size_t>(State.range(0)));
  for (EFI_HANDLE &H : Handles) {
    BS->InstallProtocolInterface(&H, &kProbe, EFI_NATIVE_INTERFACE, &Interface);
  }
  EFI_HANDLE Target = Handles[Handles.size() / 2];
  for (auto _ : State) {
    void *Got = nullptr;
    BS->HandleProtocol(Target, &kProbe, &Got);
    benchmark::DoNotOptimize(Got);
  }
  for (EFI_HANDLE H : Handles) {
    BS->UninstallProtocolInterface(H, &kProbe, &Interface);
  }
}
BENCHMARK(BM_HandleProtocol)->Arg(10)->Arg(1000);

// LocateProtocol with N handles carrying the protocol (a module's look-up at start).
void BM_LocateProtocol(benchmark::State &State) {
  FirmwareModel Model;
  Model.Memory().SetCallerCaptureDepth(0);
  EFI_BOOT_SERVICES *BS = Model.SystemTable()->BootServices;
  static UINT64 Interface = 0;
  std::vector<EFI_HANDLE> Handles(static_cast<size_t>(State.range(0)));
  for (EFI_HANDLE &H : Handles) {
    BS->InstallProtocolInterface(&H, &kProbe, EFI_NATIVE_INTERFACE, &Interface);
  }
  for (auto _ : State) {
    void *Got = nullptr;
    BS->LocateProtocol(&kProbe, nullptr, &Got);
    benchmark::DoNotOptimize(Got);
  }
  for (EFI_HANDLE H : Handles) {
    BS->UninstallProtocolInterface(H, &kProbe, &Interface);
  }
}
BENCHMARK(BM_LocateProtocol)->Arg(10)->Arg(1000);

}  // namespace

NETRUNE_BENCHMARK_MAIN()
