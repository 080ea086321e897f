// Ip4HeaderIsZero (ip4_header.h); the swap and the address accessors are inline there. Relies on
// the EFI_IP4_HEADER record.
#include "netrune/ip4/ip4_header.h"

BOOLEAN Ip4HeaderIsZero(const EFI_IP4_HEADER *Header) {
  const UINT8 *Bytes = (const UINT8 *)Header;
  for (UINTN I = 0; I < sizeof(EFI_IP4_HEADER); I++) {
    if (Bytes[I] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}
