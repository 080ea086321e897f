// What the tests of Netrune against Linux share: the reasons they cannot run here (checked
// before the process enters a network namespace of its own), the shell and a tshark capture in
// that namespace, a pattern of bytes, and addresses in both orders. Host test code; relies on
// the command runner of tests/support.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command_output.h"
#include "uefi/base.h"

namespace netrune_linux {

// Linux's side of the TAP and ours.
inline const char *kLinuxAddress = "10.92.0.1";
inline const char *kOurAddress = "10.92.0.2";

inline bool Sh(const std::string &Command) {
  return std::system((Command + " > /dev/null 2>&1").c_str()) == 0;
}

// Empty when the test can run; then the process has a network namespace of its own, so that
// nothing it does is seen outside.
inline std::string EnterNamespaceOrSayWhyNot() {
  if (::geteuid() != 0) {
    return "needs root for a network namespace and a TAP device";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    return "no /dev/net/tun";
  }
  for (const char *Tool : {"ip", "ping", "tshark"}) {
    if (!Sh(std::string("command -v ") + Tool)) {
      return std::string(Tool) + " is not installed";
    }
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  return "";
}

// Brings the TAP up with Linux's address on it (and no IPv6, whose chatter is not under test).
inline bool LinuxSideUp(const std::string &Tap) {
  Sh("sysctl -qw net.ipv6.conf." + Tap + ".disable_ipv6=1");
  return Sh("ip link set lo up && ip link set " + Tap + " up && ip addr add " +
            std::string(kLinuxAddress) + "/24 dev " + Tap);
}

// tshark capturing on Device into Path for Seconds; Started() once it writes the file.
class NamespaceCapture {
 public:
  NamespaceCapture(const std::string &Device, const std::string &Path, int Seconds) : Path_(Path) {
    Done_ = std::async(std::launch::async, [=] {
      return RunCommand("tshark -q -i " + Device + " -a duration:" + std::to_string(Seconds) +
                        " -w '" + Path + "' 2>&1");
    });
  }
  bool Started() const {
    struct stat Info;
    return ::stat(Path_.c_str(), &Info) == 0 && Info.st_size >= 24;
  }
  bool Finished() { return Done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  CommandResult Result() { return Done_.get(); }

 private:
  std::string Path_;
  std::future<CommandResult> Done_;
};

inline std::vector<UINT8> Pattern(size_t Length, UINT8 Seed) {
  std::vector<UINT8> Out(Length);
  for (size_t I = 0; I < Length; I++) {
    Out[I] = static_cast<UINT8>(Seed + I * 31 + (I >> 8));
  }
  return Out;
}

inline EFI_IPv4_ADDRESS NetAddress(const char *Text) {
  EFI_IPv4_ADDRESS Out{};
  ::inet_pton(AF_INET, Text, Out.Addr);
  return Out;
}

inline std::string AddressText(const EFI_IPv4_ADDRESS &Address) {
  char Text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, Address.Addr, Text, sizeof(Text));
  return Text;
}

}  // namespace netrune_linux
