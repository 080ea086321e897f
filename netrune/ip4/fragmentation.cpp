// Ip4SendPieces (transmit_internal.h): a datagram cut into views of the caller's packet, each
// with a head block of its own for its header, handed to the link from the end of the datagram
// towards its start. No payload is copied. Relies on netlib's packet, the header build and the
// link interface.
#include "common/debug/debug.h"
#include "common/wire/ipv4.h"
#include "netrune/ip4/ip4_header.h"
#include "netrune/ip4/transmit_internal.h"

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

  for (UINT32 I = 0; I + 1 < Count; I++) {
    NET_PACKET *Piece =
        NetPacketGetFragment(Packet, FirstLength + Offset, Length, IP4_TRANSMIT_HEAD_SPACE);
    if (Piece == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Flags of the datagram (DF among them) are not carried into its pieces.
    Header->Fragmentation =
        (UINT16)((I > 0 ? IPV4_FLAG_MORE_FRAGMENTS : 0) | (Offset / IPV4_FRAGMENT_UNIT));
    EFI_STATUS Status = Ip4BuildHeader(Piece, Header, Options, OptionsLength);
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
  Ip4WriteHeader(Packet, FirstHeader, FirstLength, Header, Options, OptionsLength);
  return EFI_SUCCESS;
}
