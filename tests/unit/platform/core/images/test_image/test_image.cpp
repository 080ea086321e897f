// A small module for the image tests of the firmware model, built both as a driver image and as
// an application image. Its load options name what it does; its status reports what it saw.
// Relies on common/lib (image entry, globals, strings, protocols) and common/debug.
#include "common/debug/debug.h"
#include "common/lib/globals.h"
#include "common/lib/host/host_access.h"
#include "common/lib/image_entry.h"
#include "common/lib/strings.h"
#include "uefi/protocol/loaded_image.h"

extern "C" const CHAR8 kModuleImageName[] = "TestImage";

namespace {

// {5e1c3a52-7d61-4f0c-9a8e-3c2b1d0e4f77}
EFI_GUID gTestImageProtocolGuid = {
    0x5e1c3a52, 0x7d61, 0x4f0c, {0x9a, 0x8e, 0x3c, 0x2b, 0x1d, 0x0e, 0x4f, 0x77}};

// Data of this image: a second load of the same file must get its own copy.
UINT32 gCounter = 0;
UINT64 gInterface = 0x600d;

VOID EFIAPI LeftBehindNotify(EFI_EVENT, VOID *) {}

EFI_STATUS EFIAPI UnloadTestImage(EFI_HANDLE ImageHandle) {
  return gBS->UninstallProtocolInterface(ImageHandle, &gTestImageProtocolGuid, &gInterface);
}

bool Is(const CHAR16 *Options, const CHAR16 *Command) {
  return Options != nullptr && StrCmp(Options, Command) == 0;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &kEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const CHAR16 *Options = static_cast<const CHAR16 *>(Loaded->LoadOptions);
  if (Is(Options, u"counter")) {
    return ++gCounter;
  }
  if (Is(Options, u"options-size")) {
    return Loaded->LoadOptionsSize;
  }
  if (Is(Options, u"exit")) {
    CHAR16 *Data = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, 8, (VOID **)&Data))) {
      return EFI_OUT_OF_RESOURCES;
    }
    Data[0] = u'b';
    Data[1] = u'y';
    Data[2] = u'e';
    Data[3] = 0;
    gBS->Exit(ImageHandle, EFI_WARN_STALE_DATA, 8, Data);
    return EFI_DEVICE_ERROR;  // not reached
  }
  if (Is(Options, u"resident")) {
    Loaded->Unload = UnloadTestImage;
    return gBS->InstallProtocolInterface(&ImageHandle, &gTestImageProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gInterface);
  }
  if (Is(Options, u"fail")) {
    return EFI_DEVICE_ERROR;
  }
  if (Is(Options, u"print")) {
    DebugMessage(DEBUG_LEVEL_ERROR, "test image says %a\n", "hello");
    return EFI_SUCCESS;
  }
  if (Is(Options, u"handoff")) {
    const HOST_ACCESS_OPS *Ops = HostAccessCurrent();
    Ops->HandOff(Ops->Context, 0x48080000ull, 0x48000000ull, 0, 0, 0);
    return EFI_DEVICE_ERROR;  // the model ends the run instead
  }
  if (Is(Options, u"leave-event")) {
    EFI_EVENT Event = nullptr;
    return gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LeftBehindNotify, nullptr, &Event);
  }
  return EFI_SUCCESS;
}
