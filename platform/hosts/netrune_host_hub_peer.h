// A scripted station on the in-memory hub for netrune-host runs without a TAP: it answers ARP
// for its own address, resolves the station address, and pings it once a second, the rounds
// alternating a 56-byte echo and a 3000-byte one (sent in fragments, the reply reassembled and
// compared); before its first echo it sends one datagram with a broken header checksum, which
// the IPv4 service must drop. Relies on the hub, the wire formats of common/wire and netlib's
// checksum.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/core/snp/net_hub.h"

class HubPeer {
 public:
  // Printer gets one line per thing the peer saw or did.
  HubPeer(NetHub &Hub, const MacBytes &Mac, UINT32 Address, UINT32 Target, UINT32 Pings,
          std::function<void(const std::string &)> Printer);

  // Sends what is due at the model's time NowNs.
  void Tick(UINT64 NowNs);
  // Every ping sent and the last one answered or given up on (a second after it was sent).
  bool Done() const { return Sent_ >= Pings_ && Outstanding_.empty(); }
  UINT32 Replies() const { return Replies_; }
  UINT32 Sent() const { return Sent_; }

 private:
  struct Reassembly {
    std::vector<UINT8> Data;
    std::vector<bool> Have;
    size_t Total = 0;  // known once the last fragment came
  };
  struct Echo {
    std::vector<UINT8> Data;  // the ICMP message as sent
    UINT64 SentNs;
  };

  void Observe(const HubFrame &Frame);
  void OnArp(const UINT8 *Packet, size_t Length);
  void OnIpv4(const UINT8 *Datagram, size_t Length);
  void OnEchoReply(const std::vector<UINT8> &Message, UINT32 Source);
  void SendArp(UINT16 Operation, const UINT8 *TargetMac, UINT32 TargetAddress);
  // The datagram of Protocol carrying Payload, in as many frames as the link needs.
  void SendDatagram(UINT8 Protocol, const std::vector<UINT8> &Payload, bool BreakChecksum);
  void SendEcho(UINT64 NowNs);

  NetHub &Hub_;
  MacBytes Mac_;
  UINT32 Address_;
  UINT32 Target_;
  UINT32 Pings_;
  std::function<void(const std::string &)> Print_;
  bool TargetKnown_ = false;
  MacBytes TargetMac_{};
  UINT64 NextNs_ = 0;
  UINT32 Sent_ = 0;
  UINT32 Replies_ = 0;
  UINT16 Identification_ = 0x4000;
  bool BrokenSent_ = false;
  std::map<UINT16, Echo> Outstanding_;   // by sequence number
  std::map<UINT16, Reassembly> Pieces_;  // by identification
};
