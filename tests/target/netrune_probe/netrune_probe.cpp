// NetruneProbe, a test application for a firmware running PlatformSupport and Netrune: connects
// the network controllers (so that MNP, ARP and then Netrune bind), gives the IPv4 service a
// static address through EFI_IP4_CONFIG2_PROTOCOL, says it is ready on the console, and keeps
// polling while its UDP echo service (a header of its own over an EFI_IP4_PROTOCOL child of
// protocol 17) answers the peer and the driver answers pings; the peer's "stop" ends that. Then
// it stops the drivers with DisconnectController while its child still holds the "stop"
// datagram, unloads Netrune, and compares the firmware's boot-services data with what it was at
// the start. Relies on the Config2, IPv4 and driver-binding declarations, common/lib and
// common/print, and the probe's UDP endpoint and echo service.
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/image_entry.h"
#include "common/lib/memory.h"
#include "common/lib/protocols.h"
#include "common/lib/strings.h"
#include "common/print/print.h"
#include "tests/target/netrune_probe/boot_data_pages.h"
#include "tests/target/netrune_probe/udp_echo.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/ip4_config2.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/simple_network.h"

extern "C" const CHAR8 kModuleImageName[] = "NetruneProbe";

namespace {

// The address the probe takes on the link to the Linux side of the namespace.
const UINT8 kStation[4] = {10, 91, 0, 2};
const UINT8 kSubnetMask[4] = {255, 255, 255, 0};
const UINT16 kEchoPort = 7;
// How long the probe serves before it gives up on the peer's "stop", in stalls of 1 ms.
const UINTN kServeMilliseconds = 120000;
const UINTN kPollMicroseconds = 1000;
const UINT32 kEchoBufferSize = 65507;

// Every network controller connected, children included, twice: Netrune binds only once the
// MNP and ARP drivers have put their service bindings on the controller.
VOID ConnectNetworkControllers() {
  for (UINTN Pass = 0; Pass < 2; Pass++) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &kEfiSimpleNetworkProtocolGuid, nullptr,
                                          &Count, &Handles))) {
      return;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    }
    gBS->FreePool(Handles);
  }
}

// The first controller with Netrune's service binding and Config2 protocol.
EFI_STATUS FindIp4Controller(EFI_HANDLE *Controller, EFI_IP4_CONFIG2_PROTOCOL **Config2) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &kEfiIp4ServiceBindingProtocolGuid,
                                              nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count && EFI_ERROR(Status); Index++) {
    Status = HandleProtocolInterface(Handles[Index], &kEfiIp4Config2ProtocolGuid, Config2);
    *Controller = Handles[Index];
  }
  gBS->FreePool(Handles);
  return Status;
}

// The static policy and the probe's address, then the interface information read back.
EFI_STATUS UseStaticAddress(EFI_IP4_CONFIG2_PROTOCOL *Config2) {
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  EFI_STATUS Status = Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetruneProbe: FAIL: Config2 static policy: %r\r\n", Status);
    return Status;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual;
  CopyMem(Manual.Address.Addr, kStation, sizeof(kStation));
  CopyMem(Manual.SubnetMask.Addr, kSubnetMask, sizeof(kSubnetMask));
  Status = Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetruneProbe: FAIL: Config2 manual address: %r\r\n", Status);
    return Status;
  }
  // The record is followed by the route table; two routes at most here.
  UINT8 Buffer[sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + 4 * sizeof(EFI_IP4_ROUTE_TABLE)];
  UINTN Size = sizeof(Buffer);
  Status = Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetruneProbe: FAIL: Config2 interface information: %r\r\n", Status);
    return Status;
  }
  const EFI_IP4_CONFIG2_INTERFACE_INFO *Info = (const EFI_IP4_CONFIG2_INTERFACE_INFO *)Buffer;
  const UINT8 *Mac = Info->HwAddress.Addr;
  const UINT8 *Address = Info->StationAddress.Addr;
  ConsolePrint(u"NetruneProbe: %s (%02x:%02x:%02x:%02x:%02x:%02x) has %d.%d.%d.%d, %d routes\r\n",
               Info->Name, Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5], Address[0], Address[1],
               Address[2], Address[3], Info->RouteTableSize);
  if (CompareMem(Address, kStation, sizeof(kStation)) != 0) {
    ConsolePrint(u"NetruneProbe: FAIL: the address was not applied\r\n");
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Serves the echo until "stop" comes or the time is up. The idle event's check lets the
// firmware run its timers (the MNP's polling, Netrune's tick) between polls.
EFI_STATUS Serve(UDP_ENDPOINT *Endpoint, UDP_ECHO *Echo) {
  EFI_EVENT Idle = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &Idle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Waited = 0; Waited < kServeMilliseconds && !Echo->Stopped; Waited++) {
    UdpEndpointPoll(Endpoint);
    BOOLEAN Event = FALSE;
    Status = UdpEchoStep(Echo, &Event);
    if (EFI_ERROR(Status)) {
      ConsolePrint(u"NetruneProbe: FAIL: echo service: %r\r\n", Status);
      break;
    }
    const UINT8 *Peer = Echo->LastPeer.Addr;
    if (Event && !Echo->Stopped) {
      ConsolePrint(u"NetruneProbe: echoed %d bytes to %d.%d.%d.%d:%d\r\n", Echo->LastLength,
                   Peer[0], Peer[1], Peer[2], Peer[3], Echo->LastPeerPort);
    } else if (Event) {
      ConsolePrint(u"NetruneProbe: stop from %d.%d.%d.%d:%d after %d echoes (%ld bytes)\r\n",
                   Peer[0], Peer[1], Peer[2], Peer[3], Echo->LastPeerPort, Echo->Echoed,
                   Echo->EchoedBytes);
    }
    gBS->CheckEvent(Idle);
    gBS->Stall(kPollMicroseconds);
  }
  gBS->CloseEvent(Idle);
  if (!EFI_ERROR(Status) && !Echo->Stopped) {
    ConsolePrint(u"NetruneProbe: FAIL: no stop within %d ms\r\n", kServeMilliseconds);
    Status = EFI_TIMEOUT;
  }
  for (UINTN Reason = 0; Reason < UdpRefusalCount; Reason++) {
    if (Endpoint->Refused[Reason] != 0) {
      ConsolePrint(u"NetruneProbe: %ld datagrams refused: %a\r\n", Endpoint->Refused[Reason],
                   UdpRefusalName((UDP_REFUSAL)Reason));
    }
  }
  return Status;
}

// Whether the image's file is Name (the last file-path node of its loaded image).
BOOLEAN ImageFileIs(EFI_HANDLE Image, const CHAR16 *Name) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(HandleProtocolInterface(Image, &kEfiLoadedImageProtocolGuid, &Loaded)) ||
      Loaded->FilePath == nullptr) {
    return FALSE;
  }
  const CHAR16 *File = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Loaded->FilePath; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_FILEPATH_DP) {
      File = ((const FILEPATH_DEVICE_PATH *)Node)->PathName;
    }
  }
  if (File == nullptr) {
    return FALSE;
  }
  while (*File == u'/' || *File == u'\\') {
    File++;
  }
  return StrCmp(File, Name) == 0;
}

// The image that installed a driver binding and was loaded from Name.
EFI_STATUS FindDriverImage(const CHAR16 *Name, EFI_HANDLE *Image) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &kEfiDriverBindingProtocolGuid, nullptr,
                                              &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count && EFI_ERROR(Status); Index++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (!EFI_ERROR(
            HandleProtocolInterface(Handles[Index], &kEfiDriverBindingProtocolGuid, &Binding)) &&
        ImageFileIs(Binding->ImageHandle, Name)) {
      *Image = Binding->ImageHandle;
      Status = EFI_SUCCESS;
    }
  }
  gBS->FreePool(Handles);
  return Status;
}

// The drivers stopped on the controller while the endpoint's child still holds a datagram,
// then Netrune unloaded: nothing of the IPv4 layer may be left.
EFI_STATUS StopDrivers(EFI_HANDLE Controller, UDP_ENDPOINT *Endpoint) {
  EFI_STATUS Status = gBS->DisconnectController(Controller, nullptr, nullptr);
  ConsolePrint(u"NetruneProbe: DisconnectController: %r\r\n", Status);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Netrune's Stop destroyed the child and took back what it held.
  UdpEndpointForget(Endpoint);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &kEfiIp4ProtocolGuid, nullptr, &Count, &Handles))) {
    gBS->FreePool(Handles);
  }
  VOID *Binding = nullptr;
  BOOLEAN ServiceLeft =
      !EFI_ERROR(HandleProtocolInterface(Controller, &kEfiIp4ServiceBindingProtocolGuid, &Binding));
  if (Count != 0 || ServiceLeft) {
    ConsolePrint(u"NetruneProbe: FAIL: %d IPv4 children and %d service bindings left\r\n", Count,
                 ServiceLeft ? 1 : 0);
    return EFI_DEVICE_ERROR;
  }
  ConsolePrint(u"NetruneProbe: no IPv4 service or child left\r\n");
  EFI_HANDLE Netrune = nullptr;
  Status = FindDriverImage(u"Netrune.efi", &Netrune);
  if (!EFI_ERROR(Status)) {
    Status = gBS->UnloadImage(Netrune);
  }
  ConsolePrint(u"NetruneProbe: Netrune unloaded: %r\r\n", Status);
  return Status;
}

}  // namespace

EFI_STATUS ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  EFI_STATUS Status;
  UINT64 PagesBefore = BootServicesDataPages(&Status);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetruneProbe: FAIL: memory map: %r\r\n", Status);
    return Status;
  }
  UINT8 *Buffer = nullptr;
  Status = gBS->AllocatePool(EfiLoaderData, kEchoBufferSize, (VOID **)&Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ConnectNetworkControllers();
  EFI_HANDLE Controller = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  UDP_ENDPOINT Endpoint;
  UDP_ECHO Echo;
  EFI_IP4_CONFIG_DATA Config = {};
  Config.DefaultProtocol = EFI_IP_PROTO_UDP;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  Status = FindIp4Controller(&Controller, &Config2);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetruneProbe: FAIL: no controller with Netrune's IPv4 service: %r\r\n", Status);
    goto OnErrorBuffer;
  }
  Status = UseStaticAddress(Config2);
  if (EFI_ERROR(Status)) {
    goto OnErrorBuffer;
  }
  Status = UdpEndpointOpen(&Endpoint, Controller, &Config);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"NetruneProbe: FAIL: IPv4 child for UDP: %r\r\n", Status);
    goto OnErrorBuffer;
  }
  UdpEchoInit(&Echo, &Endpoint, kEchoPort, Buffer, kEchoBufferSize);
  ConsolePrint(u"NetruneProbe: ready at %d.%d.%d.%d, echo on UDP port %d\r\n", kStation[0],
               kStation[1], kStation[2], kStation[3], kEchoPort);
  Status = Serve(&Endpoint, &Echo);
  if (EFI_ERROR(Status)) {
    UdpEndpointClose(&Endpoint);
    goto OnErrorBuffer;
  }
  Status = StopDrivers(Controller, &Endpoint);
  if (EFI_ERROR(Status)) {
    goto OnErrorBuffer;
  }
  gBS->FreePool(Buffer);
  {
    EFI_STATUS MapStatus;
    UINT64 PagesAfter = BootServicesDataPages(&MapStatus);
    BOOLEAN Same = !EFI_ERROR(MapStatus) && PagesAfter == PagesBefore;
    ConsolePrint(u"NetruneProbe: boot-services data: %ld pages before, %ld after%s\r\n",
                 PagesBefore, PagesAfter, Same ? u": all given back" : u"");
    if (!Same) {
      ConsolePrint(u"NetruneProbe: FAIL: the drivers did not give everything back\r\n");
      Status = EFI_DEVICE_ERROR;
    }
  }
  ConsolePrint(u"NetruneProbe: done: %r\r\n", Status);
  return Status;

OnErrorBuffer:
  gBS->FreePool(Buffer);
  ConsolePrint(u"NetruneProbe: done: %r\r\n", Status);
  return Status;
}
