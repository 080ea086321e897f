// netrune-host's event lines: each source read and compared with the last reading. Relies on
// the IPv4 drop reasons' names, the IGMP group records of the service and the platform drivers'
// counters.
#include "platform/hosts/netrune_host_events.h"

#include "common/lib/containing_record.h"
#include "netrune/ip4/drop_counters.h"
#include "netrune/ip4/igmp_state.h"
#include "platform/core/devices.h"
#include "platform/hosts/netrune_host_options.h"

namespace {

// Turns polled state into event lines: each check reads one source through the stack, compares it
// with the reading kept from the last call, prints the difference and stores the new reading.
// Those readings start at zero or empty, so the first check reports whatever is already there as
// new. Lines go through Say, which filters by verbosity, but readings and totals advance even when
// nothing is printed.
const CHAR8 *Ip4ReasonName(UINT32 Reason) {
  return Ip4DropReasonName(static_cast<IP4_DROP_REASON>(Reason));
}

}  // namespace

NetruneHostEvents::NetruneHostEvents(NetruneStack &Stack, int Verbosity, std::FILE *Out)
    : Stack_(Stack), Verbosity_(Verbosity), Out_(Out) {}

void NetruneHostEvents::Say(const std::string &Line, int Level) {
  if (Verbosity_ >= Level) {
    // Flushed per line so that an event shows at once even when the output is buffered.
    std::fprintf(Out_, "%s\n", Line.c_str());
    std::fflush(Out_);
  }
}

void NetruneHostEvents::Check() {
  CheckAddress();
  CheckDnsServers();
  CheckGroups();
  CheckDrops();
  CheckSerial();
}

void NetruneHostEvents::CheckAddress() {
  UINT32 Address = 0;
  UINT32 Mask = 0;
  // Having no station address is kept as 0, which makes its loss an ordinary change.
  if (!Stack_.StationAddress(&Address, &Mask)) {
    Address = 0;
    Mask = 0;
  }
  if (Address == Address_ && Mask == Mask_) {
    return;
  }
  // Address_ still holds the old value here. A change of address or of mask alone therefore gives
  // a "removed" line followed by an "applied" one.
  if (Address_ != 0) {
    Say("event: address " + Ipv4Text(Address_) + "/" + std::to_string(PrefixLength(Mask_)) +
        " removed");
  }
  Address_ = Address;
  Mask_ = Mask;
  if (Address != 0) {
    std::string Text = Ipv4Text(Address) + "/" + std::to_string(PrefixLength(Mask));
    Say("event: address " + Text + " applied");
    // Level 0, so this line appears even at verbosity 0, where the events are silent.
    Say("netrune-host: station address " + Text + " on " + MacText(Stack_.Mac()), 0);
  }
}

void NetruneHostEvents::CheckDnsServers() {
  std::vector<UINT32> Servers = Stack_.DnsServers();
  // The comparison includes order: the same servers in another order are reported again.
  if (Servers == DnsServers_) {
    return;
  }
  DnsServers_ = Servers;
  std::string Text;
  for (UINT32 Server : Servers) {
    Text += (Text.empty() ? "" : ", ") + Ipv4Text(Server);
  }
  Say("event: DNS servers " + (Text.empty() ? std::string("none") : Text));
}

void NetruneHostEvents::CheckGroups() {
  const IP4_SERVICE_BLOCK *IpSb = Stack_.Service();
  std::set<UINT32> Groups;
  // Without a service the set stays empty, and the groups known before are reported as left.
  if (IpSb != nullptr) {
    const LIST_ENTRY *Head = &IpSb->IgmpState.Groups;
    // The list is circular and its head is no group, so the walk ends on coming back to the head.
    for (const LIST_ENTRY *Entry = Head->ForwardLink; Entry != Head; Entry = Entry->ForwardLink) {
      Groups.insert(BASE_CR(Entry, const IP4_IGMP_GROUP, Link)->Address);
    }
  }
  for (UINT32 Group : Groups) {
    if (Groups_.count(Group) == 0) {
      Say("event: group " + Ipv4Text(Group) + " joined");
    }
  }
  for (UINT32 Group : Groups_) {
    if (Groups.count(Group) == 0) {
      Say("event: group " + Ipv4Text(Group) + " left");
    }
  }
  Groups_ = Groups;
}

void NetruneHostEvents::ReportDrops(const char *Who, const char *What, const UINT64 *Now,
                                    UINT64 *Before, UINT32 Count, const CHAR8 *(*Name)(UINT32)) {
  // With Before 3 and Now 5, the line says 2 were dropped, "(5 in all)", and DropsReported_ grows
  // by 2.
  for (UINT32 Reason = 0; Reason < Count; Reason++) {
    // A counter that went down belongs to a new record (a service or card started again).
    if (Now[Reason] > Before[Reason]) {
      UINT64 New = Now[Reason] - Before[Reason];
      DropsReported_ += New;
      Say(std::string("event: ") + Who + " dropped " +
          (New == 1 ? std::string("a ") + What : std::to_string(New) + " " + What + "s") + ": " +
          Name(Reason) + " (" + std::to_string(Now[Reason]) + " in all)");
    }
    // Also stored when the counter fell: from 5 to 2 prints nothing, and a later 4 counts as 2 new
    // drops.
    Before[Reason] = Now[Reason];
  }
}

void NetruneHostEvents::CheckDrops() {
  MNP_DROP_COUNTERS Mnp{};
  // With no card or a failed read, the last reading is kept for the next comparison.
  if (Stack_.Card() != nullptr && MnpGetDropCounters(Stack_.Card(), &Mnp) == EFI_SUCCESS) {
    ReportDrops("MNP", "frame", Mnp.Count, Mnp_.Count, MnpDropReasonCount, MnpDropReasonName);
  }
  ARP_DROP_COUNTERS Arp{};
  if (Stack_.Card() != nullptr && ArpGetDropCounters(Stack_.Card(), &Arp) == EFI_SUCCESS) {
    ReportDrops("ARP", "packet", Arp.Count, Arp_.Count, ArpDropReasonCount, ArpDropReasonName);
  }
  const IP4_SERVICE_BLOCK *IpSb = Stack_.Service();
  if (IpSb != nullptr) {
    ReportDrops("IPv4", "datagram", IpSb->Drops.Count, Ip4_.Count, Ip4DropReasonCount,
                Ip4ReasonName);
  }
}

void NetruneHostEvents::CheckSerial() {
  const std::string &Log = Stack_.Model().Devices().SerialLog();
  // A log shorter than what was already read has been started afresh, so reading begins again at
  // 0.
  if (Log.size() < SerialSeen_) {
    SerialSeen_ = 0;
  }
  for (size_t At = SerialSeen_; At < Log.size(); At++) {
    char C = Log[At];
    // Only finished lines are printed; the rest waits in SerialLine_ for the next call. "ab" in
    // one check and "c\r\n" in the next give "serial: abc".
    if (C == '\n') {
      Say("serial: " + SerialLine_, 2);
      SerialLine_.clear();
    } else if (C != '\r') {
      SerialLine_ += C;
    }
  }
  SerialSeen_ = Log.size();
}
