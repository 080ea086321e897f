// Fuzzes how netrune-host's DHCP4 service reads what arrives on its IPv4 child: the input is
// the UDP datagram (header and data) from 10.92.0.1 to 255.255.255.255. The transaction and
// client address it is read against are taken from the input itself, so that mutations get
// past those checks to the options. Every option found must lie inside the message, and a
// reply that is taken must have a message type.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/wire/dhcp.h"
#include "platform/hosts/netrune_host_dhcp_message.h"

namespace {

void Check(bool Condition) {
  if (!Condition) {
    std::abort();
  }
}

const EFI_IPv4_ADDRESS kServer = {{10, 92, 0, 1}};
const EFI_IPv4_ADDRESS kBroadcast = {{255, 255, 255, 255}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<UINT8> Datagram(Data, Data + Size);
  std::vector<UINT8> Message;
  DhcpDropReason Reason = DhcpDropReasonCount;
  if (!ReadDhcpDatagram(Datagram, kServer, kBroadcast, &Message, &Reason)) {
    Check(Reason < DhcpDropReasonCount);
    return 0;
  }
  Check(Message.size() + UDP_HEADER_SIZE <= Datagram.size());
  UINT32 Xid = 0;
  MacBytes Mac{};
  if (Message.size() >= DHCP_CHADDR_OFFSET + Mac.size()) {
    Xid = WireRead32(Message.data() + DHCP_XID_OFFSET);
    for (size_t I = 0; I < Mac.size(); I++) {
      Mac[I] = Message[DHCP_CHADDR_OFFSET + I];
    }
  }
  DhcpReply Reply;
  if (ReadDhcpReply(Message, Xid, Mac, &Reply, &Reason)) {
    Check(Reply.MessageType != 0);
  } else {
    Check(Reason < DhcpDropReasonCount);
  }
  if (Message.size() >= DHCP_OPTIONS_OFFSET) {
    std::vector<DhcpOptionSpan> Options;
    ScanDhcpOptions(Message.data(), DHCP_OPTIONS_OFFSET, Message.size(), &Options);
    for (const DhcpOptionSpan &Option : Options) {
      Check(Option.DataOffset >= DHCP_OPTIONS_OFFSET + DHCP_OPTION_HEADER_SIZE &&
            Option.DataOffset + Option.Length <= Message.size());
    }
  }
  return 0;
}
