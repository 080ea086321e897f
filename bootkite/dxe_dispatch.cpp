// The dispatcher call (dxe_dispatch.h). Relies on protocols.h for the configuration table.
#include "bootkite/dxe_dispatch.h"

#include "common/lib/protocols.h"
#include "uefi/pi/dxe_services.h"

EFI_STATUS RunDxeDispatcher() {
  EFI_DXE_SERVICES *Dxe = nullptr;
  if (EfiGetSystemConfigurationTable(&kDxeServicesTableGuid, &Dxe) != EFI_SUCCESS ||
      Dxe == nullptr || Dxe->Hdr.Signature != DXE_SERVICES_SIGNATURE || Dxe->Dispatch == nullptr) {
    return EFI_NOT_FOUND;
  }
  return Dxe->Dispatch();
}
