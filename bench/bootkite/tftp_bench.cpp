// Cost of the TFTP progress display, the one piece of the download that runs for every packet:
// a whole 4,000,000-byte transfer in 512-byte blocks with the size announced (7813 packets, 41
// of them drawing), and one DATA packet that moves no position of the bar. The firmware model's
// console takes the text; its transcript is emptied outside the timed part.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_main.h"
#include "bootkite/tftp_progress.h"
#include "platform/core/console.h"
#include "platform/core/memory.h"
#include "tests/support/mtftp4_double.h"
#include "tests/support/static_module.h"

namespace {

constexpr UINT64 kTransfer = 4000000;
constexpr UINT64 kBlock = 512;

void BM_TftpProgressTransfer(benchmark::State &State) {
  FirmwareModel Model;
  Model.Memory().SetCallerCaptureDepth(0);
  StaticModuleBinding Binding(Model, "Bootkite");
  std::vector<UINT8> Packet = Mtftp4Double::BuildData(1, std::vector<UINT8>(kBlock).data(), kBlock);
  auto *Wire = reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data());
  const UINT16 Full = static_cast<UINT16>(Packet.size());
  const UINT16 Last = static_cast<UINT16>(4 + kTransfer % kBlock);
  const UINT64 Packets = kTransfer / kBlock + 1;
  for (auto _ : State) {
    TFTP_PROGRESS Progress = {kTransfer, 0, 0};
    EFI_MTFTP4_TOKEN Token{};
    Token.Context = &Progress;
    for (UINT64 Index = 1; Index < Packets; Index++) {
      ShowTftpProgress(nullptr, &Token, Full, Wire);
    }
    ShowTftpProgress(nullptr, &Token, Last, Wire);
    benchmark::DoNotOptimize(Progress.Received);
    State.PauseTiming();
    if (Progress.Received != kTransfer) {
      State.SkipWithError("the transfer was miscounted");
      break;
    }
    Model.Console().ClearTranscripts();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Packets));
}
BENCHMARK(BM_TftpProgressTransfer)->Name("TFTP-PROGRESS-4MB");

void BM_TftpProgressQuietPacket(benchmark::State &State) {
  FirmwareModel Model;
  StaticModuleBinding Binding(Model, "Bootkite");
  std::vector<UINT8> Packet = Mtftp4Double::BuildData(1, std::vector<UINT8>(kBlock).data(), kBlock);
  auto *Wire = reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data());
  const UINT16 Full = static_cast<UINT16>(Packet.size());
  // So large an announced size that no packet of the run moves the bar.
  TFTP_PROGRESS Progress = {UINT64{1} << 50, 1, 1};
  EFI_MTFTP4_TOKEN Token{};
  Token.Context = &Progress;
  for (auto _ : State) {
    benchmark::DoNotOptimize(ShowTftpProgress(nullptr, &Token, Full, Wire));
  }
  if (!Model.Console().Transcript().empty()) {
    State.SkipWithError("a quiet packet drew");
  }
}
BENCHMARK(BM_TftpProgressQuietPacket)->Name("TFTP-PROGRESS-PACKET");

}  // namespace

NETRUNE_BENCHMARK_MAIN();
