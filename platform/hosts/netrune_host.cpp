// netrune-host: runs the Netrune IPv4 driver in the firmware model on one card (a TAP device or
// the in-memory hub) in real time until interrupted, with the address the command line or the
// variable store gives it, and reports what happens; at the end the driver is stopped and
// everything given back, and the leak report says so. Options: --help. Relies on the stack
// (with the front end's DHCP4 service), the event printer, the application instance and the
// hub's scripted peer.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/hosts/netrune_host_app.h"
#include "platform/hosts/netrune_host_events.h"
#include "platform/hosts/netrune_host_hub_peer.h"
#include "platform/hosts/netrune_host_options.h"
#include "platform/hosts/netrune_host_stack.h"

namespace {

volatile std::sig_atomic_t mStopRequested = 0;

void OnStopSignal(int) {
  mStopRequested = 1;
}

void CatchStopSignals() {
  struct sigaction Action {};
  Action.sa_handler = OnStopSignal;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
}

const MacBytes kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

std::string SecondsText(double Seconds) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%g s", Seconds);
  return Text;
}

// Applies the address options; false (after saying why) when the address cannot be had.
bool ApplyAddressOptions(const NetruneHostOptions &Options, NetruneStack &Stack,
                         NetruneHostEvents &Events) {
  if (Options.StaticAddress) {
    EFI_STATUS Status =
        Stack.UseStaticAddress(Options.Address, Options.SubnetMask, Options.Gateway);
    if (Status != EFI_SUCCESS) {
      Events.Say("netrune-host: the static address was refused: status " + StatusName(Status), 0);
      return false;
    }
  } else if (Options.Dhcp) {
    EFI_STATUS Status = Stack.UseDhcp();
    if (Status != EFI_SUCCESS) {
      Events.Say("netrune-host: the DHCP policy was refused: status " + StatusName(Status), 0);
      return false;
    }
  }
  EFI_IP4_CONFIG2_POLICY Policy = Stack.Policy();
  const char *Source = Options.StaticAddress || Options.Dhcp ? "" : " (from the variable store)";
  Events.Say(std::string("netrune-host: policy ") +
                 (Policy == Ip4Config2PolicyStatic ? "static" : "DHCP") + Source,
             0);
  return true;
}

}  // namespace

int main(int Argc, char **Argv) {
  NetruneHostOptions Options;
  Options.ImageDir = NETRUNE_HOST_IMAGE_DIR;
  std::string Error;
  if (!ParseNetruneHostOptions(std::vector<std::string>(Argv + 1, Argv + Argc), &Options, &Error)) {
    std::fprintf(stderr, "netrune-host: %s\n%s", Error.c_str(), NetruneHostUsage().c_str());
    return 2;
  }
  if (Options.Help) {
    std::printf("%s", NetruneHostUsage().c_str());
    return 0;
  }
  CatchStopSignals();

  NetruneStackOptions StackOptions;
  StackOptions.TapName = Options.TapName;
  StackOptions.Mac = Options.Mac;
  StackOptions.PcapPath = Options.PcapPath;
  StackOptions.VariableFile = Options.VariableFile;
  StackOptions.ImagePath = Options.ImageDir + "/Netrune.so";
  // The events printer comes once the stack is there; the DHCP4 service may speak before.
  NetruneHostEvents *Printer = nullptr;
  StackOptions.HostDhcp4 = true;
  StackOptions.DhcpSay = [&Printer](const std::string &Line) {
    if (Printer != nullptr) {
      Printer->Say(Line);
    }
  };
  std::unique_ptr<NetruneStack> Stack = NetruneStack::Start(StackOptions, &Error);
  if (Stack == nullptr) {
    std::fprintf(stderr, "netrune-host: %s\n", Error.c_str());
    return 1;
  }
  NetruneHostEvents Events(*Stack, Options.Verbosity, stdout);
  Printer = &Events;
  Events.Say("netrune-host: Netrune bound to card " + MacText(Options.Mac) +
                 (Options.TapName.empty() ? " on the in-memory hub" : " on TAP " + Options.TapName),
             0);
  Events.Check();

  int Result = 0;
  NetruneHostApp App(*Stack, Events);
  std::unique_ptr<HubPeer> Peer;
  if (!ApplyAddressOptions(Options, *Stack, Events)) {
    Result = 1;
    mStopRequested = 1;
  } else {
    // Under DHCP the default-address instance is what asks for a lease.
    if (!Options.Groups.empty() || Stack->Policy() == Ip4Config2PolicyDhcp) {
      EFI_STATUS Status = App.Open(Options.Groups);
      if (Status != EFI_SUCCESS) {
        Events.Say("netrune-host: the application instance failed: status " + StatusName(Status),
                   0);
        Result = 1;
        mStopRequested = 1;
      }
    }
    if (Options.PeerAddress != 0) {
      Peer = std::make_unique<HubPeer>(*Stack->Hub(), kPeerMac, Options.PeerAddress,
                                       Options.Address, Options.PeerPings,
                                       [&Events](const std::string &Line) { Events.Say(Line, 0); });
    }
    Events.Say("netrune-host: running" + (Options.DurationSeconds > 0
                                              ? " for " + SecondsText(Options.DurationSeconds)
                                              : std::string(" until SIGINT or SIGTERM")),
               0);
  }

  auto Started = std::chrono::steady_clock::now();
  auto NextCheck = Started;
  while (mStopRequested == 0) {
    auto Now = std::chrono::steady_clock::now();
    if (Options.DurationSeconds > 0 &&
        std::chrono::duration<double>(Now - Started).count() >= Options.DurationSeconds) {
      break;
    }
    Stack->CatchUp();
    App.Poll();
    if (Peer != nullptr) {
      Peer->Tick(Stack->Model().NowNs());
      if (Peer->Done()) {
        break;
      }
    }
    if (Now >= NextCheck) {
      Events.Check();
      NextCheck = Now + std::chrono::milliseconds(20);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  Events.Check();
  if (App.Close() != EFI_SUCCESS) {
    Events.Say("netrune-host: the application instance could not be destroyed", 0);
    Result = 1;
  }
  if (Peer != nullptr) {
    Events.Say("netrune-host: the peer's " + std::to_string(Peer->Sent()) + " echo requests got " +
                   std::to_string(Peer->Replies()) + " replies",
               0);
    if (Peer->Replies() < Options.PeerPings) {
      Result = 1;
    }
  }
  // The peer watches the hub until the hub goes, which Stop does.
  std::vector<std::string> Problems = Stack->Stop();
  Peer.reset();
  Events.Check();
  Events.Say(
      "netrune-host: stopped: Netrune unloaded, the DHCP4 service and the card removed, "
      "platform drivers uninstalled",
      0);
  if (Problems.empty()) {
    Events.Say("netrune-host: leak report: empty", 0);
  } else {
    for (const std::string &Problem : Problems) {
      Events.Say("netrune-host: " + Problem, 0);
    }
    Result = 1;
  }
  return Result;
}
