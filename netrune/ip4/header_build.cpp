// Ip4BuildHeader (ip4_header.h): the network-order IPv4 header of a datagram or fragment,
// written into the packet's head room. Relies on the options copy, the checksum and the wire
// offsets of common/wire/ipv4.h.
#include "common/debug/debug.h"
#include "common/lib/memory.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/options.h"
#include "netrune/netlib/checksum.h"

UINT32 Ip4BuiltHeaderLength(const EFI_IP4_HEADER *Header, const UINT8 *Options,
                            UINT32 OptionsLength) {
  BOOLEAN FirstFragment = (Header->Fragmentation & IPV4_FRAGMENT_OFFSET_MASK) == 0;
  UINT32 CopiedLength = 0;
  if (OptionsLength > 0) {
    Ip4OptionsCopy(Options, OptionsLength, FirstFragment, nullptr, &CopiedLength);
  }
  ASSERT(CopiedLength % 4 == 0 && CopiedLength <= IPV4_MAX_OPTIONS_SIZE);
  return IPV4_MIN_HEADER_SIZE + CopiedLength;
}

namespace {

// The options behind the fixed part, copied out of Options before any byte of the header is
// written (they may lie in those bytes). Apart from the header write, whose usual case has no
// options and so needs no buffer for them on its stack.
__attribute__((noinline)) VOID WriteOptions(UINT8 *Bytes, UINT32 HeaderLength, UINT16 Fragmentation,
                                            const UINT8 *Options, UINT32 OptionsLength) {
  UINT8 OptionBytes[IPV4_MAX_OPTIONS_SIZE];
  UINT32 CopiedLength = HeaderLength - IPV4_MIN_HEADER_SIZE;
  BOOLEAN FirstFragment = (Fragmentation & IPV4_FRAGMENT_OFFSET_MASK) == 0;
  Ip4OptionsCopy(Options, OptionsLength, FirstFragment, OptionBytes, &CopiedLength);
  ASSERT(CopiedLength == HeaderLength - IPV4_MIN_HEADER_SIZE);
  if (CopiedLength > 0) {
    CopyMem(Bytes + IPV4_MIN_HEADER_SIZE, OptionBytes, CopiedLength);
  }
}

}  // namespace

VOID Ip4WriteHeader(NET_PACKET *Packet, UINT8 *Bytes, UINT32 HeaderLength,
                    const EFI_IP4_HEADER *Header, const UINT8 *Options, UINT32 OptionsLength) {
  ASSERT(Packet != nullptr && Bytes != nullptr && Header != nullptr);
  // The fields and options are copied out first: Header may lie in the very bytes written.
  EFI_IP4_HEADER Fields;
  __builtin_memcpy(&Fields, Header, sizeof(Fields));
  if (HeaderLength > IPV4_MIN_HEADER_SIZE) {
    WriteOptions(Bytes, HeaderLength, Fields.Fragmentation, Options, OptionsLength);
  }
  Bytes[IPV4_VERSION_IHL_OFFSET] = (UINT8)((IPV4_VERSION << 4) | (HeaderLength / 4));
  Bytes[IPV4_TOS_OFFSET] = Fields.TypeOfService;
  WireWrite16(Bytes + IPV4_TOTAL_LENGTH_OFFSET, (UINT16)Packet->TotalSize);
  WireWrite16(Bytes + IPV4_IDENTIFICATION_OFFSET, Fields.Identification);
  WireWrite16(Bytes + IPV4_FRAGMENT_OFFSET, Fields.Fragmentation);
  Bytes[IPV4_TTL_OFFSET] = Fields.TimeToLive;
  Bytes[IPV4_PROTOCOL_OFFSET] = Fields.Protocol;
  WireWrite16(Bytes + IPV4_CHECKSUM_OFFSET, 0);
  WireWrite32(Bytes + IPV4_SOURCE_OFFSET, Ip4HeaderSource(&Fields));
  WireWrite32(Bytes + IPV4_DESTINATION_OFFSET, Ip4HeaderDestination(&Fields));
  // The sum is kept in the processor's order, so it is stored as it is.
  UINT16 Sum = (UINT16)~NetChecksumBuffer(Bytes, HeaderLength);
  __builtin_memcpy(Bytes + IPV4_CHECKSUM_OFFSET, &Sum, sizeof(Sum));
  Packet->Ip.Ip4 = (EFI_IP4_HEADER *)Bytes;
}

EFI_STATUS Ip4BuildHeader(NET_PACKET *Packet, const EFI_IP4_HEADER *Header, const UINT8 *Options,
                          UINT32 OptionsLength) {
  ASSERT(Packet != nullptr && Header != nullptr);
  // Without options the length is the fixed part's, with no call to work it out.
  UINT32 HeaderLength = OptionsLength == 0 ? IPV4_MIN_HEADER_SIZE
                                           : Ip4BuiltHeaderLength(Header, Options, OptionsLength);
  // Taking the room moves no byte: Header may lie in it, and is read before it is written.
  UINT8 *Bytes = NetPacketAllocSpace(Packet, HeaderLength, TRUE);
  if (Bytes == nullptr) {
    return EFI_BAD_BUFFER_SIZE;
  }
  Ip4WriteHeader(Packet, Bytes, HeaderLength, Header, Options, OptionsLength);
  return EFI_SUCCESS;
}
