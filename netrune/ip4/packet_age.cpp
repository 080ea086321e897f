// Ip4PacketAgeTick (receive.h): once a second, incomplete datagrams and datagrams waiting on
// instances for a receive token lose a second of life, and the instances' transmit tokens are
// aged. Relies on the reassembly table, the instance records and the transmit wrap's ageing.
#include "common/debug/debug.h"
#include "common/lib/containing_record.h"
#include "netrune/ip4/reassembly.h"
#include "netrune/ip4/receive.h"
#include "netrune/ip4/transmit_wrap.h"

VOID Ip4PacketAgeTick(IP4_SERVICE_BLOCK *IpSb) {
  ASSERT(IpSb != nullptr);
  Ip4ReassemblyAge(&IpSb->Reassembly);

  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &IpSb->ChildList) {
    IP4_PROTOCOL_INSTANCE *Instance =
        CR(Link, IP4_PROTOCOL_INSTANCE, ChildLink, IP4_PROTOCOL_SIGNATURE);
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Entry, Next, &Instance->ReceivedQueue) {
      NET_PACKET *Packet = CR(Entry, NET_PACKET, List, NET_PACKET_SIGNATURE);
      IP4_PACKET_INFO *Info = Ip4PacketInfo(Packet);
      if (Info->Life != 0 && --Info->Life == 0) {
        RemoveEntryList(Entry);
        NetPacketFree(Packet);
        Ip4CountDrop(IpSb, Ip4DropQueueExpired);
      }
    }
    NetItemMapForEach(&Instance->TransmitTokens, Ip4TransmitAgeEntry, nullptr);
  }
}
