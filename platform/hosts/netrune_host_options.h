// netrune-host's command line: the options, their parsing into one record with a reason for
// whatever is refused, and the --help text; and the texts and byte orders of the values the
// front end prints. Host code; relies on the model's MAC type and the status names of
// common/print.
#pragma once

#include <string>
#include <vector>

#include "platform/core/snp/simulated_nic.h"
#include "uefi/base.h"

struct NetruneHostOptions {
  // The card's wire: a TAP device of this name (in the caller's network namespace), or the
  // in-memory hub when empty.
  std::string TapName;
  MacBytes Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
  // Address policy: a static address (host order) with its mask and an optional gateway, DHCP,
  // or, when neither is given, whatever the variable store holds (DHCP on a fresh store).
  bool StaticAddress = false;
  UINT32 Address = 0;
  UINT32 SubnetMask = 0;
  UINT32 Gateway = 0;
  bool Dhcp = false;
  std::vector<UINT32> Groups;  // joined by an application instance (host order)
  std::string VariableFile;    // empty: a store that lives as long as the run
  std::string PcapPath;        // empty: no capture
  std::string ImageDir;        // where Netrune.so is
  // On the hub: a scripted peer at this address (host order; 0: none) that pings the station
  // address PeerPings times, a second apart.
  UINT32 PeerAddress = 0;
  UINT32 PeerPings = 3;
  double DurationSeconds = 0;  // 0: until SIGINT or SIGTERM
  int Verbosity = 0;           // 1: events; 2: also the serial log as it grows
  bool Help = false;
};

// Parses Arguments (without the program name) over the defaults in *Options; false with the
// reason in *Error when an option is unknown, lacks its value or has a value that does not
// parse.
bool ParseNetruneHostOptions(const std::vector<std::string> &Arguments, NetruneHostOptions *Options,
                             std::string *Error);

// The --help text.
std::string NetruneHostUsage();

// "a.b.c.d" (host order) into *Address; false for anything else.
bool ParseIpv4Text(const std::string &Text, UINT32 *Address);
// "a.b.c.d/n" with n 1..32: the address and the mask of n leading ones.
bool ParseIpv4Prefix(const std::string &Text, UINT32 *Address, UINT32 *Mask);
// "xx:xx:xx:xx:xx:xx" (hexadecimal, either case).
bool ParseMacText(const std::string &Text, MacBytes *Mac);

std::string Ipv4Text(UINT32 Address);
std::string MacText(const MacBytes &Mac);
// The prefix length of a mask of leading ones, or -1.
int PrefixLength(UINT32 Mask);
// The status's name as %r prints it ("Not Found"), or its value in hexadecimal.
std::string StatusName(EFI_STATUS Status);
// An address between the host order of the front end and the network order of UEFI records.
UINT32 HostOrderAddress(const EFI_IPv4_ADDRESS &Address);
EFI_IPv4_ADDRESS NetOrderAddress(UINT32 Address);
