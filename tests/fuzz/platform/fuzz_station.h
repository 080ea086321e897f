// Shared set-up of the platform fuzz harnesses: the invariant check that stops the run, the
// drivers (DPC, MNP, ARP) connected to our card with an ARP child at our address, and the check
// of an ARP reply we sent. Relies on the firmware model and its SNP hub; host code only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/lib/globals.h"
#include "platform/core/protocol_db.h"
#include "platform/core/snp/net_hub.h"
#include "platform/drivers/arp_driver.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"

namespace fuzz_station {

inline void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "invariant broken: %s\n", What);
    std::abort();
  }
}

// Installs the DPC, MNP and ARP drivers, connects them to Nic and returns an ARP child
// configured for IPv4 at Station (four bytes that must outlive the child).
inline EFI_ARP_PROTOCOL *StartArpStation(FirmwareModel &Model, EFI_HANDLE Nic, UINT8 *Station) {
  EFI_HANDLE Dpc = nullptr, Mnp = nullptr, ArpHandle = nullptr, Child = nullptr;
  Check(InstallDpcProtocol(&Dpc) == EFI_SUCCESS, "DPC");
  Check(MnpDriverInstall(gImageHandle, &Mnp) == EFI_SUCCESS, "MNP driver");
  Check(ArpDriverInstall(gImageHandle, &ArpHandle) == EFI_SUCCESS, "ARP driver");
  gBS->ConnectController(Nic, nullptr, nullptr, TRUE);
  auto *Sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(
      Model.Protocols().InterfaceOf(Nic, kEfiArpServiceBindingProtocolGuid));
  Check(Sb != nullptr && Sb->CreateChild(Sb, &Child) == EFI_SUCCESS, "ARP child");
  auto *Arp =
      static_cast<EFI_ARP_PROTOCOL *>(Model.Protocols().InterfaceOf(Child, kEfiArpProtocolGuid));
  EFI_ARP_CONFIG_DATA Config{};
  Config.SwAddressType = 0x0800;
  Config.SwAddressLength = 4;
  Config.StationAddress = Station;
  Check(Arp->Configure(Arp, &Config) == EFI_SUCCESS, "ARP configure");
  return Arp;
}

// An ARP reply we sent (a frame of at least 42 bytes): from our MAC and address, to the asker.
inline void CheckOurReply(const Frame &W, const MacBytes &OurMac, const UINT8 *Station) {
  Check(std::memcmp(W.data() + 22, OurMac.data(), 6) == 0, "reply from our MAC");
  Check(std::memcmp(W.data() + 28, Station, 4) == 0, "reply from our address");
  Check(std::memcmp(W.data(), W.data() + 32, 6) == 0, "reply sent to the asker");
}

}  // namespace fuzz_station
