// IPv4 address helpers of the network code: the prefix-mask table, prefix lengths, address
// classes and the unicast test. Addresses are 32-bit values in host order (first octet in the
// most significant byte). Relies on uefi/base.h only.
#pragma once

#include "uefi/base.h"

#define NET_CLASS_A 1
#define NET_CLASS_B 2
#define NET_CLASS_C 3
#define NET_CLASS_D 4  // multicast
#define NET_CLASS_E 5

#define NET_PREFIX_MASK_COUNT 33

// Entry n holds n leading one bits (entry 0 is 0, entry 32 is 0xFFFFFFFF).
extern const UINT32 NetPrefixMasks[NET_PREFIX_MASK_COUNT];

// The n whose mask equals Mask; 33 if Mask is not a run of leading ones.
UINT32 NetPrefixLength(UINT32 Mask);

// NET_CLASS_A .. NET_CLASS_E by the leading bits of the first octet.
UINT32 NetAddressClass(UINT32 Address);

// Whether Address is a usable unicast address under Mask (0: the class's natural mask): not 0,
// not class D or E, and a host part that is neither all zeros nor all ones.
BOOLEAN NetIsUnicast(UINT32 Address, UINT32 Mask);
