// The configuration form's share of the Config2 state: the HII bookkeeping record and the last
// values submitted through the form, and the two hooks through which the state's set-up and
// clean-up install and remove the form. Relies on the HII config-access and device-path
// declarations.
#pragma once

#include "uefi/protocol/device_path.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config_access.h"
#include "uefi/protocol/ip4_config2.h"

struct IP4_CONFIG2_STATE;

#define IP4_CONFIG2_FORM_SIGNATURE SIGNATURE_32('I', 'F', 'C', 'I')

// The form published for one controller; every handle and pointer is none until made.
struct IP4_CONFIG2_FORM_STATE {
  UINT32 Signature;       // IP4_CONFIG2_FORM_SIGNATURE
  EFI_HANDLE FormHandle;  // carries FormDevicePath and AccessProtocol
  EFI_HII_CONFIG_ACCESS_PROTOCOL AccessProtocol;
  EFI_DEVICE_PATH_PROTOCOL *FormDevicePath;  // the controller's path and a vendor node (owned)
  EFI_HII_HANDLE HiiHandle;                  // the published package list
};
static_assert(OFFSET_OF(IP4_CONFIG2_FORM_STATE, Signature) == 0, "signature first");

// The buffers of the last static submission through the form (owned by the state).
struct IP4_CONFIG2_FORM_VALUES {
  UINT32 Policy;                           // EFI_IP4_CONFIG2_POLICY last submitted
  EFI_IP4_CONFIG2_MANUAL_ADDRESS *Manual;  // one record, network order
  UINT32 ManualCount;
  EFI_IPv4_ADDRESS *Gateways;  // one address
  UINT32 GatewayCount;
  EFI_IPv4_ADDRESS *DnsServers;
  UINT32 DnsCount;
};

// Publishes the controller's form; the last step of the state's set-up, whose result it is.
EFI_STATUS Ip4Config2FormInstall(IP4_CONFIG2_STATE *Instance);

// Removes what Ip4Config2FormInstall made and frees FormValues; a second call does nothing.
VOID Ip4Config2FormUninstall(IP4_CONFIG2_STATE *Instance);
