// Fuzzes the path a shell command line takes into the loader: the shell's split into Argv, then
// the parse against the loader's table (or a table of every option kind) and every query on the
// result. Input: UTF-16LE text; its first unit also picks the table and the parse flags. Every
// input must leave the pool as it found it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bootkite/shell_library.h"
#include "bootkite/shell_parser.h"
#include "common/lib/pool.h"
#include "platform/core/memory.h"
#include "platform/drivers/shell.h"
#include "platform/drivers/shell_parameters.h"
#include "platform/drivers/unicode_collation.h"
#include "tests/support/static_module.h"

namespace {

const OPTION_SPEC kLoaderTable[] = {
    {u"-f", OneValue}, {u"-d", OneValue}, {u"-c", OneValue}, {u"-a", OneValue}, {nullptr, FlagOnly},
};

const OPTION_SPEC kKindsTable[] = {
    {u"-D", PrefixOption}, {u"-t", TwoValues},     {u"-m", AllValues},  {u"-at", ClockValue},
    {u"-q", FlagOnly},     {u"-\u00e9", OneValue}, {nullptr, FlagOnly},
};

const CHAR16 *const kQueries[] = {u"-f", u"-d", u"-c",  u"-a", u"-b",      u"-?", u"-D",
                                  u"-t", u"-m", u"-at", u"-q", u"-\u00c9", u"-",  u""};

struct Platform {
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "Bootkite"};
  Platform() {
    EFI_HANDLE Collation = nullptr;
    EFI_HANDLE Shell = nullptr;
    if (UnicodeCollationInstall(&Collation) != EFI_SUCCESS ||
        ShellProtocolInstall(&Shell) != EFI_SUCCESS ||
        ShellLibraryInitialize(gImageHandle) != EFI_SUCCESS) {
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
  static Platform *Live = new Platform();
  if (Size < 2) {
    return 0;
  }
  UINT16 Control = static_cast<UINT16>(Data[0] | (Data[1] << 8));
  std::u16string Line;
  for (size_t Index = 2; Index + 1 < Size; Index += 2) {
    char16_t Unit = static_cast<char16_t>(Data[Index] | (Data[Index + 1] << 8));
    Line.push_back(Unit == 0 ? u' ' : Unit);
  }
  size_t PoolBefore = Live->Model.Memory().OutstandingPoolAllocations();

  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  Check(ShellSplitCommandLine(Line.c_str(), &Argv, &Argc) == EFI_SUCCESS, "split succeeds");
  Check(Argv[Argc] == nullptr, "vector ends with NULL");
  // Punch a hole now and then: the parser skips NULL entries.
  if ((Control & 0x8) != 0 && Argc > 1) {
    Argv[Control % Argc] = nullptr;
  }

  const OPTION_SPEC *Table = (Control & 1) != 0 ? kKindsTable : kLoaderTable;
  ARG_LIST *List = nullptr;
  CHAR16 *Offending = nullptr;
  EFI_STATUS Status = ParseArgumentVector(Table, Argv, Argc, &List, &Offending, (Control & 2) != 0,
                                          (Control & 4) != 0);
  if (Status == EFI_SUCCESS) {
    Check(Offending == nullptr, "no offending argument on success");
    UINTN Count = PositionalCount(List);
    for (UINTN Position = 0; Position < Count; Position++) {
      Check(PositionalValue(List, Position) != nullptr, "positions are dense");
    }
    Check(PositionalValue(List, Count) == nullptr, "nothing after the last position");
    for (const CHAR16 *Query : kQueries) {
      const CHAR16 *Value = OptionValue(List, Query);
      Check(Value == nullptr || HasOption(List, Query), "a value belongs to a present option");
    }
  } else {
    Check(Status == EFI_VOLUME_CORRUPTED, "only unknown options fail without injected faults");
    Check(List == nullptr, "no list on failure");
    Check(Offending != nullptr && IsOptionLike(Offending, (Control & 4) != 0, FALSE),
          "the offending argument is option-like");
    FreePool(Offending);
  }
  ReleaseArgumentList(List);
  FreePool(Argv);
  Check(Live->Model.Memory().OutstandingPoolAllocations() == PoolBefore, "pool balanced");
  return 0;
}
