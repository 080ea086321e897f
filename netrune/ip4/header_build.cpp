// Ip4BuildHeader (ip4_header.h): the network-order IPv4 header of a datagram or fragment,
// written into the packet's head room. Relies on the options copy, the checksum and the wire
// offsets of common/wire/ipv4.h.
#include "common/debug/debug.h"
#include "common/lib/memory.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/options.h"
#include "netrune/netlib/checksum.h"

UINT32 Ip4BuiltOptionsLength(const EFI_IP4_HEADER *Header, const UINT8 *Options,
                             UINT32 OptionsLength) {
  BOOLEAN FirstFragment = (Header->Fragmentation & IPV4_FRAGMENT_OFFSET_MASK) == 0;
  UINT32 CopiedLength = 0;
  if (OptionsLength > 0) {
    Ip4OptionsCopy(Options, OptionsLength, FirstFragment, nullptr, &CopiedLength);
  }
  ASSERT(CopiedLength % 4 == 0 && CopiedLength <= IPV4_MAX_OPTIONS_SIZE);
  return CopiedLength;
}

namespace {

// The fixed part from Fields (read before any byte is written); the checksum is left to the
// caller. Returns the first byte (version and length) for the sum.
__attribute__((always_inline)) inline UINT8 WriteFixedPart(UINT8 *Bytes, UINT32 HeaderLength,
                                                           const EFI_IP4_HEADER *Fields,
                                                           UINT16 TotalLength) {
  UINT8 VersionLength = (UINT8)((IPV4_VERSION << 4) | (HeaderLength / 4));
  Bytes[IPV4_VERSION_IHL_OFFSET] = VersionLength;
  Bytes[IPV4_TOS_OFFSET] = Fields->TypeOfService;
  WireWrite16(Bytes + IPV4_TOTAL_LENGTH_OFFSET, TotalLength);
  WireWrite16(Bytes + IPV4_IDENTIFICATION_OFFSET, Fields->Identification);
  WireWrite16(Bytes + IPV4_FRAGMENT_OFFSET, Fields->Fragmentation);
  Bytes[IPV4_TTL_OFFSET] = Fields->TimeToLive;
  Bytes[IPV4_PROTOCOL_OFFSET] = Fields->Protocol;
  WireWrite32(Bytes + IPV4_SOURCE_OFFSET, Ip4HeaderSource(Fields));
  WireWrite32(Bytes + IPV4_DESTINATION_OFFSET, Ip4HeaderDestination(Fields));
  return VersionLength;
}

// A header with options: the fields and the options behind the fixed part are copied out of
// Header and Options before any byte is written (they may lie in those bytes), and the sum
// covers the options. Apart from the usual header, which so needs no buffer for them and no
// registers kept across a call.
__attribute__((noinline)) VOID WriteHeaderWithOptions(UINT8 *Bytes, UINT32 HeaderLength,
                                                      const EFI_IP4_HEADER *Header,
                                                      UINT16 TotalLength, const UINT8 *Options,
                                                      UINT32 OptionsLength) {
  EFI_IP4_HEADER Fields;
  __builtin_memcpy(&Fields, Header, sizeof(Fields));
  UINT8 OptionBytes[IPV4_MAX_OPTIONS_SIZE];
  UINT32 CopiedLength = HeaderLength - IPV4_MIN_HEADER_SIZE;
  BOOLEAN FirstFragment = (Fields.Fragmentation & IPV4_FRAGMENT_OFFSET_MASK) == 0;
  Ip4OptionsCopy(Options, OptionsLength, FirstFragment, OptionBytes, &CopiedLength);
  ASSERT(CopiedLength == HeaderLength - IPV4_MIN_HEADER_SIZE);
  if (CopiedLength > 0) {
    CopyMem(Bytes + IPV4_MIN_HEADER_SIZE, OptionBytes, CopiedLength);
  }
  WriteFixedPart(Bytes, HeaderLength, &Fields, TotalLength);
  WireWrite16(Bytes + IPV4_CHECKSUM_OFFSET, 0);
  // The sum is kept in the processor's order, so it is stored as it is.
  UINT16 Sum = (UINT16)~NetChecksumBuffer(Bytes, HeaderLength);
  __builtin_memcpy(Bytes + IPV4_CHECKSUM_OFFSET, &Sum, sizeof(Sum));
}

// Ip4WriteHeader without its checks, for the header build too, which has made them already.
__attribute__((always_inline)) inline VOID WriteHeader(NET_PACKET *Packet, UINT8 *Bytes,
                                                       UINT32 HeaderLength,
                                                       const EFI_IP4_HEADER *Header,
                                                       const UINT8 *Options, UINT32 OptionsLength) {
  Packet->Ip.Ip4 = (EFI_IP4_HEADER *)Bytes;
  UINT16 TotalLength = (UINT16)Packet->TotalSize;
  if (HeaderLength > IPV4_MIN_HEADER_SIZE) {
    WriteHeaderWithOptions(Bytes, HeaderLength, Header, TotalLength, Options, OptionsLength);
    return;
  }
  // The fields are copied out first: Header may lie in the very bytes written.
  EFI_IP4_HEADER Fields;
  __builtin_memcpy(&Fields, Header, sizeof(Fields));
  UINT8 VersionLength = WriteFixedPart(Bytes, HeaderLength, &Fields, TotalLength);
  // The sum from the values just written, as 16-bit words in host order (a one's-complement
  // sum does not depend on the byte order), so that no byte is read back.
  UINT32 Source = Ip4HeaderSource(&Fields);
  UINT32 Destination = Ip4HeaderDestination(&Fields);
  UINT32 Sum = ((UINT32)VersionLength << 8 | Fields.TypeOfService) + TotalLength +
               Fields.Identification + Fields.Fragmentation +
               ((UINT32)Fields.TimeToLive << 8 | Fields.Protocol) + (Source >> 16) +
               (Source & 0xFFFFu) + (Destination >> 16) + (Destination & 0xFFFFu);
  Sum = (Sum & 0xFFFFu) + (Sum >> 16);
  Sum = (Sum & 0xFFFFu) + (Sum >> 16);
  WireWrite16(Bytes + IPV4_CHECKSUM_OFFSET, (UINT16)~Sum);
}

}  // namespace

VOID Ip4WriteHeader(NET_PACKET *Packet, UINT8 *Bytes, UINT32 HeaderLength,
                    const EFI_IP4_HEADER *Header, const UINT8 *Options, UINT32 OptionsLength) {
  ASSERT(Packet != nullptr && Bytes != nullptr && Header != nullptr);
  WriteHeader(Packet, Bytes, HeaderLength, Header, Options, OptionsLength);
}

EFI_STATUS Ip4BuildHeader(NET_PACKET *Packet, const EFI_IP4_HEADER *Header, const UINT8 *Options,
                          UINT32 OptionsLength) {
  ASSERT(Packet != nullptr && Header != nullptr);
  UINT32 HeaderLength = Ip4BuiltHeaderLength(Header, Options, OptionsLength);
  // Taking the room moves no byte: Header may lie in it, and is read before it is written.
  UINT8 *Bytes = NetPacketAllocSpace(Packet, HeaderLength, TRUE);
  if (Bytes == nullptr) {
    return EFI_BAD_BUFFER_SIZE;
  }
  WriteHeader(Packet, Bytes, HeaderLength, Header, Options, OptionsLength);
  return EFI_SUCCESS;
}
