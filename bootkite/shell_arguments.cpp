// Shell mode: the shell's argument vector sorted by the shell command-line parser against the
// loader's four options, then checked and copied out. Relies on the shell library and parser,
// pool and the loader's messages.
#include "bootkite/loader_arguments.h"
#include "bootkite/loader_strings.h"
#include "bootkite/shell_library.h"
#include "bootkite/shell_parser.h"
#include "common/lib/globals.h"
#include "common/lib/pool.h"
#include "common/lib/strings.h"

namespace {

// The row with a null name ends the table for the lookup. Each option takes just the next
// argument, so in "-c a b" the value is a, and b counts as a positional.
const OPTION_SPEC kLoaderOptions[] = {
    {u"-f", OneValue}, {u"-d", OneValue}, {u"-c", OneValue}, {u"-a", OneValue}, {nullptr, FlagOnly},
};

// Characters leaves out the terminator, so the buffer has room for one more; null means that the
// allocation failed.
CHAR16 *CopyText(const CHAR16 *Text, UINTN Characters) {
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocatePool((Characters + 1) * sizeof(CHAR16)));
  if (Copy != nullptr) {
    StrnCpyS(Copy, Characters + 1, Text, Characters);
  }
  return Copy;
}

// The command line without a pair of double quotes around it (a lone quote stays).
CHAR16 *CopyCommandLine(const CHAR16 *Value) {
  UINTN Length = StrLen(Value);
  // The length test keeps a lone quote from serving as both ends. A quoted abc has length 5, so 3
  // characters are copied from index 1; a bare pair gives an empty string, not null.
  if (Length >= 2 && Value[0] == u'"' && Value[Length - 1] == u'"') {
    return CopyText(Value + 1, Length - 2);
  }
  return CopyText(Value, Length);
}

VOID Clear(CHAR16 **Slot) {
  if (*Slot != nullptr) {
    FreePool(*Slot);
    *Slot = nullptr;
  }
}

}  // namespace

// On success the strings are pool copies owned by the caller, because the list they come from is
// released here.
EFI_STATUS ReadShellArguments(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath,
                              CHAR16 **CommandLine, UINTN *MachineNumber) {
  *KernelPath = nullptr;
  *FdtPath = nullptr;
  *InitrdPath = nullptr;
  *CommandLine = nullptr;
  *MachineNumber = LOADER_NO_MACHINE_NUMBER;
  // This has to precede the parse, which reads the argument vector through the pointers found
  // here.
  if (EFI_ERROR(ShellLibraryInitialize(gImageHandle))) {
    return EFI_ABORTED;
  }
  ARG_LIST *List = nullptr;
  CHAR16 *Offending = nullptr;
  EFI_STATUS Status = ParseArgumentList(kLoaderOptions, &List, &Offending, TRUE, FALSE);
  if (EFI_ERROR(Status)) {
    // A refused argument arrives as a pool copy, freed once shown. The list is still null then, so
    // nothing else needs releasing.
    if (Status == EFI_VOLUME_CORRUPTED && Offending != nullptr) {
      ShowMessage(nullptr, STR_INVALID_PARAMETER, Offending);
      FreePool(Offending);
    }
    return Status;
  }

  const CHAR16 *Value = nullptr;
  Status = EFI_INVALID_PARAMETER;
  // Position 0 is the program's own name and position 1 the kernel path; a null list counts 0 and
  // ends here too.
  if (PositionalCount(List) != 2) {
    ShowUsage(nullptr);
    goto OnError;
  }
  Status = EFI_OUT_OF_RESOURCES;
  // Null stands both for an absent option and for one given without a value.
  Value = OptionValue(List, u"-a");
  if (Value != nullptr) {
    if (HasOption(List, u"-d")) {
      ShowMessage(nullptr, STR_ATAG_AND_FDT);
      goto OnError;
    }
    *MachineNumber = StrDecimalToUintn(Value);
  }
  Value = PositionalValue(List, 1);
  *KernelPath = CopyText(Value, StrLen(Value));
  if (*KernelPath == nullptr) {
    goto OnError;
  }
  Value = OptionValue(List, u"-d");
  if (Value != nullptr && (*FdtPath = CopyText(Value, StrLen(Value))) == nullptr) {
    goto OnError;
  }
  Value = OptionValue(List, u"-f");
  if (Value != nullptr && (*InitrdPath = CopyText(Value, StrLen(Value))) == nullptr) {
    goto OnError;
  }
  Value = OptionValue(List, u"-c");
  if (Value != nullptr && (*CommandLine = CopyCommandLine(Value)) == nullptr) {
    goto OnError;
  }
  ReleaseArgumentList(List);
  return EFI_SUCCESS;

OnError:
  // Clearing the slots leaves the caller nothing to free after a failure.
  ReleaseArgumentList(List);
  Clear(KernelPath);
  Clear(FdtPath);
  Clear(InitrdPath);
  Clear(CommandLine);
  *MachineNumber = LOADER_NO_MACHINE_NUMBER;
  return Status;
}
