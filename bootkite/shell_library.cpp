// The loader's link to the UEFI Shell: finds the shell protocols at start-up, hands out the
// argument vector and switches page-break mode. Relies on boot services (OpenProtocol,
// LocateProtocol, CloseProtocol) and the shell declarations in uefi/protocol.
#include "bootkite/shell_library.h"

#include "bootkite/shell_interface.h"
#include "common/lib/globals.h"
#include "uefi/protocol/shell.h"
#include "uefi/protocol/shell_parameters.h"

namespace {

EFI_HANDLE mImageHandle;
EFI_BOOT_SERVICES *mBootServices;
EFI_SHELL_PROTOCOL *mShell;
BOOLEAN mShellOpenedOnImage;
EFI_SHELL_PARAMETERS_PROTOCOL *mParameters;
EFI_SHELL_INTERFACE *mOldShell;
BOOLEAN mInitialized;

VOID *OpenOnImage(EFI_HANDLE ImageHandle, const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (gBS->OpenProtocol(ImageHandle, Guid, &Interface, ImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS) {
    return nullptr;
  }
  return Interface;
}

// What HandleProtocol finds for Guid on Handle, or NULL.
VOID *Find(EFI_HANDLE Handle, const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  return gBS->HandleProtocol(Handle, Guid, &Interface) == EFI_SUCCESS ? Interface : nullptr;
}

// TRUE when what the last initialisation found is still what this firmware has for ImageHandle.
// Handles and tables of a firmware that is gone may have the same values as the current ones
// (a host model built where the last one was), so the protocols themselves are looked up again.
BOOLEAN StateIsCurrent(EFI_HANDLE ImageHandle) {
  if (!mInitialized || ImageHandle != mImageHandle || gBS != mBootServices) {
    return FALSE;
  }
  if (Find(ImageHandle, &kEfiShellParametersProtocolGuid) != mParameters) {
    return FALSE;
  }
  if (mParameters == nullptr && Find(ImageHandle, &kEfiShellInterfaceGuid) != mOldShell) {
    return FALSE;
  }
  if (mShellOpenedOnImage) {
    return Find(ImageHandle, &kEfiShellProtocolGuid) == mShell;
  }
  VOID *Interface = nullptr;
  if (gBS->LocateProtocol(&kEfiShellProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) {
    Interface = nullptr;
  }
  return Interface == mShell;
}

}  // namespace

EFI_STATUS ShellLibraryInitialize(EFI_HANDLE ImageHandle) {
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  if (StateIsCurrent(ImageHandle)) {
    return EFI_SUCCESS;
  }
  // A run that never came back to its teardown (the kernel was entered, or the host model ended
  // the run) leaves pointers into a firmware that is gone: forget them, closing nothing.
  mInitialized = FALSE;
  mParameters = nullptr;
  mOldShell = nullptr;
  mImageHandle = ImageHandle;
  mBootServices = gBS;
  mShell = static_cast<EFI_SHELL_PROTOCOL *>(OpenOnImage(ImageHandle, &kEfiShellProtocolGuid));
  mShellOpenedOnImage = mShell != nullptr;
  if (mShell == nullptr) {
    VOID *Interface = nullptr;
    if (gBS->LocateProtocol(&kEfiShellProtocolGuid, nullptr, &Interface) == EFI_SUCCESS) {
      mShell = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
    }
  }
  mParameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(
      OpenOnImage(ImageHandle, &kEfiShellParametersProtocolGuid));
  if (mParameters == nullptr) {
    mOldShell =
        static_cast<EFI_SHELL_INTERFACE *>(OpenOnImage(ImageHandle, &kEfiShellInterfaceGuid));
  }
  mInitialized = TRUE;
  return EFI_SUCCESS;
}

VOID ShellLibraryTeardown() {
  if (!mInitialized) {
    return;
  }
  if (mShellOpenedOnImage) {
    gBS->CloseProtocol(mImageHandle, &kEfiShellProtocolGuid, mImageHandle, nullptr);
  }
  if (mParameters != nullptr) {
    gBS->CloseProtocol(mImageHandle, &kEfiShellParametersProtocolGuid, mImageHandle, nullptr);
  }
  if (mOldShell != nullptr) {
    gBS->CloseProtocol(mImageHandle, &kEfiShellInterfaceGuid, mImageHandle, nullptr);
  }
  mShell = nullptr;
  mShellOpenedOnImage = FALSE;
  mParameters = nullptr;
  mOldShell = nullptr;
  mImageHandle = nullptr;
  mBootServices = nullptr;
  mInitialized = FALSE;
}

BOOLEAN ShellLibraryHasArguments() {
  return mParameters != nullptr || mOldShell != nullptr;
}

BOOLEAN ShellLibraryGetArguments(CHAR16 *const **Argv, UINTN *Argc) {
  if (mParameters != nullptr) {
    *Argv = mParameters->Argv;
    *Argc = mParameters->Argc;
    return TRUE;
  }
  if (mOldShell != nullptr) {
    *Argv = mOldShell->Argv;
    *Argc = mOldShell->Argc;
    return TRUE;
  }
  return FALSE;
}

EFI_SHELL_PROTOCOL *ShellLibraryShell() {
  return mShell;
}

VOID ShellLibraryEnablePageBreak() {
  if (mShell != nullptr) {
    mShell->EnablePageBreak();
  }
}
