// Members of the service record whose contents belong to code not yet in the tree: the Config2
// state of the configuration policy. It is an empty record that the service owns and that lives
// and dies with it; no behaviour is attached to it until that code defines its fields. Relies on
// uefi/base.h only.
#pragma once

#include "uefi/base.h"

// The configuration policy's per-service state, which will carry the installed
// EFI_IP4_CONFIG2_PROTOCOL.
struct IP4_CONFIG2_STATE {};
