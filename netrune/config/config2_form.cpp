// The configuration form's install and uninstall as the Config2 state calls them. The form itself
// (its HII packages, the config-access protocol and the form handle) is not built yet: installing
// publishes nothing and succeeds, and uninstalling releases what a form would have left in the
// state, the buffers of the last submission. Relies on config2_state.h and the pool.
#include "common/lib/pool.h"
#include "netrune/config/config2_state.h"

EFI_STATUS Ip4Config2FormInstall(IP4_CONFIG2_STATE *Instance) {
  Instance->FormState.Signature = IP4_CONFIG2_FORM_SIGNATURE;
  return EFI_SUCCESS;
}

VOID Ip4Config2FormUninstall(IP4_CONFIG2_STATE *Instance) {
  IP4_CONFIG2_FORM_VALUES *Values = &Instance->FormValues;
  FreePool(Values->Manual);
  Values->Manual = nullptr;
  Values->ManualCount = 0;
  FreePool(Values->Gateways);
  Values->Gateways = nullptr;
  Values->GatewayCount = 0;
  FreePool(Values->DnsServers);
  Values->DnsServers = nullptr;
  Values->DnsCount = 0;
}
