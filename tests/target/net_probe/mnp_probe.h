// What the MNP service of PlatformSupport shows a client on a real firmware: the mode it
// reports, joining and leaving a multicast group on a card without receive filters, and one
// frame sent and completed. Relies on the managed-network declarations and common/print.
#pragma once

#include "uefi/base.h"

// Through an MNP child of Controller, made and destroyed here. Prints one line per step and a
// "NetProbe: FAIL: ..." line for a step that does not give what a client needs.
EFI_STATUS ProbeManagedNetwork(EFI_HANDLE Controller);
