// The hub's scripted peer: ARP both ways, echo requests (fragmented when large) and the
// reassembly of the replies, with every header's checksum checked. Relies on common/wire and
// netlib's checksum.
#include "platform/hosts/netrune_host_hub_peer.h"

#include <algorithm>
#include <cstring>

#include "common/wire/arp.h"
#include "common/wire/ethernet.h"
#include "common/wire/icmp.h"
#include "common/wire/ipv4.h"
#include "netrune/netlib/checksum.h"
#include "platform/hosts/netrune_host_options.h"

namespace {

// Plays a small network station from two entry points: Tick, driven by the model's clock, and
// Observe, called by the hub for frames on the wire. Tick drops overdue echoes, then once a second
// asks for the target's MAC or, once OnArp has learnt it, sends an echo. SendEcho files the
// request in Outstanding_ by sequence number; the reply comes back through OnIpv4, which joins
// fragments in Pieces_, to OnEchoReply, which compares it with the filed copy.
const UINT64 kSecondNs = 1000000000ull;
const UINT16 kEchoIdentifier = 0x6E72;
const size_t kSmallEcho = 56;
const size_t kLargeEcho = 3000;
// The largest payload of one frame's datagram that is a multiple of the fragment unit.
const size_t kFragmentPayload =
    (ETHERNET_MAX_PAYLOAD - IPV4_MIN_HEADER_SIZE) / IPV4_FRAGMENT_UNIT * IPV4_FRAGMENT_UNIT;

// The complemented sum stored as a 16-bit word lands in network order.
void StoreChecksum(UINT8 *Field, const UINT8 *Bytes, size_t Length) {
  // Field lies inside Bytes and must still be zero here, since the sum covers it.
  UINT16 Sum = static_cast<UINT16>(~NetChecksumBuffer(Bytes, static_cast<UINT32>(Length)));
  std::memcpy(Field, &Sum, sizeof(Sum));
}

bool ChecksumGood(const UINT8 *Bytes, size_t Length) {
  // A block that holds its own correct checksum sums to all ones, so the field need not be cleared
  // first.
  return NetChecksumBuffer(Bytes, static_cast<UINT32>(Length)) == 0xFFFF;
}

void PutAddress(UINT8 *At, UINT32 Address) {
  WireWrite32(At, Address);
}

}  // namespace

HubPeer::HubPeer(NetHub &Hub, const MacBytes &Mac, UINT32 Address, UINT32 Target, UINT32 Pings,
                 std::function<void(const std::string &)> Printer)
    : Hub_(Hub),
      Mac_(Mac),
      Address_(Address),
      Target_(Target),
      Pings_(Pings),
      Print_(std::move(Printer)) {
  // The callback captures this, so the peer must stay alive and in place for as long as the hub
  // may call it.
  Hub_.Observe([this](const HubFrame &Frame) { Observe(Frame); });
}

void HubPeer::Tick(UINT64 NowNs) {
  // The sweep comes before the early return below, so echoes still expire after the last ping has
  // gone out; otherwise one lost reply would keep Done false.
  for (auto It = Outstanding_.begin(); It != Outstanding_.end();) {
    if (NowNs - It->second.SentNs > 2 * kSecondNs) {
      Print_("peer: no echo reply to seq " + std::to_string(It->first));
      It = Outstanding_.erase(It);
    } else {
      ++It;
    }
  }
  if (NowNs < NextNs_ || Sent_ >= Pings_) {
    return;
  }
  // Counted from now, not from the previous due time, so a late Tick causes no burst of rounds.
  NextNs_ = NowNs + kSecondNs;
  // Until the MAC is known, a round is one ARP request. It leaves Sent_ alone, so resolving uses
  // up no pings.
  if (!TargetKnown_) {
    const UINT8 Unknown[ETHERNET_ADDRESS_SIZE] = {};
    SendArp(ARP_OP_REQUEST, Unknown, Target_);
    return;
  }
  // Waits for the target's MAC because SendDatagram addresses its frames with TargetMac_. The
  // message is not filed in Outstanding_ and does not count as a ping.
  if (!BrokenSent_) {
    BrokenSent_ = true;
    SendDatagram(IPV4_PROTOCOL_ICMP, std::vector<UINT8>(ICMP_HEADER_SIZE, 0), true);
    Print_("peer: sent a datagram with a broken header checksum (IPv4 drops it)");
  }
  SendEcho(NowNs);
}

void HubPeer::SendArp(UINT16 Operation, const UINT8 *TargetMac, UINT32 TargetAddress) {
  Frame Out(ETHERNET_HEADER_SIZE + sizeof(ARP_ETHERNET_IPV4_PACKET));
  bool Request = Operation == ARP_OP_REQUEST;
  for (size_t I = 0; I < ETHERNET_ADDRESS_SIZE; I++) {
    // A request is broadcast because the owner's MAC is unknown; a reply goes straight to
    // TargetMac.
    Out[ETHERNET_DESTINATION_OFFSET + I] = Request ? 0xFF : TargetMac[I];
    Out[ETHERNET_SOURCE_OFFSET + I] = Mac_[I];
  }
  EthernetSetTypeField(Out.data(), ETHERNET_TYPE_ARP);
  ARP_ETHERNET_IPV4_PACKET Packet{};
  WireWrite16(Packet.Header.HardwareType, ARP_HW_TYPE_ETHERNET);
  WireWrite16(Packet.Header.ProtocolType, ETHERNET_TYPE_IPV4);
  Packet.Header.HardwareLength = ARP_ETHERNET_HW_LENGTH;
  Packet.Header.ProtocolLength = ARP_IPV4_PROTOCOL_LENGTH;
  WireWrite16(Packet.Header.Operation, Operation);
  std::memcpy(Packet.SenderHardware, Mac_.data(), ETHERNET_ADDRESS_SIZE);
  PutAddress(Packet.SenderProtocol, Address_);
  std::memcpy(Packet.TargetHardware, TargetMac, ETHERNET_ADDRESS_SIZE);
  PutAddress(Packet.TargetProtocol, TargetAddress);
  std::memcpy(Out.data() + ETHERNET_HEADER_SIZE, &Packet, sizeof(Packet));
  Hub_.Inject(Out);
}

// Cuts Payload at multiples of kFragmentPayload, 1480 bytes on Ethernet. A large echo is 8 + 3000
// = 3008 bytes and goes out as 1480, 1480 and 48 bytes, with offset fields 0, 185 and 370. The
// pieces share one identification, by which the receiver groups them. An empty payload sends
// nothing.
void HubPeer::SendDatagram(UINT8 Protocol, const std::vector<UINT8> &Payload, bool BreakChecksum) {
  UINT16 Identification = Identification_++;
  for (size_t Offset = 0; Offset < Payload.size(); Offset += kFragmentPayload) {
    size_t Length = std::min(kFragmentPayload, Payload.size() - Offset);
    bool More = Offset + Length < Payload.size();
    Frame Out(ETHERNET_HEADER_SIZE + IPV4_MIN_HEADER_SIZE + Length);
    std::memcpy(Out.data() + ETHERNET_DESTINATION_OFFSET, TargetMac_.data(), ETHERNET_ADDRESS_SIZE);
    std::memcpy(Out.data() + ETHERNET_SOURCE_OFFSET, Mac_.data(), ETHERNET_ADDRESS_SIZE);
    EthernetSetTypeField(Out.data(), ETHERNET_TYPE_IPV4);
    UINT8 *Header = Out.data() + ETHERNET_HEADER_SIZE;
    Header[IPV4_VERSION_IHL_OFFSET] = (IPV4_VERSION << 4) | (IPV4_MIN_HEADER_SIZE / 4);
    WireWrite16(Header + IPV4_TOTAL_LENGTH_OFFSET,
                static_cast<UINT16>(IPV4_MIN_HEADER_SIZE + Length));
    WireWrite16(Header + IPV4_IDENTIFICATION_OFFSET, Identification);
    WireWrite16(
        Header + IPV4_FRAGMENT_OFFSET,
        static_cast<UINT16>((More ? IPV4_FLAG_MORE_FRAGMENTS : 0) | (Offset / IPV4_FRAGMENT_UNIT)));
    Header[IPV4_TTL_OFFSET] = IPV4_DEFAULT_TTL;
    Header[IPV4_PROTOCOL_OFFSET] = Protocol;
    PutAddress(Header + IPV4_SOURCE_OFFSET, Address_);
    PutAddress(Header + IPV4_DESTINATION_OFFSET, Target_);
    // Comes after the other header fields because a later change would spoil the sum, which is
    // what BreakChecksum does on purpose.
    StoreChecksum(Header + IPV4_CHECKSUM_OFFSET, Header, IPV4_MIN_HEADER_SIZE);
    if (BreakChecksum) {
      Header[IPV4_CHECKSUM_OFFSET] ^= 0x5A;
    }
    std::memcpy(Header + IPV4_MIN_HEADER_SIZE, Payload.data() + Offset, Length);
    Hub_.Inject(Out);
  }
}

void HubPeer::SendEcho(UINT64 NowNs) {
  // Counting starts at 1, so odd rounds carry 56 bytes and even ones 3000. The sequence number is
  // the low 16 bits of Sent_.
  UINT16 Sequence = static_cast<UINT16>(++Sent_);
  size_t DataLength = Sent_ % 2 == 0 ? kLargeEcho : kSmallEcho;
  std::vector<UINT8> Message(ICMP_HEADER_SIZE + DataLength);
  Message[ICMP_TYPE_OFFSET] = ICMP_TYPE_ECHO_REQUEST;
  WireWrite16(Message.data() + ICMP_ECHO_IDENTIFIER_OFFSET, kEchoIdentifier);
  WireWrite16(Message.data() + ICMP_ECHO_SEQUENCE_OFFSET, Sequence);
  for (size_t I = 0; I < DataLength; I++) {
    // The fill depends on the sequence number, so data from a neighbouring round does not match:
    // seq 2 starts 2, 9, 16.
    Message[ICMP_HEADER_SIZE + I] = static_cast<UINT8>(Sequence + I * 7);
  }
  StoreChecksum(Message.data() + ICMP_CHECKSUM_OFFSET, Message.data(), Message.size());
  // Filed before sending, so the entry exists even if the reply arrives while SendDatagram is
  // still running.
  Outstanding_[Sequence] = Echo{Message, NowNs};
  SendDatagram(IPV4_PROTOCOL_ICMP, Message, false);
}

void HubPeer::Observe(const HubFrame &Frame) {
  // Our own frames come by as well.
  if (Frame.SourcePort < 0 || Frame.Bytes.size() < ETHERNET_HEADER_SIZE) {
    return;
  }
  const UINT8 *Bytes = Frame.Bytes.data();
  // Group addresses are let in because ARP requests normally arrive as broadcasts.
  bool ForUs =
      std::memcmp(Bytes + ETHERNET_DESTINATION_OFFSET, Mac_.data(), ETHERNET_ADDRESS_SIZE) == 0 ||
      EthernetIsGroupAddress(Bytes + ETHERNET_DESTINATION_OFFSET);
  if (!ForUs) {
    return;
  }
  const UINT8 *Payload = Bytes + ETHERNET_HEADER_SIZE;
  size_t Length = Frame.Bytes.size() - ETHERNET_HEADER_SIZE;
  switch (EthernetTypeField(Bytes)) {
    case ETHERNET_TYPE_ARP:
      OnArp(Payload, Length);
      break;
    case ETHERNET_TYPE_IPV4:
      OnIpv4(Payload, Length);
      break;
    default:
      break;
  }
}

void HubPeer::OnArp(const UINT8 *Bytes, size_t Length) {
  ARP_ETHERNET_IPV4_PACKET Packet;
  if (Length < sizeof(Packet)) {
    return;
  }
  std::memcpy(&Packet, Bytes, sizeof(Packet));
  UINT16 Operation = WireRead16(Packet.Header.Operation);
  UINT32 Sender = WireRead32(Packet.SenderProtocol);
  UINT32 Target = WireRead32(Packet.TargetProtocol);
  if (Operation == ARP_OP_REQUEST && Target == Address_) {
    SendArp(ARP_OP_REPLY, Packet.SenderHardware, Sender);
  } else if (Operation == ARP_OP_REPLY && Sender == Target_ && !TargetKnown_) {
    // Later replies fail the TargetKnown_ test, so the first MAC learnt stays for the whole run.
    std::memcpy(TargetMac_.data(), Packet.SenderHardware, ETHERNET_ADDRESS_SIZE);
    TargetKnown_ = true;
    Print_("peer: " + Ipv4Text(Target_) + " is at " + MacText(TargetMac_));
    // The first echo goes right away.
    NextNs_ = 0;
  }
}

void HubPeer::OnIpv4(const UINT8 *Datagram, size_t Length) {
  if (Length < IPV4_MIN_HEADER_SIZE || Ipv4Version(Datagram) != IPV4_VERSION) {
    return;
  }
  size_t HeaderLength = Ipv4HeaderLength(Datagram);
  size_t Total = WireRead16(Datagram + IPV4_TOTAL_LENGTH_OFFSET);
  // Establishes HeaderLength <= Total <= Length, which keeps the checksum and the copies below
  // inside the frame. Bytes past Total, such as link padding, are ignored.
  if (HeaderLength < IPV4_MIN_HEADER_SIZE || Total < HeaderLength || Total > Length ||
      WireRead32(Datagram + IPV4_DESTINATION_OFFSET) != Address_) {
    return;
  }
  if (!ChecksumGood(Datagram, HeaderLength)) {
    Print_("peer: a datagram from the station with a bad header checksum");
    return;
  }
  UINT16 Fragment = WireRead16(Datagram + IPV4_FRAGMENT_OFFSET);
  size_t Offset = (Fragment & IPV4_FRAGMENT_OFFSET_MASK) * IPV4_FRAGMENT_UNIT;
  bool More = (Fragment & IPV4_FLAG_MORE_FRAGMENTS) != 0;
  const UINT8 *Data = Datagram + HeaderLength;
  size_t DataLength = Total - HeaderLength;
  std::vector<UINT8> Whole;
  if (Offset == 0 && !More) {
    Whole.assign(Data, Data + DataLength);
  } else {
    Reassembly &R = Pieces_[WireRead16(Datagram + IPV4_IDENTIFICATION_OFFSET)];
    if (Offset + DataLength > IPV4_MAX_PACKET_SIZE) {
      return;
    }
    // Fragments may come in any order: the buffer grows to the highest end seen, and Have marks
    // the bytes that really arrived.
    if (R.Data.size() < Offset + DataLength) {
      R.Data.resize(Offset + DataLength);
      R.Have.resize(Offset + DataLength, false);
    }
    std::memcpy(R.Data.data() + Offset, Data, DataLength);
    std::fill(R.Have.begin() + static_cast<long>(Offset),
              R.Have.begin() + static_cast<long>(Offset + DataLength), true);
    if (!More) {
      R.Total = Offset + DataLength;
    }
    // Complete means that the last fragment has fixed Total, the buffer ends there and no byte is
    // missing. For 3008 bytes, the fragment at 2960 sets Total; if it comes first, bytes 0 to 2959
    // are unmarked and the wait goes on.
    if (R.Total == 0 || R.Data.size() != R.Total ||
        std::find(R.Have.begin(), R.Have.end(), false) != R.Have.end()) {
      return;
    }
    // R refers into Pieces_, so its data is moved out before the entry is erased.
    Whole = std::move(R.Data);
    Pieces_.erase(WireRead16(Datagram + IPV4_IDENTIFICATION_OFFSET));
  }
  if (Datagram[IPV4_PROTOCOL_OFFSET] == IPV4_PROTOCOL_ICMP && Whole.size() >= ICMP_HEADER_SIZE &&
      Whole[ICMP_TYPE_OFFSET] == ICMP_TYPE_ECHO_REPLY) {
    OnEchoReply(Whole, WireRead32(Datagram + IPV4_SOURCE_OFFSET));
  }
}

void HubPeer::OnEchoReply(const std::vector<UINT8> &Message, UINT32 Source) {
  UINT16 Sequence = WireRead16(Message.data() + ICMP_ECHO_SEQUENCE_OFFSET);
  auto It = Outstanding_.find(Sequence);
  if (It == Outstanding_.end() || Source != Target_) {
    return;
  }
  const std::vector<UINT8> &Request = It->second.Data;
  // The leading bytes are skipped because type and checksum differ between request and reply. The
  // size test comes first so that std::equal does not run past the request.
  bool Same = Message.size() == Request.size() &&
              std::equal(Message.begin() + ICMP_FIXED_SIZE, Message.end(),
                         Request.begin() + ICMP_FIXED_SIZE);
  if (!ChecksumGood(Message.data(), Message.size())) {
    Print_("peer: echo reply to seq " + std::to_string(Sequence) + " with a bad checksum");
  } else if (!Same) {
    Print_("peer: echo reply to seq " + std::to_string(Sequence) + " does not carry the request");
  } else {
    Replies_++;
    Print_("peer: echo reply from " + Ipv4Text(Source) + ": seq " + std::to_string(Sequence) +
           ", " + std::to_string(Message.size() - ICMP_HEADER_SIZE) + " bytes of data");
  }
  // The entry goes whatever the verdict, so a second copy finds nothing and Tick does not also
  // report a bad reply as missing. Request refers into it, hence last.
  Outstanding_.erase(It);
}
