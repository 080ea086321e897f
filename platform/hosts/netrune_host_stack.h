// One firmware model running Netrune the way firmware runs it: the platform's DPC, MNP and ARP
// drivers (the PlatformSupport entry, linked in and run as a static image), one card on a TAP
// device or on the in-memory hub, the Netrune host image loaded and connected to the card; its
// clock driven by the wall clock; optionally the front end's DHCP4 service on the card; and the
// way back (Netrune unloaded, the DHCP4 service and the card removed, the platform drivers
// uninstalled) with what was left behind. Used by netrune-host and by the tests
// that run Netrune against Linux. Relies on the firmware model, model_snp, the platform's
// drivers and the layout of Netrune's service record (read only, for its counters).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netrune/ip4/ip4_records.h"
#include "platform/core/firmware_model.h"
#include "platform/core/snp/net_hub.h"
#include "platform/core/snp/tap_nic.h"
#include "platform/hosts/netrune_host_dhcp4.h"
#include "uefi/protocol/ip4_config2.h"

struct NetruneStackOptions {
  std::string TapName;  // empty: a card on the in-memory hub
  MacBytes Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
  std::string PcapPath;      // empty: no capture
  std::string VariableFile;  // empty: a store that lives as long as the model
  std::string ImagePath;     // Netrune.so
  // A DHCP4 service on the card (the front end's own, the platform having no DHCP4 driver), and
  // where its lines go.
  bool HostDhcp4 = false;
  std::function<void(const std::string &)> DhcpSay;
};

class NetruneStack {
 public:
  // Builds everything and connects the card. Null, with the failing step in *Error, when any
  // step fails (what was built is taken down again).
  static std::unique_ptr<NetruneStack> Start(const NetruneStackOptions &Options,
                                             std::string *Error);
  // Stops what Stop has not.
  ~NetruneStack();
  NetruneStack(const NetruneStack &) = delete;
  NetruneStack &operator=(const NetruneStack &) = delete;

  // Netrune unloaded (which stops it on the card and destroys the instances left), the card
  // removed, the platform drivers uninstalled. Returns what went wrong: steps that failed, the
  // model's run failures and the leak report; empty when everything came back.
  std::vector<std::string> Stop();

  FirmwareModel &Model() { return *Model_; }
  EFI_HANDLE Card() const { return Card_; }
  NetHub *Hub() { return Hub_.get(); }
  TapNic *Tap() { return Tap_.get(); }
  MacBytes Mac() const { return Mac_; }
  EFI_HANDLE DriverImage() const { return Driver_; }
  HostDhcp4Service *Dhcp4() { return Dhcp_.get(); }

  // Netrune's protocols on the card (null once it stopped).
  EFI_SERVICE_BINDING_PROTOCOL *Ip4ServiceBinding() const;
  EFI_IP4_CONFIG2_PROTOCOL *Config2() const;
  // Netrune's record of the card's service, read for its drop counters and groups.
  const IP4_SERVICE_BLOCK *Service() const;

  // Static policy with this manual address (host order) and, when not 0, this gateway. Fails
  // with the first failing SetData's status, or EFI_DEVICE_ERROR when Netrune took the
  // address but could not apply it.
  EFI_STATUS UseStaticAddress(UINT32 Address, UINT32 Mask, UINT32 Gateway);
  // DHCP policy (an address comes once a default-address instance asks and a DHCP4 service
  // answers).
  EFI_STATUS UseDhcp();
  // The policy in force.
  EFI_IP4_CONFIG2_POLICY Policy() const;
  // The DNS servers the Config2 protocol holds (host order), set by hand or learnt from DHCP.
  std::vector<UINT32> DnsServers() const;
  // The primary interface's address and mask (host order); false while it has none.
  bool StationAddress(UINT32 *Address, UINT32 *Mask) const;

  // Moves the model's clock on to the wall clock, firing the timers due on the way (at most
  // MaxStepMs of model time per call, so that a stalled process does not replay a backlog).
  void CatchUp(UINT64 MaxStepMs = 50);

 private:
  NetruneStack() = default;
  bool Build(const NetruneStackOptions &Options, std::string *Error);

  std::unique_ptr<FirmwareModel> Model_;
  EFI_HANDLE Support_ = nullptr;
  bool SupportInstalled_ = false;
  std::unique_ptr<NetHub> Hub_;
  std::unique_ptr<TapNic> Tap_;
  EFI_HANDLE Card_ = nullptr;
  std::unique_ptr<HostDhcp4Service> Dhcp_;
  MacBytes Mac_{};
  EFI_HANDLE Driver_ = nullptr;
  bool Stopped_ = false;
  std::chrono::steady_clock::time_point Last_;
};
