// The DHCP messages of netrune-host's DHCP4 service (RFC 2131, options of RFC 2132): the
// DISCOVER and REQUEST it sends inside a UDP datagram of its own (checksummed over the pseudo
// header of 0.0.0.0 to 255.255.255.255), and the checks of what comes back -- the UDP datagram,
// then the reply: its fixed header, transaction, client address, cookie and options, each
// option bounded by the message -- before anything of it is used. Host code; relies on
// common/wire's DHCP and UDP layouts and netlib's checksum.
#pragma once

#include <string>
#include <vector>

#include "platform/core/snp/simulated_nic.h"
#include "uefi/base.h"

// One option as found in a message: where its data begins (an offset into the message) and
// how long it is.
struct DhcpOptionSpan {
  UINT8 Code;
  UINT8 Length;
  size_t DataOffset;
};

// The options of the options field (Bytes[Offset, Length)), in order, pad and end excluded;
// false when an option runs past the field or the end option is missing.
bool ScanDhcpOptions(const UINT8 *Bytes, size_t Offset, size_t Length,
                     std::vector<DhcpOptionSpan> *Options);

// What a reply says. Addresses in network order, as the protocol reports them.
struct DhcpReply {
  UINT8 MessageType = 0;
  EFI_IPv4_ADDRESS YourAddress{};
  EFI_IPv4_ADDRESS ServerId{};
  EFI_IPv4_ADDRESS SubnetMask{};
  EFI_IPv4_ADDRESS Router{};
  bool HasMask = false;
  bool HasRouter = false;
  UINT32 LeaseTime = 0;
};

// Why a datagram was not taken as a reply to us.
enum DhcpDropReason : UINT32 {
  DhcpDropNotUdpToClient,  // too short for UDP, or not from port 67 to port 68
  DhcpDropBadUdp,          // the UDP length or checksum is wrong
  DhcpDropNotReply,        // shorter than a DHCP message, not a reply, or no options cookie
  DhcpDropNotOurs,         // another transaction or another client's hardware address
  DhcpDropBadOptions,      // an option runs past the message, or no message type
  DhcpDropReasonCount
};
const char *DhcpDropReasonName(UINT32 Reason);

// The DHCP message inside a received UDP datagram (Datagram: UDP header and data, as the
// IPv4 instance delivered it between Source and Destination, network order). True with the
// message's bytes in *Message; false with the reason.
bool ReadDhcpDatagram(const std::vector<UINT8> &Datagram, const EFI_IPv4_ADDRESS &Source,
                      const EFI_IPv4_ADDRESS &Destination, std::vector<UINT8> *Message,
                      DhcpDropReason *Reason);

// The reply in Message to transaction Xid of the client Mac; false with the reason.
bool ReadDhcpReply(const std::vector<UINT8> &Message, UINT32 Xid, const MacBytes &Mac,
                   DhcpReply *Reply, DhcpDropReason *Reason);

// A DISCOVER (Requested and Server 0) or a REQUEST for Requested from Server, of transaction
// Xid, asking for the options of Wanted; the whole UDP datagram (header included).
std::vector<UINT8> BuildDhcpRequestDatagram(UINT8 MessageType, UINT32 Xid, const MacBytes &Mac,
                                            const EFI_IPv4_ADDRESS &Requested,
                                            const EFI_IPv4_ADDRESS &Server,
                                            const std::vector<UINT8> &Wanted);
