// The host platform's network demonstration run: builds a firmware model with the platform's
// network drivers over a simulated card, loads the Netrune image from its host image, shows it
// binding to the card, lets a peer on the card's wire send a few frames, and prints what a person
// at the machine would see: the console transcript, the serial (PL011) log and the frames the
// network drivers let go, by reason.
#include <cstdio>
#include <memory>
#include <string>

#include "common/lib/image_entry.h"
#include "common/wire/arp.h"
#include "common/wire/ethernet.h"
#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/core/firmware_model.h"
#include "platform/core/images.h"
#include "platform/core/snp/net_hub.h"
#include "platform/drivers/arp_driver.h"
#include "platform/drivers/dpc.h"
#include "platform/drivers/mnp_driver.h"
#include "platform/drivers/support_image/platform_support.h"
#include "uefi/protocol/ip4.h"

namespace {

const MacBytes kCardMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const MacBytes kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

Frame EthernetFrame(const MacBytes &Destination, UINT16 Type, const std::vector<UINT8> &Payload) {
  Frame Out(ETHERNET_HEADER_SIZE);
  std::copy(Destination.begin(), Destination.end(), Out.begin() + ETHERNET_DESTINATION_OFFSET);
  std::copy(kPeerMac.begin(), kPeerMac.end(), Out.begin() + ETHERNET_SOURCE_OFFSET);
  EthernetSetTypeField(Out.data(), Type);
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}

// An ARP request from the peer (10.0.0.2) for 10.0.0.1, with the hardware type given.
Frame ArpRequest(UINT16 HardwareType) {
  ARP_ETHERNET_IPV4_PACKET Packet{};
  WireWrite16(Packet.Header.HardwareType, HardwareType);
  WireWrite16(Packet.Header.ProtocolType, ETHERNET_TYPE_IPV4);
  Packet.Header.HardwareLength = ARP_ETHERNET_HW_LENGTH;
  Packet.Header.ProtocolLength = ARP_IPV4_PROTOCOL_LENGTH;
  WireWrite16(Packet.Header.Operation, ARP_OP_REQUEST);
  std::copy(kPeerMac.begin(), kPeerMac.end(), Packet.SenderHardware);
  const UINT8 Sender[] = {10, 0, 0, 2};
  const UINT8 Target[] = {10, 0, 0, 1};
  std::copy(Sender, Sender + sizeof(Sender), Packet.SenderProtocol);
  std::copy(Target, Target + sizeof(Target), Packet.TargetProtocol);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(&Packet);
  const MacBytes Broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return EthernetFrame(Broadcast, ETHERNET_TYPE_ARP,
                       std::vector<UINT8>(Bytes, Bytes + sizeof(Packet)));
}

// One line per reason that counted anything, or a line saying nothing was dropped.
template <typename Counters>
void PrintDrops(const char *Driver, EFI_STATUS Status, const Counters &Drops, UINT32 Reasons,
                const CHAR8 *(*Name)(UINT32)) {
  if (Status != EFI_SUCCESS) {
    std::printf("%s: not running on the card (status 0x%llx)\n", Driver,
                static_cast<unsigned long long>(Status));
    return;
  }
  bool Any = false;
  for (UINT32 Reason = 0; Reason < Reasons; Reason++) {
    if (Drops.Count[Reason] != 0) {
      std::printf("%s: %llu dropped: %s\n", Driver,
                  static_cast<unsigned long long>(Drops.Count[Reason]), Name(Reason));
      Any = true;
    }
  }
  if (!Any) {
    std::printf("%s: nothing dropped\n", Driver);
  }
}

int Usage() {
  std::fprintf(stderr, "usage: host_demo [--images DIR]\n");
  return 2;
}

}  // namespace

int main(int Argc, char **Argv) {
  std::string ImageDir = NETRUNE_HOST_IMAGE_DIR;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Argument = Argv[Index];
    if (Argument == "--images") {
      if (++Index >= Argc) {
        return Usage();
      }
      ImageDir = Argv[Index];
    } else if (Argument == "--help" || Argument == "-h") {
      return Usage();
    } else {
      return Usage();
    }
  }

  FirmwareModel Model;
  int Result = 0;

  // The platform's DPC, MNP and ARP drivers, linked in and run as the image that brings them to
  // a firmware lacking them.
  EFI_HANDLE Support = nullptr;
  EFI_STATUS Status = Model.Images().RunStaticImage(_ModuleEntryPoint, u"", &Support,
                                                    EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  std::printf("PlatformSupport: %s (status 0x%llx)\n", Status == EFI_SUCCESS ? "loaded" : "failed",
              static_cast<unsigned long long>(Status));
  if (Status != EFI_SUCCESS) {
    Result = 1;
  }
  auto Hub = std::make_unique<NetHub>(Model);
  EFI_HANDLE Card = Hub->AddNic(kCardMac).Handle();

  EFI_HANDLE Driver = nullptr;
  Status = Model.Images().LoadImageFile(ImageDir + "/Netrune.so", &Driver);
  if (Status == EFI_SUCCESS) {
    Status = Model.Images().StartImage(Driver, nullptr, nullptr);
  }
  std::printf("Netrune: %s (status 0x%llx)\n", Status == EFI_SUCCESS ? "loaded" : "failed",
              static_cast<unsigned long long>(Status));
  if (Status != EFI_SUCCESS) {
    std::printf("  %s\n", Model.Images().LastLoadError().c_str());
    Result = 1;
  }

  // The IPv4 driver binds once the MNP and ARP drivers have put their service bindings on the
  // card: a second pass finds it.
  for (int Pass = 0; Pass < 2; Pass++) {
    Model.BootServices()->ConnectController(Card, nullptr, nullptr, TRUE);
  }
  VOID *Ip4Binding = nullptr;
  bool Bound = Model.BootServices()->HandleProtocol(Card, &kEfiIp4ServiceBindingProtocolGuid,
                                                    &Ip4Binding) == EFI_SUCCESS;
  std::printf("  IPv4 service binding and Config2 on the card: %s\n", Bound ? "yes" : "no");
  if (!Bound) {
    Result = 1;
  }

  // A peer on the wire: an IPv6 frame, which nothing here takes, an ARP request with a hardware
  // type that is not Ethernet's, and one for an address no one here has taken.
  Hub->Inject(EthernetFrame(kCardMac, ETHERNET_TYPE_IPV6, std::vector<UINT8>(40, 0)));
  Hub->Inject(ArpRequest(ARP_HW_TYPE_ETHERNET + 5));
  Hub->Inject(ArpRequest(ARP_HW_TYPE_ETHERNET));
  Model.AdvanceTimeMs(100);

  std::printf("---- console ----\n%s", Model.Console().Transcript().c_str());
  std::printf("---- serial ----\n%s", Model.Devices().SerialLog().c_str());
  std::printf("---- network drops ----\n");
  MNP_DROP_COUNTERS MnpDrops{};
  PrintDrops("MNP", MnpGetDropCounters(Card, &MnpDrops), MnpDrops, MnpDropReasonCount,
             MnpDropReasonName);
  ARP_DROP_COUNTERS ArpDrops{};
  PrintDrops("ARP", ArpGetDropCounters(Card, &ArpDrops), ArpDrops, ArpDropReasonCount,
             ArpDropReasonName);
  // Netrune unloads first (it lets go of the card), then the card goes (its drivers let go of
  // it), then the drivers.
  if (Driver != nullptr && Model.Images().UnloadImage(Driver) != EFI_SUCCESS) {
    std::printf("Netrune: did not unload\n");
    Result = 1;
  }
  Hub.reset();
  if (PlatformSupportUnload() != EFI_SUCCESS) {
    std::printf("PlatformSupport: the drivers did not uninstall\n");
    Result = 1;
  }
  for (const std::string &Failure : Model.RunFailures()) {
    std::printf("run failure: %s\n", Failure.c_str());
    Result = 1;
  }
  return Result;
}
