// IPv4 address helpers (address.h): the prefix-mask table, prefix lengths, classes and the
// unicast test. Relies on uefi/base.h only.
#include "netrune/netlib/address.h"

// Classifies host-order addresses by leading bits and checks them against masks from one table
// indexed by prefix length. NetIsUnicast uses the class number to index that table, so the class
// values and the table order must stay in step.
const UINT32 NetPrefixMasks[NET_PREFIX_MASK_COUNT] = {
    0x00000000u, 0x80000000u, 0xC0000000u, 0xE0000000u, 0xF0000000u, 0xF8000000u, 0xFC000000u,
    0xFE000000u, 0xFF000000u, 0xFF800000u, 0xFFC00000u, 0xFFE00000u, 0xFFF00000u, 0xFFF80000u,
    0xFFFC0000u, 0xFFFE0000u, 0xFFFF0000u, 0xFFFF8000u, 0xFFFFC000u, 0xFFFFE000u, 0xFFFFF000u,
    0xFFFFF800u, 0xFFFFFC00u, 0xFFFFFE00u, 0xFFFFFF00u, 0xFFFFFF80u, 0xFFFFFFC0u, 0xFFFFFFE0u,
    0xFFFFFFF0u, 0xFFFFFFF8u, 0xFFFFFFFCu, 0xFFFFFFFEu, 0xFFFFFFFFu,
};

UINT32 NetPrefixLength(UINT32 Mask) {
  for (UINT32 Length = 0; Length < NET_PREFIX_MASK_COUNT; Length++) {
    if (NetPrefixMasks[Length] == Mask) {
      return Length;
    }
  }
  return NET_PREFIX_MASK_COUNT;
}

UINT32 NetAddressClass(UINT32 Address) {
  UINT8 First = (UINT8)(Address >> 24);
  if ((First & 0x80) == 0) {
    return NET_CLASS_A;
  }
  if ((First & 0xC0) == 0x80) {
    return NET_CLASS_B;
  }
  if ((First & 0xE0) == 0xC0) {
    return NET_CLASS_C;
  }
  if ((First & 0xF0) == 0xE0) {
    return NET_CLASS_D;
  }
  return NET_CLASS_E;
}

BOOLEAN NetIsUnicast(UINT32 Address, UINT32 Mask) {
  if (Address == 0) {
    return FALSE;
  }
  UINT32 Class = NetAddressClass(Address);
  if (Class == NET_CLASS_D || Class == NET_CLASS_E) {
    return FALSE;
  }
  if (Mask == 0) {
    // Classes A, B and C give prefixes 8, 16 and 24; D and E, returned above, would index past
    // entry 32.
    Mask = NetPrefixMasks[8 * Class];
  }
  UINT32 Host = Address & ~Mask;
  if (Host == 0 || Host == ~Mask) {
    return FALSE;
  }
  return TRUE;
}
