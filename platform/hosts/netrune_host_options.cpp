// netrune-host's command line: each option with its value checked, the usage text, and the
// value texts. Relies on inet_pton for the dotted-quad form and common/print's status names.
#include "platform/hosts/netrune_host_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/print/status_text.h"

namespace {

// Turns netrune-host's arguments into a checked options record and converts addresses, MACs, masks
// and statuses between text and value. ParseNetruneHostOptions walks the list once and hands
// values to the small parsers, which just return false on bad text; the reason shown to the user
// is added by the caller. Rules about combinations of options are checked after the walk, so they
// do not depend on the order of the arguments. Addresses stay in host order here, and
// HostOrderAddress and NetOrderAddress convert them for UEFI records.
bool ParseCount(const std::string &Text, UINT32 *Value) {
  // strtoull would accept leading blanks and a sign, and turn -1 into a huge number, so anything
  // but digits is refused first.
  if (Text.empty() || Text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  unsigned long long Parsed = std::strtoull(Text.c_str(), nullptr, 10);
  // 4294967295 is the largest value accepted: 4294967296 fails the comparison, and a number beyond
  // 64 bits sets errno, which is why errno was cleared.
  if (errno != 0 || Parsed > 0xFFFFFFFFull) {
    return false;
  }
  *Value = static_cast<UINT32>(Parsed);
  return true;
}

bool ParseSeconds(const std::string &Text, double *Value) {
  if (Text.empty()) {
    return false;
  }
  char *End = nullptr;
  errno = 0;
  // strtod stops at the first character it cannot use, so End must be at the terminator: 1.5
  // passes, 1.5s does not. The form !(Parsed > 0) below also refuses NaN, which Parsed <= 0 would
  // let through.
  double Parsed = std::strtod(Text.c_str(), &End);
  // A run a day long at most; a negative or non-numeric text is a mistake.
  if (errno != 0 || End == nullptr || *End != '\0' || !(Parsed > 0) || Parsed > 86400) {
    return false;
  }
  *Value = Parsed;
  return true;
}

}  // namespace

bool ParseIpv4Text(const std::string &Text, UINT32 *Address) {
  struct in_addr Parsed;
  if (::inet_pton(AF_INET, Text.c_str(), &Parsed) != 1) {
    return false;
  }
  *Address = ntohl(Parsed.s_addr);
  return true;
}

bool ParseIpv4Prefix(const std::string &Text, UINT32 *Address, UINT32 *Mask) {
  size_t Slash = Text.find('/');
  UINT32 Length = 0;
  // Length 0 is refused because the shift below would be by 32, which is undefined for a 32-bit
  // value; /24 shifts by 8 and gives 0xFFFFFF00. Address may already be written when the length is
  // refused.
  if (Slash == std::string::npos || !ParseIpv4Text(Text.substr(0, Slash), Address) ||
      !ParseCount(Text.substr(Slash + 1), &Length) || Length == 0 || Length > 32) {
    return false;
  }
  *Mask = 0xFFFFFFFFu << (32 - Length);
  return true;
}

bool ParseMacText(const std::string &Text, MacBytes *Mac) {
  // Six pairs and five colons make 17 characters. This keeps the indexes below in range: the last
  // pair is at 15 and 16.
  if (Text.size() != 17) {
    return false;
  }
  // Built in a local so that Mac keeps its old value when a later digit is wrong.
  MacBytes Parsed{};
  for (size_t Index = 0; Index < Parsed.size(); Index++) {
    size_t At = Index * 3;
    if (Index + 1 < Parsed.size() && Text[At + 2] != ':') {
      return false;
    }
    UINT32 Value = 0;
    for (size_t Digit = At; Digit < At + 2; Digit++) {
      char C = Text[Digit];
      UINT32 Nibble;
      if (C >= '0' && C <= '9') {
        Nibble = static_cast<UINT32>(C - '0');
      } else if (C >= 'a' && C <= 'f') {
        Nibble = static_cast<UINT32>(C - 'a' + 10);
      } else if (C >= 'A' && C <= 'F') {
        Nibble = static_cast<UINT32>(C - 'A' + 10);
      } else {
        return false;
      }
      Value = Value * 16 + Nibble;
    }
    Parsed[Index] = static_cast<UINT8>(Value);
  }
  *Mac = Parsed;
  return true;
}

std::string Ipv4Text(UINT32 Address) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Address >> 24, (Address >> 16) & 0xFF,
                (Address >> 8) & 0xFF, Address & 0xFF);
  return Text;
}

std::string MacText(const MacBytes &Mac) {
  char Text[18];
  std::snprintf(Text, sizeof(Text), "%02x:%02x:%02x:%02x:%02x:%02x", Mac[0], Mac[1], Mac[2], Mac[3],
                Mac[4], Mac[5]);
  return Text;
}

std::string StatusName(EFI_STATUS Status) {
  const CHAR8 *Name = StatusText(Status);
  // A status without a name falls through to hexadecimal, which needs at most 2 + 16 characters
  // and the terminator.
  if (Name != nullptr) {
    return reinterpret_cast<const char *>(Name);
  }
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Status));
  return Text;
}

UINT32 HostOrderAddress(const EFI_IPv4_ADDRESS &Address) {
  // The casts come before the shifts because a byte is promoted to signed int, which 192 << 24
  // does not fit.
  return (static_cast<UINT32>(Address.Addr[0]) << 24) |
         (static_cast<UINT32>(Address.Addr[1]) << 16) |
         (static_cast<UINT32>(Address.Addr[2]) << 8) | Address.Addr[3];
}

EFI_IPv4_ADDRESS NetOrderAddress(UINT32 Address) {
  return {{static_cast<UINT8>(Address >> 24), static_cast<UINT8>(Address >> 16),
           static_cast<UINT8>(Address >> 8), static_cast<UINT8>(Address)}};
}

int PrefixLength(UINT32 Mask) {
  int Length = 0;
  while (Length < 32 && (Mask & (0x80000000u >> Length)) != 0) {
    Length++;
  }
  UINT32 Ones = Length == 0 ? 0 : 0xFFFFFFFFu << (32 - Length);
  return Mask == Ones ? Length : -1;
}

// Writes into Options as it goes, so after a failure the record holds a partial result. A repeated
// option overwrites the earlier value, except that --join adds a group and -v counts up.
bool ParseNetruneHostOptions(const std::vector<std::string> &Arguments, NetruneHostOptions *Options,
                             std::string *Error) {
  auto Fail = [Error](const std::string &Why) {
    *Error = Why;
    return false;
  };
  for (size_t Index = 0; Index < Arguments.size(); Index++) {
    const std::string &Option = Arguments[Index];
    if (Option == "-h" || Option == "--help") {
      // Help does not end the walk: a bad argument later in the list is still refused.
      Options->Help = true;
      continue;
    }
    if (Option == "-v" || Option == "--verbose") {
      Options->Verbosity++;
      continue;
    }
    if (Option == "-vv") {
      Options->Verbosity += 2;
      continue;
    }
    if (Option == "--dhcp") {
      Options->Dhcp = true;
      continue;
    }
    // Every other option takes a value.
    if (Index + 1 >= Arguments.size()) {
      return Fail(Option.rfind("-", 0) == 0 ? Option + " needs a value"
                                            : "unknown argument " + Option);
    }
    // Moving Index here makes the loop skip the value, which is taken even if it starts with a
    // dash.
    const std::string &Value = Arguments[++Index];
    if (Option == "--tap") {
      // Linux keeps interface names in 16 bytes with the terminator, hence 15.
      if (Value.empty() || Value.size() > 15) {
        return Fail("--tap: a device name of 1 to 15 characters");
      }
      Options->TapName = Value;
    } else if (Option == "--mac") {
      // The lowest bit of the first octet marks group addresses: 02 passes, 01 is refused.
      if (!ParseMacText(Value, &Options->Mac) || (Options->Mac[0] & 1) != 0) {
        return Fail("--mac: a unicast address as xx:xx:xx:xx:xx:xx, not " + Value);
      }
    } else if (Option == "--address") {
      if (!ParseIpv4Prefix(Value, &Options->Address, &Options->SubnetMask)) {
        return Fail("--address: an address with its prefix length (a.b.c.d/n), not " + Value);
      }
      Options->StaticAddress = true;
    } else if (Option == "--gateway") {
      if (!ParseIpv4Text(Value, &Options->Gateway)) {
        return Fail("--gateway: an address (a.b.c.d), not " + Value);
      }
    } else if (Option == "--join") {
      UINT32 Group = 0;
      // Multicast addresses have 1110 as their top four bits: 224 is 0xE0 and 239 is 0xEF, so both
      // shift down to 0xE.
      if (!ParseIpv4Text(Value, &Group) || (Group >> 28) != 0xE) {
        return Fail("--join: a multicast group (224.0.0.0 to 239.255.255.255), not " + Value);
      }
      Options->Groups.push_back(Group);
    } else if (Option == "--variables") {
      Options->VariableFile = Value;
    } else if (Option == "--pcap") {
      Options->PcapPath = Value;
    } else if (Option == "--images") {
      Options->ImageDir = Value;
    } else if (Option == "--peer") {
      if (!ParseIpv4Text(Value, &Options->PeerAddress) || Options->PeerAddress == 0) {
        return Fail("--peer: an address (a.b.c.d), not " + Value);
      }
    } else if (Option == "--peer-pings") {
      if (!ParseCount(Value, &Options->PeerPings)) {
        return Fail("--peer-pings: a count, not " + Value);
      }
    } else if (Option == "--duration") {
      if (!ParseSeconds(Value, &Options->DurationSeconds)) {
        return Fail("--duration: seconds (more than 0, at most 86400), not " + Value);
      }
    } else {
      return Fail("unknown option " + Option);
    }
  }
  // Returns before the combination checks, so a request for help is not turned down over
  // contradictory options.
  if (Options->Help) {
    return true;
  }
  if (Options->StaticAddress && Options->Dhcp) {
    return Fail("--address and --dhcp exclude each other");
  }
  if (Options->Gateway != 0 && !Options->StaticAddress) {
    return Fail("--gateway goes with --address");
  }
  if (Options->PeerAddress != 0 && !Options->TapName.empty()) {
    return Fail("--peer is a scripted peer on the in-memory hub; on a TAP the peer is Linux");
  }
  // HubPeer gets its target address once, on construction, so an address that DHCP supplies later
  // would not do.
  if (Options->PeerAddress != 0 && !Options->StaticAddress) {
    return Fail("--peer pings the station address: give it with --address");
  }
  return true;
}

std::string NetruneHostUsage() {
  // The defaults are typed out here, not taken from NetruneHostOptions: a new default MAC or ping
  // count has to be changed in both places.
  return "usage: netrune-host [options]\n"
         "Runs the Netrune IPv4 driver (Netrune.so) in the firmware model over the platform's\n"
         "DPC, MNP and ARP drivers, on one card, in real time until SIGINT or SIGTERM.\n"
         "\n"
         "The card's wire:\n"
         "  --tap NAME          a TAP device (opened or made in this network namespace; needs\n"
         "                      CAP_NET_ADMIN); without it, the in-memory hub\n"
         "  --mac MAC           the card's address (default 02:00:00:00:00:0a)\n"
         "The station address (Netrune's Config2 protocol):\n"
         "  --address A.B.C.D/N static policy with this manual address\n"
         "  --gateway A.B.C.D   and this gateway\n"
         "  --dhcp              DHCP policy: Netrune asks netrune-host's DHCP4 service on\n"
         "                      the card, which speaks to the server through Netrune\n"
         "                      neither: the settings saved in the variable store (DHCP when\n"
         "                      none are saved)\n"
         "  --variables FILE    the non-volatile variable store, kept in FILE across runs\n"
         "An application instance (EFI_IP4_PROTOCOL child of the default address):\n"
         "  --join GROUP        joins the multicast group (repeatable); with -v each datagram\n"
         "                      it receives is reported\n"
         "On the hub:\n"
         "  --peer A.B.C.D      a scripted peer at that address pings the station address\n"
         "  --peer-pings N      that many times, a second apart (default 3); the run ends\n"
         "                      when the last one is answered or given up on\n"
         "Output:\n"
         "  --pcap FILE         every frame of the card, as a pcap capture\n"
         "  -v, --verbose       a line per event: address applied, DNS servers learnt, group\n"
         "                      joined or left, each step of a DHCP exchange, frames and\n"
         "                      datagrams dropped by MNP, ARP, IPv4 and DHCP with the reason\n"
         "  -vv                 also the serial (PL011) log as it grows\n"
         "  --duration SECONDS  stop by itself after that long\n"
         "  --images DIR        where Netrune.so is (default: the build's image directory)\n"
         "  -h, --help          this text\n"
         "\n"
         "It prints the station address when it has one, answers ping, and at the end stops the\n"
         "driver, gives everything back and prints the leak report (exit status 1 when it is\n"
         "not empty).\n";
}
