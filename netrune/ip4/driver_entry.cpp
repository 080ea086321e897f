// Netrune's image entry: the name its assertion lines carry and ModuleEntry, which the library
// set-up (common/lib/image_entry.cpp) calls once the table pointers and the UART are ready. It
// locates the deferred-procedure protocol, sets the image's unload, watches for IPsec and
// installs the driver binding (with the component names when the board turns them on). Relies
// on the driver binding, netlib's DPC wrapper and unload, and the board settings.
#include "board_settings.h"
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "netrune/ip4/driver.h"
#include "netrune/netlib/deferred.h"
#include "netrune/netlib/driver_unload.h"
#include "netrune/netlib/packet.h"
#include "uefi/protocol/ipsec2.h"
#include "uefi/protocol/loaded_image.h"

extern "C" const CHAR8 kModuleImageName[] = "Netrune";

namespace {

VOID *mIpSecRegistration = nullptr;

// Runs once, at the signal right after registration: from then on the transmit and receive
// paths look for the IPsec protocol themselves.
VOID EFIAPI Ip4IpSecNotify(EFI_EVENT Event, VOID *Context) {
  gBS->CloseEvent(Event);
  IpSecPresent = TRUE;
}

EFI_STATUS WatchIpSec() {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4IpSecNotify, nullptr, &Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->RegisterProtocolNotify(&kEfiIpsec2ProtocolGuid, Event, &mIpSecRegistration);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Event);
    return Status;
  }
  return gBS->SignalEvent(Event);
}

EFI_STATUS InstallDriverBinding(EFI_HANDLE ImageHandle) {
  gIp4DriverBinding.ImageHandle = ImageHandle;
  gIp4DriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
#if BOARD_NETRUNE_COMPONENT_NAME && BOARD_NETRUNE_COMPONENT_NAME2
  return gBS->InstallMultipleProtocolInterfaces(
      &Handle, &kEfiDriverBindingProtocolGuid, &gIp4DriverBinding, &kEfiComponentNameProtocolGuid,
      &gIp4ComponentName, &kEfiComponentName2ProtocolGuid, &gIp4ComponentName2, nullptr);
#elif BOARD_NETRUNE_COMPONENT_NAME
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &kEfiDriverBindingProtocolGuid,
                                                &gIp4DriverBinding, &kEfiComponentNameProtocolGuid,
                                                &gIp4ComponentName, nullptr);
#elif BOARD_NETRUNE_COMPONENT_NAME2
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &kEfiDriverBindingProtocolGuid,
                                                &gIp4DriverBinding, &kEfiComponentName2ProtocolGuid,
                                                &gIp4ComponentName2, nullptr);
#else
  return gBS->InstallProtocolInterface(&Handle, &kEfiDriverBindingProtocolGuid,
                                       EFI_NATIVE_INTERFACE, &gIp4DriverBinding);
#endif
}

}  // namespace

EFI_STATUS EFIAPI Ip4DriverUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = NetDriverUnload(ImageHandle);
  if (!EFI_ERROR(Status)) {
    // The packet records kept for reuse go back before the image does.
    NetPacketReleaseCache();
  }
  return Status;
}

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Every completion of the driver runs as a deferred procedure: without the protocol nothing
  // could work, and a firmware that lacks it gets a status rather than a driver.
  EFI_STATUS Status = NetDeferredSetUp();
  if (EFI_ERROR(Status)) {
    DEBUG_MSG(DEBUG_LEVEL_ERROR, "Netrune: no deferred procedure call protocol (%r)\n", Status);
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &kEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LoadedImage->Unload = Ip4DriverUnload;
  Status = WatchIpSec();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return InstallDriverBinding(ImageHandle);
}
