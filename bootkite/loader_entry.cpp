// Bootkite's image entry: the name its assertion lines carry and ModuleEntry, which the library
// set-up (common/lib/image_entry.cpp) calls. It reports on the console and on the debug UART and
// checks that the loader applied the image's base relocations.
#include "common/debug/debug.h"
#include "common/lib/cpu.h"
#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "common/print/print.h"
#include "uefi/base.h"

extern "C" const CHAR8 kModuleImageName[] = "Bootkite";

namespace {

const CHAR8 kProbeText[] = "relocation probe";
UINT32 mProbeCounter = 0x5A5A;  // .data
UINTN mProbeZeroed;             // .bss

UINTN ProbeFunction(UINTN Value) {
  return Value + mProbeCounter;
}

// Absolute addresses stored at link time: each slot is only right after the loader has applied
// the image's base relocations for the address it was actually loaded at.
struct RELOCATION_PROBE {
  const VOID *Stored;
  const CHAR16 *Name;
};

const RELOCATION_PROBE kRelocationProbes[] = {
    {reinterpret_cast<const VOID *>(&ProbeFunction), u"function"},
    {kProbeText, u"string"},
    {&mProbeCounter, u"data"},
    {&mProbeZeroed, u"bss"},
    {kModuleImageName, u"module name"},
};

// Compares every stored address (read through a volatile path, so that the compiler cannot
// fold it to the constant it knows) with the address the code computes PC-relatively. Returns
// the name of the first wrong entry, or nullptr.
const CHAR16 *FindWrongRelocation() {
  const VOID *const Actual[] = {
      reinterpret_cast<const VOID *>(&ProbeFunction),
      kProbeText,
      &mProbeCounter,
      &mProbeZeroed,
      kModuleImageName,
  };
  static_assert(ARRAY_SIZE(Actual) == ARRAY_SIZE(kRelocationProbes), "one address per probe");
  for (UINTN Index = 0; Index < ARRAY_SIZE(kRelocationProbes); Index++) {
    const VOID *Stored =
        *reinterpret_cast<const VOID *const volatile *>(&kRelocationProbes[Index].Stored);
    const CHAR16 *const volatile *Name = &kRelocationProbes[Index].Name;
    if (Stored != Actual[Index]) {
      return *Name;
    }
  }
  return nullptr;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ConsolePrint(u"Bootkite: console output ready\r\n");
  DEBUG_MSG(DEBUG_LEVEL_ERROR, "Bootkite: debug output ready at EL%d\n", CurrentExceptionLevel());
  const CHAR16 *Wrong = FindWrongRelocation();
  if (Wrong != nullptr) {
    ConsolePrint(u"Bootkite: relocation of the %s entry is wrong\r\n", Wrong);
    return EFI_LOAD_ERROR;
  }
  ConsolePrint(u"Bootkite: relocations ok\r\n");
  return EFI_SUCCESS;
}
