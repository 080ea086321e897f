// Fuzzes what a boot option hands the loader: its load options, any bytes of any length (odd
// lengths and no terminator included), read by ReadOptionArguments with the messages coming
// from the registered string package. Every input must leave the outputs consistent with the
// status and the pool as it found it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bootkite/loader_arguments.h"
#include "bootkite/loader_strings.h"
#include "common/lib/pool.h"
#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/core/images.h"
#include "platform/core/memory.h"
#include "platform/drivers/hii/hii_database.h"
#include "tests/support/static_module.h"

namespace {

struct Platform {
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "Bootkite"};
  Platform() {
    EFI_HANDLE Hii = nullptr;
    if (HiiDatabaseInstall(&Hii) != EFI_SUCCESS || RegisterLoaderStrings(gImageHandle) != 0) {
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

VOID FreeIfHeld(CHAR16 *Text) {
  if (Text != nullptr) {
    FreePool(Text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Platform *Live = new Platform();
  FirmwareModel &M = Live->Model;
  M.Images().SetLoadOptions(gImageHandle, Data, static_cast<UINT32>(Size));
  size_t PoolBefore = M.Memory().OutstandingPoolAllocations();

  CHAR16 *Kernel = nullptr;
  CHAR16 *Fdt = nullptr;
  CHAR16 *Initrd = nullptr;
  CHAR16 *CommandLine = nullptr;
  UINTN Machine = 0;
  EFI_STATUS Status = ReadOptionArguments(&Kernel, &Fdt, &Initrd, &CommandLine, &Machine);
  if (Status == EFI_SUCCESS) {
    Check(Kernel != nullptr && Kernel[0] != 0, "a kernel path on success");
    Check(!LooksLikeFlag(Kernel), "the kernel path is no flag");
    Check(Fdt == nullptr || Machine == LOADER_NO_MACHINE_NUMBER, "never a tree and ATAG both");
  } else {
    Check(Status == EFI_INVALID_PARAMETER || Status == EFI_NOT_FOUND, "only the refusals");
    Check(Kernel == nullptr && Fdt == nullptr && Initrd == nullptr && CommandLine == nullptr,
          "nothing is handed out on failure");
    Check(Machine == LOADER_NO_MACHINE_NUMBER, "no machine number on failure");
    Check(!M.Console().Transcript().empty(), "a refusal says why");
  }
  FreeIfHeld(Kernel);
  FreeIfHeld(Fdt);
  FreeIfHeld(Initrd);
  FreeIfHeld(CommandLine);
  Check(M.Memory().OutstandingPoolAllocations() == PoolBefore, "pool balanced");
  M.Console().ClearTranscripts();
  M.Devices().ClearSerialLog();
  M.Devices().BoardUart().ClearLog();
  M.Devices().BoardUart().ClearAccesses();
  return 0;
}
