// UDP datagrams (RFC 768) for applications that bring their own header over an EFI_IP4_PROTOCOL
// instance of protocol 17: the header with its checksum over the pseudo header, and the checks
// of a received datagram (a whole header, a length the data holds, a right or absent checksum)
// before anything of it is used. Freestanding, so that the AArch64 probe and the host tests
// share it. Relies on common/wire and the IPv4 protocol's records.
#pragma once

#include "common/wire/udp.h"
#include "uefi/protocol/ip4.h"

// Writes to Header the UDP header for the data of Fragments (FragmentCount entries, at most
// 65527 bytes in all) sent from Source to Destination (network order), checksum included.
VOID UdpWriteHeader(UINT8 Header[UDP_HEADER_SIZE], const EFI_IPv4_ADDRESS *Source,
                    const EFI_IPv4_ADDRESS *Destination, UINT16 SourcePort, UINT16 DestinationPort,
                    const EFI_IP4_FRAGMENT_DATA *Fragments, UINT32 FragmentCount);

// Why a received datagram is not taken.
enum UDP_REFUSAL : UINT32 {
  UdpRefusedNoHeader = 0,  // no IPv4 header to take the pseudo header's addresses from
  UdpRefusedTooShort,      // fewer bytes than a UDP header
  UdpRefusedBadLength,     // the length field below the header or beyond the data
  UdpRefusedBadChecksum,   // a checksum that is present and wrong
  UdpRefusalCount
};

struct UDP_DATAGRAM_VIEW {
  UINT16 SourcePort;
  UINT16 DestinationPort;
  UINT32 DataLength;  // bytes after the header, as its length field gives them
  BOOLEAN ChecksumPresent;
};

// Reads the UDP datagram an instance received into *View. EFI_SUCCESS, or EFI_PROTOCOL_ERROR
// with the reason in *Refusal.
EFI_STATUS UdpReadReceived(const EFI_IP4_RECEIVE_DATA *Rx, UDP_DATAGRAM_VIEW *View,
                           UDP_REFUSAL *Refusal);

// Copies up to Length bytes of the data of an accepted datagram (View from UdpReadReceived),
// from Offset on, to Buffer; returns how many it copied.
UINT32 UdpCopyData(const EFI_IP4_RECEIVE_DATA *Rx, const UDP_DATAGRAM_VIEW *View, UINT32 Offset,
                   UINT8 *Buffer, UINT32 Length);

const CHAR8 *UdpRefusalName(UDP_REFUSAL Refusal);
