// The Netrune stack on the firmware model: set-up in the order firmware would do it, the
// Config2 requests of the front end, the wall-clock drive, and the take-down with its report.
// Relies on the PlatformSupport entry and its unload routine, model_snp and the model's images.
#include "platform/hosts/netrune_host_stack.h"

#include <vector>

#include "common/lib/image_entry.h"
#include "platform/core/images.h"
#include "platform/core/variables.h"
#include "platform/drivers/support_image/platform_support.h"
#include "platform/hosts/netrune_host_options.h"
#include "uefi/protocol/ip4.h"

// Brings up a simulated machine with one card, the platform drivers and the Netrune driver, and
// takes it apart again. Start hands out a stack only when Build got all the way; otherwise Stop
// clears up the partial one. In between, the configuration calls find the driver's protocols
// through Card_, and CatchUp has to be called again and again to carry wall-clock time into the
// model. The owner calls Stop to learn what went wrong in the take-down; failing that, the
// destructor runs it.
std::unique_ptr<NetruneStack> NetruneStack::Start(const NetruneStackOptions &Options,
                                                  std::string *Error) {
  std::unique_ptr<NetruneStack> Stack(new NetruneStack());
  if (!Stack->Build(Options, Error)) {
    // Whatever was built goes again; its report adds nothing to the reason already given.
    Stack->Stop();
    return nullptr;
  }
  return Stack;
}

// Stop may have to undo this from any return, so Driver_ and SupportInstalled_ must say truthfully
// which pieces stand.
bool NetruneStack::Build(const NetruneStackOptions &Options, std::string *Error) {
  ModelConfig Config;
  Config.VariableFile = Options.VariableFile;
  Model_ = std::make_unique<FirmwareModel>(Config);
  Mac_ = Options.Mac;
  // CatchUp measures from here, so the rest of the set-up counts towards its first step.
  Last_ = std::chrono::steady_clock::now();
  if (!Options.VariableFile.empty() && Model_->Variables().LoadStatus() != EFI_SUCCESS) {
    // The model moved the damaged file aside and starts empty: worth saying, not fatal.
    std::fprintf(stderr,
                 "netrune-host: the variable store %s could not be read (%s); "
                 "starting with an empty one\n",
                 Options.VariableFile.c_str(),
                 StatusName(Model_->Variables().LoadStatus()).c_str());
  }

  // The platform drivers are linked into this program and run as an image before Netrune, which
  // binds on top of their MNP and ARP.
  EFI_STATUS Status = Model_->Images().RunStaticImage(_ModuleEntryPoint, u"", &Support_,
                                                      EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  if (Status != EFI_SUCCESS) {
    *Error = "PlatformSupport (DPC, MNP, ARP) did not start: " + StatusName(Status);
    return false;
  }
  SupportInstalled_ = true;

  // Either Tap_ or Hub_ owns the card; Card_ is just its handle, and the steps below work the same
  // over both.
  if (!Options.TapName.empty()) {
    std::string Why;
    Tap_ =
        TapNic::Open(*Model_, Options.TapName, Options.Mac, &Why, NicOptions{}, Options.PcapPath);
    if (Tap_ == nullptr) {
      *Error = "no card on TAP " + Options.TapName + ": " + Why;
      return false;
    }
    Card_ = Tap_->Handle();
  } else {
    Hub_ = std::make_unique<NetHub>(*Model_, Options.PcapPath);
    // A run as long as a person likes keeps only the recent frames in memory.
    Hub_->SetCarriedLimit(4096);
    Card_ = Hub_->AddNic(Options.Mac).Handle();
  }

  if (Options.HostDhcp4) {
    // The service goes on the card's handle, so the card must exist by now. An empty callback
    // stands in when the caller gave none.
    Dhcp_ = HostDhcp4Service::Install(
        *Model_, Card_, Options.Mac,
        Options.DhcpSay ? Options.DhcpSay : [](const std::string &) {});
    if (Dhcp_ == nullptr) {
      *Error = "the DHCP4 service could not be installed on the card";
      return false;
    }
  }

  Status = Model_->Images().LoadImageFile(Options.ImagePath, &Driver_);
  if (Status != EFI_SUCCESS) {
    // The loader's own text is preferred; the status serves when that text is empty.
    std::string Why = Model_->Images().LastLoadError();
    *Error = "cannot load " + Options.ImagePath + ": " + (Why.empty() ? StatusName(Status) : Why);
    // Stop unloads Driver_ whenever it is not null, so a failed load must not leave a handle
    // behind.
    Driver_ = nullptr;
    return false;
  }
  Status = Model_->Images().StartImage(Driver_, nullptr, nullptr);
  if (Status != EFI_SUCCESS) {
    *Error = "Netrune's entry failed: " + StatusName(Status);
    // A driver whose entry failed is unloaded by the firmware.
    Driver_ = nullptr;
    return false;
  }

  // Netrune needs the MNP and ARP service bindings that the first pass puts on the card.
  for (int Pass = 0; Pass < 2; Pass++) {
    // The returned status is not looked at: success is judged below by the protocols found on the
    // card.
    Model_->BootServices()->ConnectController(Card_, nullptr, nullptr, TRUE);
  }
  if (Ip4ServiceBinding() == nullptr || Config2() == nullptr) {
    *Error = "Netrune did not bind to the card";
    return false;
  }
  return true;
}

NetruneStack::~NetruneStack() {
  // Problems found on this path are discarded, so an owner who wants them calls Stop first.
  if (!Stopped_) {
    Stop();
  }
}

// Undoes Build in reverse: driver, DHCP service, card, platform drivers. A failing step is
// recorded and the rest still runs. A second call returns an empty list.
std::vector<std::string> NetruneStack::Stop() {
  std::vector<std::string> Problems;
  if (Stopped_ || Model_ == nullptr) {
    return Problems;
  }
  Stopped_ = true;
  if (Driver_ != nullptr) {
    EFI_STATUS Status = Model_->Images().UnloadImage(Driver_);
    if (Status != EFI_SUCCESS) {
      Problems.push_back("Netrune did not unload: " + StatusName(Status));
    }
    Driver_ = nullptr;
  }
  if (Dhcp_ != nullptr) {
    EFI_STATUS Status = Dhcp_->Uninstall();
    if (Status != EFI_SUCCESS) {
      Problems.push_back("the DHCP4 service did not uninstall: " + StatusName(Status));
    }
    Dhcp_.reset();
  }
  // The card goes before the drivers that hold it.
  Hub_.reset();
  Tap_.reset();
  // With Card_ null, Config2 and Ip4ServiceBinding return null, so later configuration calls
  // answer EFI_NOT_STARTED instead of using a card that is gone.
  Card_ = nullptr;
  if (SupportInstalled_) {
    EFI_STATUS Status = PlatformSupportUnload();
    if (Status != EFI_SUCCESS) {
      Problems.push_back("the platform drivers did not uninstall: " + StatusName(Status));
    }
    SupportInstalled_ = false;
  }
  // Collected after the pieces are released; any earlier, resources still in use would show up as
  // leaks.
  for (const std::string &Failure : Model_->RunFailures()) {
    Problems.push_back("run failure: " + Failure);
  }
  std::string Leaks = Model_->LeakReport();
  if (!Leaks.empty()) {
    Problems.push_back("leak report:\n" + Leaks);
  }
  // Reported here; the model need not say it again as it goes.
  Model_->AcknowledgeLeaks();
  return Problems;
}

// Looked up on each call, not kept, because the interface goes away with the driver. Card_ is set
// only after Model_ exists, so testing it also guards the use of Model_.
EFI_SERVICE_BINDING_PROTOCOL *NetruneStack::Ip4ServiceBinding() const {
  VOID *Interface = nullptr;
  if (Card_ == nullptr ||
      Model_->BootServices()->HandleProtocol(Card_, &kEfiIp4ServiceBindingProtocolGuid,
                                             &Interface) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
}

EFI_IP4_CONFIG2_PROTOCOL *NetruneStack::Config2() const {
  VOID *Interface = nullptr;
  if (Card_ == nullptr || Model_->BootServices()->HandleProtocol(Card_, &kEfiIp4Config2ProtocolGuid,
                                                                 &Interface) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Interface);
}

const IP4_SERVICE_BLOCK *NetruneStack::Service() const {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = Ip4ServiceBinding();
  // Steps from the protocol to the driver's block around it, so the result holds only while
  // Netrune stays bound.
  return Binding == nullptr ? nullptr : IP4_SERVICE_FROM_PROTOCOL(Binding);
}

EFI_STATUS NetruneStack::UseStaticAddress(UINT32 Address, UINT32 Mask, UINT32 Gateway) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = Config2();
  if (Config == nullptr) {
    return EFI_NOT_STARTED;
  }
  EFI_IP4_CONFIG2_POLICY Static = Ip4Config2PolicyStatic;
  // The policy goes first because UEFI accepts a manual address only under the static policy.
  EFI_STATUS Status = Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Static), &Static);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {NetOrderAddress(Address), NetOrderAddress(Mask)};
  Status = Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  UINT32 Applied = 0;
  UINT32 AppliedMask = 0;
  // A successful SetData is not enough: the address and mask are read back and must equal the
  // request before the gateway is tried.
  if (!StationAddress(&Applied, &AppliedMask) || Applied != Address || AppliedMask != Mask) {
    return EFI_DEVICE_ERROR;
  }
  // Zero means no gateway, and Status is then still the success of the address step.
  if (Gateway != 0) {
    EFI_IPv4_ADDRESS Router = NetOrderAddress(Gateway);
    Status = Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof(Router), &Router);
  }
  return Status;
}

EFI_STATUS NetruneStack::UseDhcp() {
  EFI_IP4_CONFIG2_PROTOCOL *Config = Config2();
  if (Config == nullptr) {
    return EFI_NOT_STARTED;
  }
  EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
  // Success means only that the policy was accepted, not that there is a lease; StationAddress
  // tells when an address is there.
  return Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Dhcp), &Dhcp);
}

EFI_IP4_CONFIG2_POLICY NetruneStack::Policy() const {
  EFI_IP4_CONFIG2_PROTOCOL *Config = Config2();
  // Ip4Config2PolicyMax is no real policy and serves as the answer when the policy cannot be read.
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyMax;
  UINTN Size = sizeof(Policy);
  if (Config == nullptr ||
      Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy) != EFI_SUCCESS) {
    return Ip4Config2PolicyMax;
  }
  return Policy;
}

std::vector<UINT32> NetruneStack::DnsServers() const {
  std::vector<UINT32> Servers;
  EFI_IP4_CONFIG2_PROTOCOL *Config = Config2();
  UINTN Size = 0;
  // Asking with size 0 should fail with EFI_BUFFER_TOO_SMALL and put the needed size in Size; any
  // other status gives an empty list. A Size of 8 means two servers of 4 bytes.
  if (Config == nullptr || Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, nullptr) !=
                               EFI_BUFFER_TOO_SMALL) {
    return Servers;
  }
  std::vector<EFI_IPv4_ADDRESS> Addresses(Size / sizeof(EFI_IPv4_ADDRESS));
  if (Addresses.empty() || Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size,
                                           Addresses.data()) != EFI_SUCCESS) {
    return Servers;
  }
  for (const EFI_IPv4_ADDRESS &Address : Addresses) {
    Servers.push_back(HostOrderAddress(Address));
  }
  return Servers;
}

bool NetruneStack::StationAddress(UINT32 *Address, UINT32 *Mask) const {
  EFI_IP4_CONFIG2_PROTOCOL *Config = Config2();
  if (Config == nullptr) {
    return false;
  }
  // The record is followed by the route table, whose length only the driver knows.
  UINTN Size = 0;
  if (Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr) !=
      EFI_BUFFER_TOO_SMALL) {
    return false;
  }
  // UINT64 elements give the record the alignment its pointer member needs. The count rounds up:
  // 100 bytes take (100 + 7) / 8 = 13 elements, or 104 bytes.
  std::vector<UINT64> Buffer((Size + sizeof(UINT64) - 1) / sizeof(UINT64));
  if (Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()) !=
      EFI_SUCCESS) {
    return false;
  }
  const auto *Info = reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO *>(Buffer.data());
  *Address = HostOrderAddress(Info->StationAddress);
  *Mask = HostOrderAddress(Info->SubnetMask);
  // A zero address counts as having none: the outputs are written, but the answer is false.
  return *Address != 0;
}

void NetruneStack::CatchUp(UINT64 MaxStepMs) {
  auto Now = std::chrono::steady_clock::now();
  UINT64 Elapsed = static_cast<UINT64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Now - Last_).count());
  // Last_ moves to Now even when the step is capped, so the excess is dropped, not made up later:
  // with MaxStepMs 50 and 200 ms gone, the model advances 50,000,000 ns and the other 150 ms are
  // lost. A long pause thus does not become one huge jump.
  Last_ = Now;
  UINT64 Limit = MaxStepMs * 1000000ull;
  Model_->AdvanceTime(Elapsed < Limit ? Elapsed : Limit);
}
