// Cost of the device-tree preparation on a tree shaped like QEMU's virt machine's (about 5 KiB):
// the check, the copy below the relocation limit, chosen, the memory node, the reservations of a
// memory map with a few firmware regions, the processor nodes of a four-core table and the pack.
// The firmware model supplies the boot services (allocation callers not captured); the new
// tree's pages go back outside the timed part.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "bootkite/device_tree.h"
#include "bootkite/hob_walk.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/platform_tables.h"
#include "tests/support/memory_map.h"
#include "tests/support/static_module.h"
#include "uefi/protocol/configuration_tables.h"

namespace {

void BM_UpdateDeviceTree(benchmark::State &State) {
  std::ifstream File(BENCH_TREE, std::ios::binary);
  std::vector<UINT8> Tree((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  if (Tree.empty()) {
    State.SkipWithError("no benchmark tree: " BENCH_TREE);
    return;
  }
  FirmwareModel Model;
  Model.Memory().SetCallerCaptureDepth(0);
  StaticModuleBinding Binding(Model, "Bootkite");
  HobListInitialize(Model.SystemTable());
  Model.Tables().PublishCoreTable({{0, 0}, {0, 1}, {0, 2}, {0, 3}});
  for (UINT64 Region = 0; Region < 6; Region++) {
    EFI_PHYSICAL_ADDRESS At = 0x40000000 + 0x10000000 + Region * 0x100000;
    Model.BootServices()->AllocatePages(
        AllocateAddress, Region % 2 ? EfiRuntimeServicesData : EfiACPIReclaimMemory, 4, &At);
  }
  // The firmware's own tree: the loader leaves it where it is.
  EFI_PHYSICAL_ADDRESS Input = 0;
  Model.BootServices()->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory,
                                      EFI_SIZE_TO_PAGES(Tree.size()), &Input);
  std::memcpy(reinterpret_cast<void *>(Input), Tree.data(), Tree.size());
  Model.InstallConfigurationTable(kEfiDtbTableGuid, reinterpret_cast<void *>(Input));

  for (auto _ : State) {
    EFI_PHYSICAL_ADDRESS Out = Input;
    UINTN Size = Tree.size();
    EFI_STATUS Status = UpdateDeviceTree(0x40000000, "console=ttyAMA0 root=/dev/vda2 rw",
                                         0x48000000, 0x800000, &Out, &Size);
    benchmark::DoNotOptimize(Status);
    State.PauseTiming();
    if (Status != EFI_SUCCESS || Out == Input || !FreeBootServicesPagesAt(Model, Out)) {
      State.SkipWithError("the tree was not completed");
      break;
    }
    State.ResumeTiming();
  }
  Model.AcknowledgeLeaks();
}
BENCHMARK(BM_UpdateDeviceTree);

}  // namespace

BENCHMARK_MAIN();
