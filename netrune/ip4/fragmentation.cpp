// Ip4SendPieces (transmit_internal.h): a datagram cut into views of the caller's packet, each
// with a head block of its own for its header, handed to the link from the end of the datagram
// towards its start. No payload is copied. Relies on netlib's packet, the header build and the
// link interface.
#include "common/debug/debug.h"
#include "common/lib/memory.h"
#include "common/wire/byte_order.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/transmit_internal.h"

namespace {

// The header of an earlier piece, kept out of the packets (the link may release a piece as soon
// as it has it): all pieces after the first carry the same header but for their length, fragment
// field and checksum.
struct PIECE_HEADER {
  UINT8 Bytes[IPV4_MAX_HEADER_SIZE];
  UINT32 Length;
};

// A header of Length bytes: the fixed part inline, the options (rare) by CopyMem.
VOID CopyHeaderBytes(UINT8 *To, const UINT8 *From, UINT32 Length) {
  __builtin_memcpy(To, From, IPV4_MIN_HEADER_SIZE);
  if (Length > IPV4_MIN_HEADER_SIZE) {
    CopyMem(To + IPV4_MIN_HEADER_SIZE, From + IPV4_MIN_HEADER_SIZE, Length - IPV4_MIN_HEADER_SIZE);
  }
}

UINT16 Read16(const UINT8 *Bytes) {
  UINT16 Word;
  __builtin_memcpy(&Word, Bytes, sizeof(Word));
  return Word;
}

// The kept header written into Bytes with TotalLength and Fragmentation; the checksum follows
// from the kept one by the change of those two words alone (RFC 1624), as the words are summed
// in the processor's order.
VOID WritePieceHeader(UINT8 *Bytes, const PIECE_HEADER *Kept, UINT16 TotalLength,
                      UINT16 Fragmentation) {
  CopyHeaderBytes(Bytes, Kept->Bytes, Kept->Length);
  WireWrite16(Bytes + IPV4_TOTAL_LENGTH_OFFSET, TotalLength);
  WireWrite16(Bytes + IPV4_FRAGMENT_OFFSET, Fragmentation);
  UINT32 Sum = (UINT16)~Read16(Kept->Bytes + IPV4_CHECKSUM_OFFSET);
  Sum += (UINT16)~Read16(Kept->Bytes + IPV4_TOTAL_LENGTH_OFFSET) +
         Read16(Bytes + IPV4_TOTAL_LENGTH_OFFSET);
  Sum += (UINT16)~Read16(Kept->Bytes + IPV4_FRAGMENT_OFFSET) + Read16(Bytes + IPV4_FRAGMENT_OFFSET);
  Sum = (Sum & 0xFFFFu) + (Sum >> 16);
  Sum = (Sum & 0xFFFFu) + (Sum >> 16);
  UINT16 Checksum = (UINT16)~Sum;
  __builtin_memcpy(Bytes + IPV4_CHECKSUM_OFFSET, &Checksum, sizeof(Checksum));
}

}  // namespace

EFI_STATUS Ip4SendPieces(IP4_LINK_INTERFACE *Interface, IP4_PROTOCOL_INSTANCE *Instance,
                         NET_PACKET *Packet, EFI_IP4_HEADER *Header, const UINT8 *Options,
                         UINT32 OptionsLength, UINT32 NextHop, UINT32 MaxDatagram,
                         UINT32 HeaderLength) {
  ASSERT(MaxDatagram > HeaderLength + IPV4_FRAGMENT_UNIT);
  UINT32 PieceSize = (MaxDatagram - HeaderLength) & ~(IPV4_FRAGMENT_UNIT - 1);
  UINT32 DataSize = Packet->TotalSize;
  UINT32 Count = (DataSize + PieceSize - 1) / PieceSize;
  UINT32 Offset = PieceSize * (Count - 1);
  UINT32 Length = DataSize - Offset;

  // The first piece's header room is taken now: once pieces share the datagram's bytes, its
  // head room is no longer the datagram's alone to hand out.
  Header->Fragmentation = (UINT16)IPV4_FLAG_MORE_FRAGMENTS;
  UINT32 FirstLength = Ip4BuiltHeaderLength(Header, Options, OptionsLength);
  UINT8 *FirstHeader = NetPacketAllocSpace(Packet, FirstLength, TRUE);
  if (FirstHeader == nullptr) {
    return EFI_BAD_BUFFER_SIZE;
  }

  PIECE_HEADER Kept;
  Kept.Length = 0;
  for (UINT32 I = 0; I + 1 < Count; I++) {
    NET_PACKET *Piece =
        NetPacketGetFragment(Packet, FirstLength + Offset, Length, IP4_TRANSMIT_HEAD_SPACE);
    if (Piece == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Flags of the datagram (DF among them) are not carried into its pieces.
    UINT16 Fragmentation =
        (UINT16)((I > 0 ? IPV4_FLAG_MORE_FRAGMENTS : 0) | (Offset / IPV4_FRAGMENT_UNIT));
    EFI_STATUS Status = EFI_SUCCESS;
    if (Kept.Length == 0) {
      // The last piece, the first handed over: its header is built in full and kept.
      Header->Fragmentation = Fragmentation;
      UINT32 PieceLength = Ip4BuiltHeaderLength(Header, Options, OptionsLength);
      UINT8 *Bytes = NetPacketAllocSpace(Piece, PieceLength, TRUE);
      if (Bytes == nullptr) {
        Status = EFI_BAD_BUFFER_SIZE;
      } else {
        Ip4WriteHeader(Piece, Bytes, PieceLength, Header, Options, OptionsLength);
        Kept.Length = PieceLength;
        CopyHeaderBytes(Kept.Bytes, Bytes, PieceLength);
      }
    } else {
      UINT8 *Bytes = NetPacketAllocSpace(Piece, Kept.Length, TRUE);
      if (Bytes == nullptr) {
        Status = EFI_BAD_BUFFER_SIZE;
      } else {
        WritePieceHeader(Bytes, &Kept, (UINT16)Piece->TotalSize, Fragmentation);
        Piece->Ip.Bytes = Bytes;
      }
    }
    if (!EFI_ERROR(Status)) {
      // The pieces report to the system callback with the datagram as context, so that
      // cancelling the datagram finds them.
      Status = Ip4LinkTransmit(Interface, Instance, Piece, NextHop, Ip4SystemPacketSent, Packet);
    }
    if (EFI_ERROR(Status)) {
      NetPacketFree(Piece);
      return Status;
    }
    Length = PieceSize;
    Offset -= PieceSize;
  }

  NetPacketTrim(Packet, DataSize - PieceSize, FALSE);
  Header->Fragmentation = (UINT16)IPV4_FLAG_MORE_FRAGMENTS;
  if (FirstLength == Kept.Length && OptionsLength == 0) {
    // Without options the first piece's header is the others' but for its fields.
    WritePieceHeader(FirstHeader, &Kept, (UINT16)Packet->TotalSize,
                     (UINT16)IPV4_FLAG_MORE_FRAGMENTS);
    Packet->Ip.Bytes = FirstHeader;
  } else {
    Ip4WriteHeader(Packet, FirstHeader, FirstLength, Header, Options, OptionsLength);
  }
  return EFI_SUCCESS;
}
