// IPv4 options: the validity check used on received datagrams and on datagrams to be sent, and
// the copy of a datagram's options into a fragment's header (all of them into the first, only
// those with the copy flag into the others), padded to whole words. Relies on uefi/base.h.
#pragma once

#include "uefi/base.h"

// Whether Length bytes of options are well formed; a received source route must have been
// completed (this host does not forward), one to be sent must not have been started.
BOOLEAN Ip4OptionsValid(const UINT8 *Options, UINT32 Length, BOOLEAN Received);

// Copies the options a fragment carries into Buffer, zero-padded to a multiple of 4, and sets
// *BufferLength to that size (0 when there are none). EFI_BUFFER_TOO_SMALL, with the size needed
// in *BufferLength, when Buffer is none or smaller. Options must be valid and at most 40 bytes.
EFI_STATUS Ip4OptionsCopy(const UINT8 *Options, UINT32 Length, BOOLEAN FirstFragment, UINT8 *Buffer,
                          UINT32 *BufferLength);
