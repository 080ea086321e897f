// Fuzzes the device-tree preparation with any bytes as the tree the loader read: the bytes start
// their pages as a file read does, the rest of the last page is poisoned in AddressSanitizer
// builds (so a read past the bytes read stops the run), and a processor table is published so
// the cpus path runs too. Every input must give EFI_INVALID_PARAMETER or
// EFI_SUCCESS; on success the tree handed on is a valid tree (or the input itself, unchanged)
// and, once the test hands the kernel's pages back, nothing the loader took is left over.
#include <libfdt.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootkite/device_tree.h"
#include "bootkite/hob_walk.h"
#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/core/memory.h"
#include "platform/core/platform_tables.h"
#include "tests/support/memory_map.h"
#include "tests/support/static_module.h"

namespace {

constexpr UINT64 kBase = 0x40000000;

struct Platform {
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "Bootkite"};
  Platform() {
    Model.Tables().PublishCoreTable({{0, 0}, {0, 1}, {1, 0}});
    // Pages nobody holds are poisoned where the build can (a read of the input after the loader
    // released it, or past the pages it took, stops the run).
    Model.Memory().SetFreeMemoryChecks(true);
    if (HobListInitialize(Model.SystemTable()) != EFI_SUCCESS) {
      std::abort();
    }
  }
};

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "invariant broken: %s\n", What);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Platform *P = new Platform();
  FirmwareModel &M = P->Model;
  size_t PoolBefore = M.Memory().OutstandingPoolAllocations();

  UINTN Pages = EFI_SIZE_TO_PAGES(Size == 0 ? 1 : Size);
  EFI_PHYSICAL_ADDRESS Pages0 = 0;
  Check(M.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Pages, &Pages0) ==
            EFI_SUCCESS,
        "input pages");
  EFI_PHYSICAL_ADDRESS Input = Pages0;
  std::memcpy(reinterpret_cast<void *>(Input), Data, Size);
  UINT8 *Tail = reinterpret_cast<UINT8 *>(Input + Size);
  size_t TailBytes = EFI_PAGES_TO_SIZE(Pages) - Size;
  ASAN_POISON_MEMORY_REGION(Tail, TailBytes);

  EFI_PHYSICAL_ADDRESS Tree = Input;
  UINTN TreeSize = Size;
  EFI_STATUS Status =
      UpdateDeviceTree(kBase, "console=ttyAMA0", 0x48000000, 0x1000, &Tree, &TreeSize);
  if (Status != EFI_SUCCESS || Tree == Input) {
    ASAN_UNPOISON_MEMORY_REGION(Tail, TailBytes);  // the pages are still the test's
  }
  Check(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER, "status");
  if (Status == EFI_INVALID_PARAMETER) {
    Check(Tree == Input && TreeSize == Size, "a refused tree is left as it was");
    M.BootServices()->FreePages(Pages0, Pages);
  } else if (Tree == Input) {
    // The fallback: the input unchanged, its own total size.
    Check(std::memcmp(reinterpret_cast<void *>(Input), Data, Size) == 0, "fallback unchanged");
    Check(TreeSize == fdt_totalsize(Data), "fallback size");
    M.BootServices()->FreePages(Pages0, Pages);
  } else {
    Check(fdt_check_header(reinterpret_cast<void *>(Tree)) == 0, "the new tree is a tree");
    Check(TreeSize == fdt_totalsize(reinterpret_cast<void *>(Tree)), "new size");
    Check(DescriptorAt(M, Input).Type != EfiBootServicesCode, "the input pages were released");
    Check(FreeBootServicesPagesAt(M, Tree), "the new tree's pages");
  }
  Check(M.Memory().OutstandingPoolAllocations() == PoolBefore, "pool left as found");
  Check(M.LeakReport().empty(), "pages left as found");
  // What the messages left in the console and UART models would otherwise pile up across runs.
  M.Console().ClearTranscripts();
  M.Devices().ClearSerialLog();
  M.Devices().BoardUart().ClearLog();
  M.Devices().BoardUart().ClearAccesses();
  return 0;
}
