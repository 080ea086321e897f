// netrune-host's DHCP4 service, until the platform has a DHCP4 driver: the
// EFI_DHCP4_SERVICE_BINDING_PROTOCOL on the card and EFI_DHCP4_PROTOCOL on each child, whose
// Start runs a real exchange (DISCOVER, OFFER, REQUEST, ACK, with retries) through an IPv4
// child of Netrune on the same card -- an instance of 0.0.0.0 sending to the broadcast address,
// as a DHCP4 driver over UDP4 over Netrune would -- and signals the completion event with the
// lease in the mode data. GetModeData, Configure, Start (with an event), Stop and Parse do what
// UEFI says; the waiting Start, RenewRebind, Release, Build and TransmitReceive answer
// EFI_UNSUPPORTED (Netrune's address acquisition does not use them). Replies that fail the
// checks are counted by reason. Host code; relies on the model's boot services, Netrune's IPv4
// service binding on the card and netrune_host_dhcp_message.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/firmware_model.h"
#include "platform/hosts/netrune_host_dhcp_message.h"
#include "uefi/protocol/dhcp4.h"

class HostDhcp4Service {
 public:
  // Installs the service binding on Card (whose MAC the messages carry); null when it cannot.
  // Say gets a line per step of each exchange and per reply let go.
  static std::unique_ptr<HostDhcp4Service> Install(FirmwareModel &Model, EFI_HANDLE Card,
                                                   const MacBytes &Mac,
                                                   std::function<void(const std::string &)> Say);
  // Destroys the children left and uninstalls the service binding.
  ~HostDhcp4Service();
  HostDhcp4Service(const HostDhcp4Service &) = delete;
  HostDhcp4Service &operator=(const HostDhcp4Service &) = delete;

  EFI_STATUS Uninstall();
  const UINT64 *Drops() const { return Drops_; }
  size_t LiveChildren() const { return Children_.size(); }

  struct Child;

 private:
  HostDhcp4Service() = default;

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle);
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle);
  EFI_STATUS Destroy(Child *C);

  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    HostDhcp4Service *Owner;
  };

  FirmwareModel *Model_ = nullptr;
  EFI_BOOT_SERVICES *Bs_ = nullptr;
  EFI_HANDLE Card_ = nullptr;
  MacBytes Mac_{};
  std::function<void(const std::string &)> Say_;
  Binding Binding_{};
  bool Installed_ = false;
  std::vector<std::unique_ptr<Child>> Children_;
  UINT32 NextXid_ = 0;
  UINT64 Drops_[DhcpDropReasonCount] = {};

  friend struct Child;
};
