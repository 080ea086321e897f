// What a person running netrune-host wants to see, one line per change: the station address
// (always), and at verbosity 1 the notable events -- address applied or removed, DNS servers
// learnt, IGMP groups joined and left, frames and datagrams let go by the MNP, ARP and IPv4 with
// the reason -- and at verbosity 2 the serial (PL011) log as it grows. It compares what it reads
// with what it read last time. Relies on the stack's view of Netrune's service record and on the
// platform drivers' drop counters.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/drivers/arp_driver.h"
#include "platform/drivers/mnp_driver.h"
#include "platform/hosts/netrune_host_stack.h"

class NetruneHostEvents {
 public:
  NetruneHostEvents(NetruneStack &Stack, int Verbosity, std::FILE *Out);

  // Reads everything once and prints what changed since the last call.
  void Check();
  // Prints one line, as the events do (for the front end's own events).
  void Say(const std::string &Line, int Level = 1);

  // How many drops were reported in all (MNP, ARP and IPv4 together).
  UINT64 DropsReported() const { return DropsReported_; }

 private:
  void CheckAddress();
  void CheckDnsServers();
  void CheckGroups();
  void CheckDrops();
  void CheckSerial();
  void ReportDrops(const char *Who, const char *What, const UINT64 *Now, UINT64 *Before,
                   UINT32 Count, const CHAR8 *(*Name)(UINT32));

  NetruneStack &Stack_;
  int Verbosity_;
  std::FILE *Out_;
  UINT32 Address_ = 0;
  UINT32 Mask_ = 0;
  std::vector<UINT32> DnsServers_;
  std::set<UINT32> Groups_;
  MNP_DROP_COUNTERS Mnp_{};
  ARP_DROP_COUNTERS Arp_{};
  IP4_DROP_COUNTERS Ip4_{};
  UINT64 DropsReported_ = 0;
  size_t SerialSeen_ = 0;
  std::string SerialLine_;
};
