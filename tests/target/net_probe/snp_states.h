// What a firmware's simple network answers to each of its members in each of its three states,
// printed one call per line: the record of how its state handling differs from what the
// platform's MNP driver expects. Relies on EFI_SIMPLE_NETWORK_PROTOCOL and common/print.
#pragma once

#include "uefi/protocol/simple_network.h"

// Walks the card from Stopped through Started to Initialized, calling every member in each
// state, and leaves it in the state it found it in when that was Stopped, else Stopped.
// Sends no frame while the card is initialized.
VOID ShowSimpleNetworkStates(EFI_SIMPLE_NETWORK_PROTOCOL *Snp);
