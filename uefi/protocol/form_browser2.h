// EFI_FORM_BROWSER2_PROTOCOL: shows forms of registered package lists and gives drivers access
// to the answers the browser holds for a variable store. Relies on hii_config_access.h for the
// action-request values.
#pragma once

#include "uefi/protocol/hii_config_access.h"

#define EFI_FORM_BROWSER2_PROTOCOL_GUID \
  EFI_GUID_INIT(0xb9d4c360, 0xbcfb, 0x4f9b, 0x92, 0x98, 0x53, 0xc1, 0x36, 0x98, 0x22, 0x58)
inline constexpr EFI_GUID kEfiFormBrowser2ProtocolGuid = EFI_FORM_BROWSER2_PROTOCOL_GUID;

struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};

struct EFI_FORM_BROWSER2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SEND_FORM2)(const EFI_FORM_BROWSER2_PROTOCOL *This,
                                           EFI_HII_HANDLE *Handle, UINTN HandleCount,
                                           const EFI_GUID *FormSetGuid OPTIONAL,
                                           EFI_FORM_ID FormId OPTIONAL,
                                           const EFI_SCREEN_DESCRIPTOR *ScreenDimensions OPTIONAL,
                                           EFI_BROWSER_ACTION_REQUEST *ActionRequest OPTIONAL);
// RetrieveData TRUE: copy the browser's current answers for the store into ResultsData as a
// configuration string; EFI_BUFFER_TOO_SMALL sets *ResultsDataSize to the size needed.
// RetrieveData FALSE: hand ResultsData to the browser as the store's new answers.
typedef EFI_STATUS(EFIAPI *EFI_BROWSER_CALLBACK2)(const EFI_FORM_BROWSER2_PROTOCOL *This,
                                                  UINTN *ResultsDataSize, EFI_STRING ResultsData,
                                                  BOOLEAN RetrieveData,
                                                  const EFI_GUID *VariableGuid OPTIONAL,
                                                  const CHAR16 *VariableName OPTIONAL);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
