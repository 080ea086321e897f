// EFI_SHELL_PARAMETERS_PROTOCOL on an image handle: the command-line split and the installed
// record. Relies on common/lib pool and memory routines and on boot services.
#include "platform/drivers/shell_parameters.h"

#include "common/lib/containing_record.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"

namespace {

// Turns a command line into an argument array and publishes it on an image handle. The splitter
// runs the same pass twice, first to measure and then to fill one block sized from the counts.
// Installing wraps that block in a signed record and hands out only the protocol embedded in it.
// Uninstalling works back from that interface to the record, and withdraws the protocol before
// freeing the block and the record.
constexpr UINT32 kShellParametersSignature = SIGNATURE_32('S', 'H', 'P', 'A');

struct SHELL_PARAMETERS_INSTANCE {
  UINT32 Signature;
  EFI_SHELL_PARAMETERS_PROTOCOL Protocol;
};

BOOLEAN IsSeparator(CHAR16 Char) {
  return Char == u' ' || Char == u'\t';
}

// One pass over the line. Without Texts it only counts; with them it writes each argument's
// characters and its terminator and records where each argument starts.
VOID SplitPass(const CHAR16 *Line, UINTN *ArgumentCount, UINTN *CharacterCount, CHAR16 **Starts,
               CHAR16 *Texts) {
  UINTN Arguments = 0;
  // Counts terminators too, so it serves both as the space needed and as the next write position
  // in Texts.
  UINTN Characters = 0;
  BOOLEAN InArgument = FALSE;
  BOOLEAN Quoted = FALSE;
  for (const CHAR16 *Cursor = Line; *Cursor != 0; Cursor++) {
    CHAR16 Char = *Cursor;
    if (!Quoted && IsSeparator(Char)) {
      if (InArgument) {
        if (Texts != nullptr) {
          Texts[Characters] = 0;
        }
        Characters++;
        InArgument = FALSE;
      }
      continue;
    }
    // The argument is opened before the quote is examined, so "" still counts as one, holding just
    // its terminator.
    if (!InArgument) {
      if (Starts != nullptr) {
        Starts[Arguments] = Texts + Characters;
      }
      Arguments++;
      InArgument = TRUE;
    }
    if (Char == u'"') {
      Quoted = !Quoted;
      continue;
    }
    // Looking one ahead stays inside the string, since the current character is not the
    // terminator. Skipping to the quote here keeps it from toggling Quoted, inside a quoted
    // stretch as well: a^"b becomes a"b.
    if (Char == u'^' && Cursor[1] == u'"') {
      Cursor++;
      Char = u'"';
    }
    if (Texts != nullptr) {
      Texts[Characters] = Char;
    }
    Characters++;
  }
  // No separator follows the last argument, so it is closed here, even when its quote was never
  // closed.
  if (InArgument) {
    if (Texts != nullptr) {
      Texts[Characters] = 0;
    }
    Characters++;
  }
  *ArgumentCount = Arguments;
  *CharacterCount = Characters;
}

}  // namespace

EFI_STATUS ShellSplitCommandLine(const CHAR16 *CommandLine, CHAR16 ***Argv, UINTN *Argc) {
  if (CommandLine == nullptr || Argv == nullptr || Argc == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Arguments = 0;
  UINTN Characters = 0;
  SplitPass(CommandLine, &Arguments, &Characters, nullptr, nullptr);
  // Pointers come first so that both parts are aligned. For app "a b" there are 2 arguments and 8
  // characters with terminators: with 8-byte pointers, 24 bytes and then 16.
  UINTN PointerBytes = (Arguments + 1) * sizeof(CHAR16 *);
  CHAR16 **Block =
      static_cast<CHAR16 **>(AllocateZeroPool(PointerBytes + Characters * sizeof(CHAR16)));
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Texts = reinterpret_cast<CHAR16 *>(reinterpret_cast<UINT8 *>(Block) + PointerBytes);
  SplitPass(CommandLine, &Arguments, &Characters, Block, Texts);
  Block[Arguments] = nullptr;
  *Argv = Block;
  *Argc = Arguments;
  return EFI_SUCCESS;
}

EFI_STATUS ShellParametersInstall(EFI_HANDLE ImageHandle, const CHAR16 *CommandLine) {
  if (ImageHandle == nullptr || CommandLine == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SHELL_PARAMETERS_INSTANCE *Instance =
      static_cast<SHELL_PARAMETERS_INSTANCE *>(AllocateZeroPool(sizeof(*Instance)));
  if (Instance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = kShellParametersSignature;
  // A local copy, because the install call takes the handle by address; being non-null, it gets
  // the protocol added to it.
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status =
      ShellSplitCommandLine(CommandLine, &Instance->Protocol.Argv, &Instance->Protocol.Argc);
  if (Status != EFI_SUCCESS) {
    goto OnErrorFreeInstance;
  }
  Status = gBS->InstallProtocolInterface(&Handle, &kEfiShellParametersProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &Instance->Protocol);
  if (Status != EFI_SUCCESS) {
    goto OnErrorFreeArguments;
  }
  return EFI_SUCCESS;

// The labels fall through, releasing in reverse order of allocation.
OnErrorFreeArguments:
  FreePool(Instance->Protocol.Argv);
OnErrorFreeInstance:
  FreePool(Instance);
  return Status;
}

EFI_STATUS ShellParametersUninstall(EFI_HANDLE ImageHandle) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &kEfiShellParametersProtocolGuid, &Interface);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  SHELL_PARAMETERS_INSTANCE *Instance = BASE_CR(Interface, SHELL_PARAMETERS_INSTANCE, Protocol);
  if (Instance->Signature != kShellParametersSignature) {
    // Someone else's record: not ours to free.
    return EFI_INVALID_PARAMETER;
  }
  // Must succeed before anything is freed: on failure the interface stays published and its memory
  // must remain valid.
  Status = gBS->UninstallProtocolInterface(ImageHandle, &kEfiShellParametersProtocolGuid,
                                           &Instance->Protocol);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  FreePool(Instance->Protocol.Argv);
  FreePool(Instance);
  return EFI_SUCCESS;
}
