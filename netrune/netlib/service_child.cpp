// Service-binding children (service_child.h): create and destroy through the binding found on
// the controller. Relies on gBS and the service binding record.
#include "netrune/netlib/service_child.h"

#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "uefi/protocol/service_binding.h"

// Making or removing a network child takes two steps: look up the service binding on the
// controller, then let that binding do the work. Create and destroy share the lookup helper, and a
// failed lookup ends either one before the binding is touched. No state is kept between calls, so
// the caller must hold on to the child handle and pass it back with the same binding GUID to
// destroy it.
static EFI_STATUS NetOpenServiceBinding(EFI_HANDLE Controller, EFI_HANDLE Image,
                                        const EFI_GUID *ServiceBindingGuid,
                                        EFI_SERVICE_BINDING_PROTOCOL **Service) {
  *Service = nullptr;
  // A GET_PROTOCOL open only fetches the interface and needs no matching CloseProtocol, which is
  // why neither caller closes anything afterwards.
  return gBS->OpenProtocol(Controller, ServiceBindingGuid, (VOID **)Service, Image, Controller,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

EFI_STATUS NetServiceChildCreate(EFI_HANDLE Controller, EFI_HANDLE Image,
                                 const EFI_GUID *ServiceBindingGuid, EFI_HANDLE *ChildHandle) {
  ASSERT(ServiceBindingGuid != nullptr && ChildHandle != nullptr);

  EFI_SERVICE_BINDING_PROTOCOL *Service;
  EFI_STATUS Status = NetOpenServiceBinding(Controller, Image, ServiceBindingGuid, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Service->CreateChild(Service, ChildHandle);
}

EFI_STATUS NetServiceChildDestroy(EFI_HANDLE Controller, EFI_HANDLE Image,
                                  const EFI_GUID *ServiceBindingGuid, EFI_HANDLE ChildHandle) {
  ASSERT(ServiceBindingGuid != nullptr);

  EFI_SERVICE_BINDING_PROTOCOL *Service;
  EFI_STATUS Status = NetOpenServiceBinding(Controller, Image, ServiceBindingGuid, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Service->DestroyChild(Service, ChildHandle);
}
