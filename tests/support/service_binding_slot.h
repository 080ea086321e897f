// Where a scripted service double's binding is installed: the controller it went on, the install
// and the uninstall that first destroys, through the binding itself, the children still made
// through it. Shared by the DHCP4 and MTFTP4 doubles. Host code for tests, written against the
// boot-services table it is given.
#pragma once

#include <functional>

#include "uefi/protocol/service_binding.h"
#include "uefi/system_table.h"

class ServiceBindingSlot {
 public:
  // Binding must outlive the slot; Guid names the service binding it is installed under.
  ServiceBindingSlot(EFI_BOOT_SERVICES *BootServices, const EFI_GUID *Guid,
                     EFI_SERVICE_BINDING_PROTOCOL *Binding)
      : Bs_(BootServices), Guid_(Guid), Binding_(Binding) {}

  bool Installed() const { return Controller_ != nullptr; }
  EFI_HANDLE Controller() const { return Controller_; }

  // Installs the binding on Controller (none: a new handle); EFI_ALREADY_STARTED when installed.
  EFI_STATUS InstallOn(EFI_HANDLE Controller);
  // Destroys the child NextChild names until it names none (the first failure ends it with its
  // status), then uninstalls the binding; EFI_NOT_STARTED when not installed.
  EFI_STATUS Uninstall(const std::function<EFI_HANDLE()> &NextChild);

 private:
  EFI_BOOT_SERVICES *Bs_;
  const EFI_GUID *Guid_;
  EFI_SERVICE_BINDING_PROTOCOL *Binding_;
  EFI_HANDLE Controller_ = nullptr;
};
