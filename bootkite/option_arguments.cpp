// Boot-option mode: the load options tokenised (spaces, double quotes, carets) and read as the
// kernel path followed by flag and value pairs. The options are another program's bytes: they
// are read through a copy bounded by their stated size and terminated, whether or not they
// carry a terminator of their own. Relies on the loaded image, pool and the loader's messages.
#include "bootkite/loader_arguments.h"
#include "bootkite/loader_strings.h"
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/protocols.h"
#include "common/lib/strings.h"
#include "uefi/protocol/loaded_image.h"

namespace {

constexpr CHAR16 kSpace = u' ';
constexpr CHAR16 kCaret = u'^';
constexpr CHAR16 kQuote = u'"';

// The options as a NUL-terminated pool string, or NULL without pool.
CHAR16 *CopyLoadOptions(const EFI_LOADED_IMAGE_PROTOCOL *Loaded) {
  UINTN Characters = Loaded->LoadOptionsSize / sizeof(CHAR16);
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocatePool((Characters + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) {
    return nullptr;
  }
  CopyMem(Copy, Loaded->LoadOptions, Characters * sizeof(CHAR16));
  Copy[Characters] = 0;
  return Copy;
}

VOID Replace(CHAR16 **Slot, CHAR16 *Value) {
  if (*Slot != nullptr) {
    FreePool(*Slot);
  }
  *Slot = Value;
}

VOID Clear(CHAR16 **Slot) {
  Replace(Slot, nullptr);
}

// The flag and value pairs after the kernel path, up to the end of the options.
EFI_STATUS ReadFlags(const CHAR16 *Cursor, CHAR16 **FdtPath, CHAR16 **InitrdPath,
                     CHAR16 **CommandLine, UINTN *MachineNumber) {
  BOOLEAN AtagSeen = FALSE;
  BOOLEAN FdtSeen = FALSE;
  while (*Cursor != 0) {
    CHAR16 *Token = nullptr;
    EFI_STATUS Status = TakeNextToken(&Cursor, &Token);
    if (Status == EFI_NOT_FOUND) {
      // Spaces at the end; an empty quoted argument in the middle is passed over rather than
      // taken for the end, so that the flags after it are not lost.
      continue;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (!LooksLikeFlag(Token)) {
      ShowMessage(nullptr, STR_INVALID_FLAG, Token[0], Token[1]);
      FreePool(Token);
      return EFI_INVALID_PARAMETER;
    }
    CHAR16 Letter = Token[1];
    FreePool(Token);
    CHAR16 *Value = nullptr;
    Status = TakeNextToken(&Cursor, &Value);
    if (Status == EFI_NOT_FOUND) {
      ShowMessage(nullptr, STR_MISSING_VALUE, Letter);
      return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (LooksLikeFlag(Value)) {
      ShowMessage(nullptr, STR_MISSING_VALUE, Letter);
      FreePool(Value);
      return EFI_INVALID_PARAMETER;
    }
    switch (Letter) {
      case u'a':
        if (FdtSeen) {
          ShowMessage(nullptr, STR_ATAG_AND_FDT);
          FreePool(Value);
          return EFI_INVALID_PARAMETER;
        }
        *MachineNumber = StrDecimalToUintn(Value);
        FreePool(Value);
        AtagSeen = TRUE;
        break;
      case u'd':
        Replace(FdtPath, Value);
        if (AtagSeen) {
          ShowMessage(nullptr, STR_ATAG_AND_FDT);
          return EFI_INVALID_PARAMETER;
        }
        FdtSeen = TRUE;
        break;
      case u'c':
        Replace(CommandLine, Value);
        break;
      case u'f':
        Replace(InitrdPath, Value);
        break;
      default:
        ShowMessage(nullptr, STR_INVALID_FLAG, u'-', Letter);
        FreePool(Value);
        return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN LooksLikeFlag(const CHAR16 *Token) {
  return Token[0] == u'-' && Token[1] != 0 && Token[2] == 0 ? TRUE : FALSE;
}

EFI_STATUS TakeNextToken(const CHAR16 **Cursor, CHAR16 **Token) {
  const CHAR16 *At = *Cursor;
  while (*At == kSpace) {
    At++;
  }
  CHAR16 *Buffer = static_cast<CHAR16 *>(AllocatePool(StrSize(At)));
  if (Buffer == nullptr) {
    *Cursor = At;
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Length = 0;
  BOOLEAN Quoted = FALSE;
  while (*At != 0 && (*At != kSpace || Quoted)) {
    if (*At == kCaret) {
      At++;
      if (*At == 0) {
        break;
      }
      Buffer[Length++] = *At++;
    } else if (*At == kQuote) {
      Quoted = !Quoted;
      At++;
    } else {
      Buffer[Length++] = *At++;
    }
  }
  *Cursor = At;
  if (Length == 0) {
    FreePool(Buffer);
    return EFI_NOT_FOUND;
  }
  Buffer[Length] = 0;
  *Token = Buffer;
  return EFI_SUCCESS;
}

EFI_STATUS ReadOptionArguments(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath,
                               CHAR16 **CommandLine, UINTN *MachineNumber) {
  *KernelPath = nullptr;
  *FdtPath = nullptr;
  *InitrdPath = nullptr;
  *CommandLine = nullptr;
  *MachineNumber = LOADER_NO_MACHINE_NUMBER;

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = HandleProtocolInterface(gImageHandle, &kEfiLoadedImageProtocolGuid, &Loaded);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Loaded->LoadOptions == nullptr) {
    ShowUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *Options = CopyLoadOptions(Loaded);
  if (Options == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const CHAR16 *Cursor = Options;
  CHAR16 *Kernel = nullptr;
  Status = TakeNextToken(&Cursor, &Kernel);
  if (Status == EFI_NOT_FOUND) {
    ShowUsage(nullptr);
    Status = EFI_INVALID_PARAMETER;
    goto OnError;
  }
  if (EFI_ERROR(Status)) {
    goto OnError;
  }
  if (LooksLikeFlag(Kernel)) {
    ShowMessage(nullptr, STR_NO_KERNEL_PATH);
    FreePool(Kernel);
    Status = EFI_NOT_FOUND;
    goto OnError;
  }
  *KernelPath = Kernel;
  Status = ReadFlags(Cursor, FdtPath, InitrdPath, CommandLine, MachineNumber);
  if (EFI_ERROR(Status)) {
    goto OnError;
  }
  FreePool(Options);
  return EFI_SUCCESS;

OnError:
  Clear(KernelPath);
  Clear(FdtPath);
  Clear(InitrdPath);
  Clear(CommandLine);
  *MachineNumber = LOADER_NO_MACHINE_NUMBER;
  FreePool(Options);
  return Status;
}
