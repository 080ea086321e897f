// Ip4HeaderToHost and the address accessors of a host-order header (ip4_header.h). Relies on
// common/wire's byte swaps.
#include "common/wire/byte_order.h"
#include "netrune/ip4/ip4_header.h"

namespace {

// The header may lie at any alignment: the four bytes are moved, never read through a cast.
// A fixed-size move compiles to one load or store even without the library's builtins.
UINT32 ReadAddress(const EFI_IPv4_ADDRESS *Address) {
  UINT32 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}

VOID WriteAddress(EFI_IPv4_ADDRESS *Address, UINT32 Value) {
  __builtin_memcpy(Address, &Value, sizeof(Value));
}

}  // namespace

EFI_IP4_HEADER *Ip4HeaderToHost(EFI_IP4_HEADER *Header) {
  Header->TotalLength = WireSwap16(Header->TotalLength);
  Header->Identification = WireSwap16(Header->Identification);
  Header->Fragmentation = WireSwap16(Header->Fragmentation);
  WriteAddress(&Header->SourceAddress, WireSwap32(ReadAddress(&Header->SourceAddress)));
  WriteAddress(&Header->DestinationAddress, WireSwap32(ReadAddress(&Header->DestinationAddress)));
  return Header;
}

UINT32 Ip4HeaderSource(const EFI_IP4_HEADER *Header) {
  return ReadAddress(&Header->SourceAddress);
}

UINT32 Ip4HeaderDestination(const EFI_IP4_HEADER *Header) {
  return ReadAddress(&Header->DestinationAddress);
}

VOID Ip4HeaderSetSource(EFI_IP4_HEADER *Header, UINT32 Address) {
  WriteAddress(&Header->SourceAddress, Address);
}

VOID Ip4HeaderSetDestination(EFI_IP4_HEADER *Header, UINT32 Address) {
  WriteAddress(&Header->DestinationAddress, Address);
}

BOOLEAN Ip4HeaderIsZero(const EFI_IP4_HEADER *Header) {
  const UINT8 *Bytes = (const UINT8 *)Header;
  for (UINTN I = 0; I < sizeof(EFI_IP4_HEADER); I++) {
    if (Bytes[I] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}
