// The receive-path stand-ins of datapath_stand_in.h. Relies on the link interface.
#include "datapath_stand_in.h"

#include "netrune/netlib/packet.h"

namespace config2_test {

std::vector<ReceivedFrame> gReceivedFrames;
std::map<const IP4_REASSEMBLY_TABLE *, int> gReassemblyCleans;

}  // namespace config2_test

VOID Ip4ReceiveFrame(IP4_PROTOCOL_INSTANCE *, NET_PACKET *Packet, EFI_STATUS IoStatus, UINT32,
                     VOID *Context) {
  IP4_SERVICE_BLOCK *IpSb = static_cast<IP4_SERVICE_BLOCK *>(Context);
  config2_test::gReceivedFrames.push_back(
      {IpSb, IoStatus, Packet == nullptr ? 0 : static_cast<size_t>(Packet->TotalSize)});
  if (Packet != nullptr) {
    NetPacketFree(Packet);
  }
  // A cancelled request is not posted again: the interface is being stopped.
  if (IoStatus != EFI_ABORTED && IpSb->PrimaryInterface != nullptr) {
    Ip4LinkStartReceive(IpSb->PrimaryInterface, nullptr, Ip4ReceiveFrame, IpSb);
  }
}

VOID Ip4ReassemblyTableClean(IP4_REASSEMBLY_TABLE *Table) {
  config2_test::gReassemblyCleans[Table]++;
}
