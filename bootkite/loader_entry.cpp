// Bootkite's image entry and LoaderMain: the invocation mode chosen (shell parameters on the
// image handle or not), the arguments read and turned into device paths, the memory base found
// and the kernel starter called; every failure ends in the one summary line. Relies on the
// argument readers, the path conversion, the string package, the memory base, the starters and
// the library set-up (common/lib/image_entry.cpp calls ModuleEntry).
#include "bootkite/atag_launch.h"
#include "bootkite/hob_walk.h"
#include "bootkite/launch.h"
#include "bootkite/loader_arguments.h"
#include "bootkite/loader_paths.h"
#include "bootkite/loader_strings.h"
#include "bootkite/memory_base.h"
#include "bootkite/shell_library.h"
#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "common/lib/pool.h"
#include "common/lib/protocols.h"
#include "common/lib/strings.h"
#include "uefi/pi/hob.h"
#include "uefi/protocol/shell_parameters.h"

extern "C" const CHAR8 kModuleImageName[] = "Bootkite";

EFI_STATUS LoaderMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

struct LOADER_REQUEST {
  CHAR16 *KernelText;
  CHAR16 *FdtText;
  CHAR16 *InitrdText;
  CHAR16 *CommandLine;
  UINTN MachineNumber;
  EFI_DEVICE_PATH_PROTOCOL *KernelPath;
  EFI_DEVICE_PATH_PROTOCOL *FdtPath;
  EFI_DEVICE_PATH_PROTOCOL *InitrdPath;
  CHAR8 *AsciiCommandLine;
};

VOID FreeIfHeld(VOID *Buffer) {
  if (Buffer != nullptr) {
    FreePool(Buffer);
  }
}

VOID ReleaseRequest(LOADER_REQUEST *Request) {
  FreeIfHeld(Request->KernelText);
  FreeIfHeld(Request->FdtText);
  FreeIfHeld(Request->InitrdText);
  FreeIfHeld(Request->CommandLine);
  FreeIfHeld(Request->KernelPath);
  FreeIfHeld(Request->FdtPath);
  FreeIfHeld(Request->InitrdPath);
  FreeIfHeld(Request->AsciiCommandLine);
}

// The kernel's command line is bytes: each character is narrowed to its low byte.
CHAR8 *NarrowCommandLine(const CHAR16 *Wide) {
  UINTN Length = StrLen(Wide);
  CHAR8 *Narrow = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  if (Narrow == nullptr) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Narrow[Index] = static_cast<CHAR8>(Wide[Index] & 0xFF);
  }
  Narrow[Length] = 0;
  return Narrow;
}

}  // namespace

EFI_STATUS LoaderMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) SystemTable;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  if (EFI_ERROR(LocateProtocolInterface(&kEfiDevicePathFromTextProtocolGuid, &FromText))) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(RegisterLoaderStrings(ImageHandle))) {
    return EFI_NOT_FOUND;
  }

  LOADER_REQUEST Request{};
  Request.MachineNumber = LOADER_NO_MACHINE_NUMBER;
  EFI_PHYSICAL_ADDRESS MemoryBase = 0;
  VOID *Parameters = nullptr;
  EFI_STATUS Status;
  if (HandleProtocolInterface(ImageHandle, &kEfiShellParametersProtocolGuid, &Parameters) ==
      EFI_SUCCESS) {
    Status = ReadShellArguments(&Request.KernelText, &Request.FdtText, &Request.InitrdText,
                                &Request.CommandLine, &Request.MachineNumber);
    if (EFI_ERROR(Status)) {
      goto Done;
    }
    OfferPathToShell(FromText, &Request.KernelText, &Request.KernelPath);
    OfferPathToShell(FromText, &Request.FdtText, &Request.FdtPath);
    OfferPathToShell(FromText, &Request.InitrdText, &Request.InitrdPath);
  } else {
    Status = ReadOptionArguments(&Request.KernelText, &Request.FdtText, &Request.InitrdText,
                                 &Request.CommandLine, &Request.MachineNumber);
    if (EFI_ERROR(Status)) {
      goto Done;
    }
  }

  Status = EFI_INVALID_PARAMETER;
  if (!ConvertPathText(FromText, &Request.KernelText, &Request.KernelPath) ||
      !ConvertPathText(FromText, &Request.FdtText, &Request.FdtPath) ||
      !ConvertPathText(FromText, &Request.InitrdText, &Request.InitrdPath)) {
    goto Done;
  }
  if (Request.CommandLine != nullptr) {
    Request.AsciiCommandLine = NarrowCommandLine(Request.CommandLine);
    if (Request.AsciiCommandLine == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      goto Done;
    }
  }

  Status = FindSystemMemoryBase(&MemoryBase);
  if (EFI_ERROR(Status)) {
    goto Done;
  }
  if (Request.MachineNumber != LOADER_NO_MACHINE_NUMBER) {
    Status = LaunchWithAtags(MemoryBase, Request.KernelPath, Request.InitrdPath,
                             Request.AsciiCommandLine, Request.MachineNumber);
  } else {
    Status = LaunchWithDeviceTree(MemoryBase, Request.KernelPath, Request.InitrdPath,
                                  Request.FdtPath, Request.AsciiCommandLine);
  }

Done:
  ReleaseRequest(&Request);
  if (EFI_ERROR(Status)) {
    ShowMessage(nullptr, STR_LOADER_ERROR, Status);
  }
  RemoveLoaderStrings();
  return Status;
}

// The set-up steps the loader adds to the library's: the HOB list (absent on U-Boot, which
// describes its RAM in the memory map alone) and the shell library (absent in boot-option
// mode); then LoaderMain and the shell library's teardown.
EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  VOID *HobList = nullptr;
  if (EfiGetSystemConfigurationTable(&kEfiHobListGuid, &HobList) == EFI_SUCCESS) {
    HobListInitialize(SystemTable);
  }
  ShellLibraryInitialize(ImageHandle);
  EFI_STATUS Status = LoaderMain(ImageHandle, SystemTable);
  ShellLibraryTeardown();
  return Status;
}
