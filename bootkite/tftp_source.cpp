// TftpSource: an IPv4 node followed by a file path on a handle with the MTFTP4 service is a
// download from the TFTP server the node names. The address comes from a DHCP4 child unless the
// node gives a static one; the MTFTP4 child is configured with it and the file is read by
// tftp_download.h. Both children are made and destroyed within the load. Relies on gBS, the
// DHCP4 and MTFTP4 declarations, path_nodes.h, tftp_download.h and ConsolePrint.
#include "bootkite/image_source.h"
#include "bootkite/path_nodes.h"
#include "bootkite/tftp_download.h"
#include "bootkite/tftp_refusals.h"
#include "common/lib/device_path.h"
#include "common/lib/globals.h"
#include "common/lib/memory.h"
#include "common/lib/pool.h"
#include "common/lib/strings.h"
#include "common/print/print.h"
#include "common/wire/dhcp.h"
#include "uefi/protocol/dhcp4.h"
#include "uefi/protocol/mtftp4.h"

namespace {

constexpr UINT16 kMtftp4TryCount = 6;
constexpr UINT16 kMtftp4TimeoutSeconds = 4;

// The parameter request list the DHCP4 child sends: subnet mask and router.
struct DHCP_REQUEST_OPTION {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[2];
};
static_assert(OFFSET_OF(DHCP_REQUEST_OPTION, Data) == OFFSET_OF(EFI_DHCP4_PACKET_OPTION, Data),
              "laid out as an EFI_DHCP4_PACKET_OPTION");

BOOLEAN IsIpv4Node(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNodeOfKind(Node, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH));
}

BOOLEAN IsIpv6Node(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // No field of it is read: the node is refused by its kind.
  return IsNodeOfKind(Node, MESSAGING_DEVICE_PATH, MSG_IPv6_DP, END_DEVICE_PATH_LENGTH);
}

// The file name as the server is asked for it: the text of the path after the IPv4 node with
// each character narrowed to a byte. A character above 0xFF would lose its high byte and ask for
// another file (or end the name early), so such a name is refused.
EFI_STATUS MakeFileName(const EFI_DEVICE_PATH_PROTOCOL *FilePath, CHAR8 **Name) {
  // The platform's to-text service is there wherever the loader runs; nothing back means no
  // memory.
  CHAR16 *Text = ConvertDevicePathToText(FilePath, FALSE, FALSE);
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  UINTN Length = StrLen(Text);
  CHAR8 *Narrow = (CHAR8 *)AllocatePool(Length + 1);
  if (Narrow == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnFreeText;
  }
  for (UINTN Index = 0; Index <= Length; Index++) {
    if (Text[Index] > 0xFF) {
      CountLoadRefusal(&TftpRefusals()->WideFileName,
                       "a TFTP file name holds a character that does not fit in a byte");
      FreePool(Narrow);
      Status = EFI_INVALID_PARAMETER;
      goto OnFreeText;
    }
    Narrow[Index] = (CHAR8)Text[Index];
  }
  *Name = Narrow;
OnFreeText:
  FreePool(Text);
  return Status;
}

// Makes a child of the service bound on Controller and opens its protocol as the loader's own.
EFI_STATUS OpenServiceChild(EFI_HANDLE Controller, const EFI_GUID *BindingGuid,
                            const EFI_GUID *ProtocolGuid, EFI_HANDLE *Child, VOID **Protocol) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Controller, BindingGuid, (VOID **)&Binding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE Made = nullptr;
  Status = Binding->CreateChild(Binding, &Made);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Child = Made;
  return gBS->OpenProtocol(Made, ProtocolGuid, Protocol, gImageHandle, Controller,
                           EFI_OPEN_PROTOCOL_BY_DRIVER);
}

// Closes what OpenServiceChild opened (when Protocol is there) and destroys the child.
VOID CloseServiceChild(EFI_HANDLE Controller, const EFI_GUID *BindingGuid,
                       const EFI_GUID *ProtocolGuid, EFI_HANDLE Child, const VOID *Protocol) {
  if (Protocol != nullptr) {
    gBS->CloseProtocol(Child, ProtocolGuid, gImageHandle, Controller);
  }
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Controller, BindingGuid, (VOID **)&Binding))) {
    Binding->DestroyChild(Binding, Child);
  }
}

// Runs the DHCP4 exchange to its end on the child and reads the address it bound. *Started
// tells whether this call started the instance (and so must stop it).
EFI_STATUS AcquireAddress(EFI_DHCP4_PROTOCOL *Dhcp4, BOOLEAN *Started, EFI_DHCP4_MODE_DATA *Mode) {
  DHCP_REQUEST_OPTION Request = {
      DHCP_OPTION_PARAMETER_REQUEST_LIST, 2, {DHCP_OPTION_SUBNET_MASK, DHCP_OPTION_ROUTER}};
  EFI_DHCP4_PACKET_OPTION *Options[1] = {(EFI_DHCP4_PACKET_OPTION *)&Request};
  EFI_DHCP4_CONFIG_DATA Config;
  ZeroMem(&Config, sizeof(Config));
  Config.OptionCount = 1;
  Config.OptionList = Options;
  // An instance configured before refuses a new configuration and keeps its own.
  EFI_STATUS Status = Dhcp4->Configure(Dhcp4, &Config);
  if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) {
    ConsolePrint(u"Error while configuring the DHCP4 protocol\n");
    return Status;
  }
  Status = Dhcp4->Start(Dhcp4, nullptr);
  if (Status == EFI_SUCCESS) {
    *Started = TRUE;
  } else if (Status != EFI_ALREADY_STARTED) {
    ConsolePrint(u"DHCP configuration failed\n");
    return Status;
  }
  Status = Dhcp4->GetModeData(Dhcp4, Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Mode->State != Dhcp4Bound) {
    ConsolePrint(u"DHCP configuration failed\n");
    return EFI_TIMEOUT;
  }
  return EFI_SUCCESS;
}

BOOLEAN TftpMatches(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE Handle,
                    EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  if (Handle == nullptr || (!IsIpv4Node(RemainingPath) && !IsIpv6Node(RemainingPath)) ||
      !IsFilePathNode(NextDevicePathNode(RemainingPath))) {
    return FALSE;
  }
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &kEfiDevicePathProtocolGuid, &Interface)) &&
                 !EFI_ERROR(
                     gBS->HandleProtocol(Handle, &kEfiMtftp4ServiceBindingProtocolGuid, &Interface))
             ? TRUE
             : FALSE;
}

EFI_STATUS TftpLoad(EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE Handle,
                    EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE AllocationType,
                    EFI_PHYSICAL_ADDRESS *Address, UINTN *ImageSize) {
  // The download speaks IPv4 only; an IPv6 node laid out as IPv4 would give a wrong server.
  if (!IsIpv4Node(RemainingPath)) {
    CountLoadRefusal(&TftpRefusals()->Ipv6Path, "a TFTP download over IPv6 is not supported");
    return EFI_UNSUPPORTED;
  }
  IPv4_DEVICE_PATH Node;
  CopyMem(&Node, RemainingPath, sizeof(Node));

  EFI_HANDLE DhcpChild = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
  BOOLEAN DhcpStarted = FALSE;
  EFI_HANDLE MtftpChild = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp4 = nullptr;
  CHAR8 *FileName = nullptr;
  EFI_MTFTP4_CONFIG_DATA Config;
  ZeroMem(&Config, sizeof(Config));
  EFI_STATUS Status;

  if (!Node.StaticIpAddress) {
    Status = OpenServiceChild(Handle, &kEfiDhcp4ServiceBindingProtocolGuid, &kEfiDhcp4ProtocolGuid,
                              &DhcpChild, (VOID **)&Dhcp4);
    if (EFI_ERROR(Status)) {
      Dhcp4 = nullptr;
      ConsolePrint(u"Unable to open DHCP4 protocol\n");
      goto OnCleanUp;
    }
  }
  Status = OpenServiceChild(Handle, &kEfiMtftp4ServiceBindingProtocolGuid, &kEfiMtftp4ProtocolGuid,
                            &MtftpChild, (VOID **)&Mtftp4);
  if (EFI_ERROR(Status)) {
    Mtftp4 = nullptr;
    ConsolePrint(u"Unable to open MTFTP4 protocol\n");
    goto OnCleanUp;
  }

  if (!Node.StaticIpAddress) {
    EFI_DHCP4_MODE_DATA Mode;
    ZeroMem(&Mode, sizeof(Mode));
    Status = AcquireAddress(Dhcp4, &DhcpStarted, &Mode);
    if (EFI_ERROR(Status)) {
      goto OnCleanUp;
    }
    Config.StationIp = Mode.ClientAddress;
    Config.SubnetMask = Mode.SubnetMask;
    Config.GatewayIp = Mode.RouterAddress;
  } else {
    Config.StationIp = Node.LocalIpAddress;
    Config.SubnetMask = Node.SubnetMask;
    Config.GatewayIp = Node.GatewayIpAddress;
  }
  Config.UseDefaultSetting = FALSE;
  Config.ServerIp = Node.RemoteIpAddress;
  Config.TryCount = kMtftp4TryCount;
  Config.TimeoutValue = kMtftp4TimeoutSeconds;
  Status = Mtftp4->Configure(Mtftp4, &Config);
  if (EFI_ERROR(Status)) {
    ConsolePrint(u"Error while configuring the MTFTP4 protocol\n");
    goto OnCleanUp;
  }

  Status = MakeFileName(NextDevicePathNode(RemainingPath), &FileName);
  if (EFI_ERROR(Status)) {
    goto OnCleanUp;
  }
  Status = TftpDownload(Mtftp4, (UINT8 *)FileName, AllocationType, Address, ImageSize);

OnCleanUp:
  // The DHCP4 child goes first, then the MTFTP4 child; each is closed before it is destroyed, so
  // that its service finds no user holding it.
  if (DhcpChild != nullptr) {
    if (Dhcp4 != nullptr && DhcpStarted) {
      Dhcp4->Stop(Dhcp4);
    }
    CloseServiceChild(Handle, &kEfiDhcp4ServiceBindingProtocolGuid, &kEfiDhcp4ProtocolGuid,
                      DhcpChild, Dhcp4);
  }
  if (MtftpChild != nullptr) {
    if (FileName != nullptr) {
      FreePool(FileName);
    }
    CloseServiceChild(Handle, &kEfiMtftp4ServiceBindingProtocolGuid, &kEfiMtftp4ProtocolGuid,
                      MtftpChild, Mtftp4);
  }
  if (EFI_ERROR(Status)) {
    *Address = 0;
    ConsolePrint(u"Failed to download the file - Error=%r\n", Status);
  }
  return Status;
}

}  // namespace

extern const IMAGE_SOURCE kTftpSource = {"TftpSource", TftpMatches, TftpLoad};
