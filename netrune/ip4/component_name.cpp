// The component-name protocols of the IPv4 driver: the driver's name, and each instance named
// after the station address it is configured with (refreshed on every request). Installed only
// by builds that turn them on. Relies on the instance's GetModeData, the name tables and the
// formatted output.
#include "common/lib/globals.h"
#include "common/lib/pool.h"
#include "common/print/print.h"
#include "netrune/ip4/driver.h"

NAME_TABLE_ROW *gIp4ControllerNameTable = nullptr;

namespace {

// "IPv4 (SrcIP=255.255.255.255)" and its terminator fit with room to spare.
#define IP4_CONTROLLER_NAME_LENGTH 80u

EFI_STATUS EFIAPI Ip4GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language,
                                   CHAR16 **DriverName);
EFI_STATUS EFIAPI Ip4GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This,
                                       EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                       CHAR8 *Language, CHAR16 **ControllerName);

CHAR16 mIp4DriverName[] = u"IP4 Network Service Driver";
const NAME_TABLE_ROW kIp4DriverNameTable[] = {
    {"eng;en", mIp4DriverName},
    {nullptr, nullptr},
};

CHAR8 mIso639Languages[] = "eng";
CHAR8 mRfc4646Languages[] = "en";

// Whether This is the ISO 639-2 record (the other one speaks RFC 4646).
BOOLEAN IsIso639(const VOID *This) {
  return This == &gIp4ComponentName;
}

// Whether ChildHandle opened Protocol on ControllerHandle as its child controller.
EFI_STATUS TestChildHandle(EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                           const EFI_GUID *Protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(ControllerHandle, Protocol, &Entries, &Count))) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = EFI_UNSUPPORTED;
  for (UINTN I = 0; I < Count; I++) {
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
        Entries[I].ControllerHandle == ChildHandle) {
      Status = EFI_SUCCESS;
      break;
    }
  }
  FreePool(Entries);
  return Status;
}

// Replaces the controller-name table by one naming the instance as it is configured now.
EFI_STATUS RefreshControllerName(EFI_IP4_PROTOCOL *Ip4) {
  EFI_IP4_MODE_DATA Mode;
  EFI_STATUS Status = Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 Name[IP4_CONTROLLER_NAME_LENGTH];
  if (Mode.IsStarted && Mode.IsConfigured) {
    const UINT8 *Address = Mode.ConfigData.StationAddress.Addr;
    WideSPrint(Name, sizeof(Name), u"IPv4 (SrcIP=%d.%d.%d.%d)", Address[0], Address[1], Address[2],
               Address[3]);
  } else {
    WideSPrint(Name, sizeof(Name), u"IPv4 (Not started)");
  }
  NameTableFree(gIp4ControllerNameTable);
  gIp4ControllerNameTable = nullptr;
  Status = NameTableAdd(mIso639Languages, gIp4ComponentName.SupportedLanguages,
                        &gIp4ControllerNameTable, Name, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return NameTableAdd(mRfc4646Languages, gIp4ComponentName2.SupportedLanguages,
                      &gIp4ControllerNameTable, Name, FALSE);
}

EFI_STATUS EFIAPI Ip4GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language,
                                   CHAR16 **DriverName) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return NameTableLookup(Language, This->SupportedLanguages, kIp4DriverNameTable, DriverName,
                         IsIso639(This));
}

EFI_STATUS EFIAPI Ip4GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This,
                                       EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                       CHAR8 *Language, CHAR16 **ControllerName) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Only instances are named, and only as children of their service's MNP child.
  if (ChildHandle == nullptr ||
      EFI_ERROR(TestChildHandle(ControllerHandle, ChildHandle, &kEfiManagedNetworkProtocolGuid))) {
    return EFI_UNSUPPORTED;
  }
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ChildHandle, &kEfiIp4ProtocolGuid, (VOID **)&Ip4,
                                        gIp4DriverBinding.DriverBindingHandle, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = RefreshControllerName(Ip4);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return NameTableLookup(Language, This->SupportedLanguages, gIp4ControllerNameTable,
                         ControllerName, IsIso639(This));
}

EFI_STATUS EFIAPI Ip4GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language,
                                    CHAR16 **DriverName) {
  return Ip4GetDriverName((EFI_COMPONENT_NAME_PROTOCOL *)This, Language, DriverName);
}

EFI_STATUS EFIAPI Ip4GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                        EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                        CHAR8 *Language, CHAR16 **ControllerName) {
  return Ip4GetControllerName((EFI_COMPONENT_NAME_PROTOCOL *)This, ControllerHandle, ChildHandle,
                              Language, ControllerName);
}

}  // namespace

EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName = {Ip4GetDriverName, Ip4GetControllerName,
                                                 mIso639Languages};
EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2 = {Ip4GetDriverName2, Ip4GetControllerName2,
                                                   mRfc4646Languages};
