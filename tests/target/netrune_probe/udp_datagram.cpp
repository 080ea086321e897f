// The UDP header and checksum, and the reading of a received datagram across the fragments the
// instance hands over. Relies on common/wire only.
#include "tests/target/netrune_probe/udp_datagram.h"

#include "common/wire/ipv4.h"

namespace {

// A running one's-complement sum of bytes taken as big-endian 16-bit words, where a run may end
// in the middle of a word and the next run goes on with its second byte.
struct UDP_SUM {
  UINT64 Sum;
  BOOLEAN Odd;  // the next byte is the low byte of a word
};

VOID SumBytes(UDP_SUM *Sum, const UINT8 *Bytes, UINT64 Length) {
  for (UINT64 Index = 0; Index < Length; Index++) {
    Sum->Sum += Sum->Odd ? Bytes[Index] : (UINT64)Bytes[Index] << 8;
    Sum->Odd = !Sum->Odd;
  }
}

UINT16 SumFold(const UDP_SUM *Sum) {
  UINT64 Folded = Sum->Sum;
  while ((Folded >> 16) != 0) {
    Folded = (Folded & 0xFFFFu) + (Folded >> 16);
  }
  return (UINT16)Folded;
}

VOID SumPseudoHeader(UDP_SUM *Sum, const EFI_IPv4_ADDRESS *Source,
                     const EFI_IPv4_ADDRESS *Destination, UINT16 UdpLength) {
  UINT8 Tail[4] = {0, IPV4_PROTOCOL_UDP, 0, 0};
  WireWrite16(Tail + 2, UdpLength);
  SumBytes(Sum, Source->Addr, 4);
  SumBytes(Sum, Destination->Addr, 4);
  SumBytes(Sum, Tail, sizeof(Tail));
}

// Calls Visit for each piece of bytes [Offset, Offset + Length) of the received data, in order;
// returns how many bytes there were.
template <typename VISIT>
UINT32 WalkData(const EFI_IP4_RECEIVE_DATA *Rx, UINT32 Offset, UINT32 Length, VISIT Visit) {
  UINT32 Done = 0;
  UINT32 Skip = Offset;
  for (UINT32 Index = 0; Index < Rx->FragmentCount && Done < Length; Index++) {
    const EFI_IP4_FRAGMENT_DATA *Fragment = &Rx->FragmentTable[Index];
    if (Fragment->FragmentBuffer == nullptr) {
      continue;
    }
    UINT32 Size = Fragment->FragmentLength;
    if (Skip >= Size) {
      Skip -= Size;
      continue;
    }
    UINT32 Take = Size - Skip;
    if (Take > Length - Done) {
      Take = Length - Done;
    }
    Visit((const UINT8 *)Fragment->FragmentBuffer + Skip, Take, Done);
    Done += Take;
    Skip = 0;
  }
  return Done;
}

// Bytes the fragments really hold (never more than DataLength says).
UINT32 HeldBytes(const EFI_IP4_RECEIVE_DATA *Rx) {
  return WalkData(Rx, 0, Rx->DataLength, [](const UINT8 *, UINT32, UINT32) {});
}

}  // namespace

VOID UdpWriteHeader(UINT8 Header[UDP_HEADER_SIZE], const EFI_IPv4_ADDRESS *Source,
                    const EFI_IPv4_ADDRESS *Destination, UINT16 SourcePort, UINT16 DestinationPort,
                    const EFI_IP4_FRAGMENT_DATA *Fragments, UINT32 FragmentCount) {
  UINT64 DataLength = 0;
  for (UINT32 Index = 0; Index < FragmentCount; Index++) {
    DataLength += Fragments[Index].FragmentLength;
  }
  UINT16 Length = (UINT16)(UDP_HEADER_SIZE + DataLength);
  WireWrite16(Header + UDP_SOURCE_PORT_OFFSET, SourcePort);
  WireWrite16(Header + UDP_DESTINATION_PORT_OFFSET, DestinationPort);
  WireWrite16(Header + UDP_LENGTH_OFFSET, Length);
  WireWrite16(Header + UDP_CHECKSUM_OFFSET, 0);
  UDP_SUM Sum = {0, FALSE};
  SumPseudoHeader(&Sum, Source, Destination, Length);
  SumBytes(&Sum, Header, UDP_HEADER_SIZE);
  for (UINT32 Index = 0; Index < FragmentCount; Index++) {
    SumBytes(&Sum, (const UINT8 *)Fragments[Index].FragmentBuffer, Fragments[Index].FragmentLength);
  }
  UINT16 Checksum = (UINT16)~SumFold(&Sum);
  // A computed 0 goes out as all ones: 0 means that no checksum was computed.
  WireWrite16(Header + UDP_CHECKSUM_OFFSET, Checksum == 0 ? 0xFFFF : Checksum);
}

EFI_STATUS UdpReadReceived(const EFI_IP4_RECEIVE_DATA *Rx, UDP_DATAGRAM_VIEW *View,
                           UDP_REFUSAL *Refusal) {
  if (Rx->Header == nullptr) {
    *Refusal = UdpRefusedNoHeader;
    return EFI_PROTOCOL_ERROR;
  }
  UINT32 Held = HeldBytes(Rx);
  UINT8 Header[UDP_HEADER_SIZE];
  if (Held < UDP_HEADER_SIZE) {
    *Refusal = UdpRefusedTooShort;
    return EFI_PROTOCOL_ERROR;
  }
  WalkData(Rx, 0, UDP_HEADER_SIZE, [&Header](const UINT8 *Bytes, UINT32 Count, UINT32 At) {
    for (UINT32 Index = 0; Index < Count; Index++) {
      Header[At + Index] = Bytes[Index];
    }
  });
  UINT16 Length = WireRead16(Header + UDP_LENGTH_OFFSET);
  if (Length < UDP_HEADER_SIZE || Length > Held) {
    *Refusal = UdpRefusedBadLength;
    return EFI_PROTOCOL_ERROR;
  }
  BOOLEAN Present = WireRead16(Header + UDP_CHECKSUM_OFFSET) != 0;
  if (Present) {
    UDP_SUM Sum = {0, FALSE};
    SumPseudoHeader(&Sum, &Rx->Header->SourceAddress, &Rx->Header->DestinationAddress, Length);
    WalkData(Rx, 0, Length,
             [&Sum](const UINT8 *Bytes, UINT32 Count, UINT32) { SumBytes(&Sum, Bytes, Count); });
    if (SumFold(&Sum) != 0xFFFF) {
      *Refusal = UdpRefusedBadChecksum;
      return EFI_PROTOCOL_ERROR;
    }
  }
  View->SourcePort = WireRead16(Header + UDP_SOURCE_PORT_OFFSET);
  View->DestinationPort = WireRead16(Header + UDP_DESTINATION_PORT_OFFSET);
  View->DataLength = Length - UDP_HEADER_SIZE;
  View->ChecksumPresent = Present;
  return EFI_SUCCESS;
}

UINT32 UdpCopyData(const EFI_IP4_RECEIVE_DATA *Rx, const UDP_DATAGRAM_VIEW *View, UINT32 Offset,
                   UINT8 *Buffer, UINT32 Length) {
  if (Offset >= View->DataLength) {
    return 0;
  }
  if (Length > View->DataLength - Offset) {
    Length = View->DataLength - Offset;
  }
  return WalkData(Rx, UDP_HEADER_SIZE + Offset, Length,
                  [Buffer](const UINT8 *Bytes, UINT32 Count, UINT32 At) {
                    for (UINT32 Index = 0; Index < Count; Index++) {
                      Buffer[At + Index] = Bytes[Index];
                    }
                  });
}

const CHAR8 *UdpRefusalName(UDP_REFUSAL Refusal) {
  switch (Refusal) {
    case UdpRefusedNoHeader:
      return "no IPv4 header";
    case UdpRefusedTooShort:
      return "shorter than a UDP header";
    case UdpRefusedBadLength:
      return "length field outside the datagram";
    case UdpRefusedBadChecksum:
      return "bad UDP checksum";
    default:
      return "unknown";
  }
}
