// Members of the service record whose contents belong to code not yet in the tree: the
// reassembly table of the receive path and the Config2 state of the configuration policy.
// They are empty records that the service owns and that live and die with it; no behaviour is
// attached to them until that code defines their fields. Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

// The receive path's table of datagrams being reassembled (31 buckets once defined).
struct IP4_REASSEMBLY_TABLE {};

// The configuration policy's per-service state, which will carry the installed
// EFI_IP4_CONFIG2_PROTOCOL.
struct IP4_CONFIG2_STATE {};
