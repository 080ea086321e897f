// The install and uninstall of a scripted service double's binding. Host code for tests.
#include "tests/support/service_binding_slot.h"

// Tracks one installed binding through Controller_ alone, which is set only after a successful
// install and cleared only after a successful uninstall, so a failed step leaves the slot as it
// was.
EFI_STATUS ServiceBindingSlot::InstallOn(EFI_HANDLE Controller) {
  if (Installed()) {
    return EFI_ALREADY_STARTED;
  }
  EFI_HANDLE Handle = Controller;
  EFI_STATUS Status = Bs_->InstallProtocolInterface(&Handle, Guid_, EFI_NATIVE_INTERFACE, Binding_);
  if (Status == EFI_SUCCESS) {
    Controller_ = Handle;
  }
  return Status;
}

EFI_STATUS ServiceBindingSlot::Uninstall(const std::function<EFI_HANDLE()> &NextChild) {
  if (!Installed()) {
    return EFI_NOT_STARTED;
  }
  // DestroyChild must make NextChild move on; a callback that kept naming the same child would
  // loop forever.
  for (EFI_HANDLE Child = NextChild(); Child != nullptr; Child = NextChild()) {
    EFI_STATUS Status = Binding_->DestroyChild(Binding_, Child);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }
  EFI_STATUS Status = Bs_->UninstallProtocolInterface(Controller_, Guid_, Binding_);
  if (Status == EFI_SUCCESS) {
    Controller_ = nullptr;
  }
  return Status;
}
