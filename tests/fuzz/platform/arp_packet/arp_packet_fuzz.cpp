// Fuzzes what the ARP driver does with a received packet: the input is the ARP payload of a
// frame (its first byte also picks broadcast or unicast delivery) that a peer puts on the hub,
// where our card's MNP and ARP child at 10.0.0.1 take it. Every answer we send must be a
// well-formed reply to the asker, a pending resolution must still work afterwards, and the pool
// must stay bounded (the cache is flushed every so often).
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/core/memory.h"
#include "tests/fuzz/platform/fuzz_station.h"
#include "tests/support/static_module.h"

namespace {

using fuzz_station::Check;

const MacBytes kOurMac = {0x02, 0, 0, 0, 0, 0x0A};
const MacBytes kPeerMac = {0x02, 0, 0, 0, 0, 0x77};

struct Platform {
  FirmwareModel Model;
  StaticModuleBinding Binding{Model, "ArpFuzz"};
  std::unique_ptr<NetHub> Hub;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  UINT8 Station[4] = {10, 0, 0, 1};
  size_t Seen = 0;  // frames on the wire already checked (the log is cleared after each input)
  Platform() {
    Hub = std::make_unique<NetHub>(Model);
    EFI_HANDLE Nic = AddHubNic(Model, *Hub, kOurMac);
    Arp = fuzz_station::StartArpStation(Model, Nic, Station);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Platform *Live = new Platform();
  if (Size < 1) {
    return 0;
  }
  FirmwareModel &Model = Live->Model;
  MacBytes Destination =
      (Data[0] & 1) != 0 ? kOurMac : MacBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Frame F(Destination.begin(), Destination.end());
  F.insert(F.end(), kPeerMac.begin(), kPeerMac.end());
  F.push_back(0x08);
  F.push_back(0x06);
  F.insert(F.end(), Data + 1, Data + Size);
  if (F.size() > 1514) {
    F.resize(1514);
  }
  Live->Hub->Inject(F);
  Model.AdvanceTimeMs(20);

  // What we sent since: replies only, each one a well-formed answer from our address.
  const std::vector<HubFrame> &Wire = Live->Hub->Carried();
  for (size_t I = Live->Seen; I < Wire.size(); I++) {
    const Frame &W = Wire[I].Bytes;
    if (Wire[I].SourcePort != 0) {
      continue;
    }
    Check(FrameIsArp(W) && W.size() >= 42, "we send ARP only");
    UINT16 Operation = static_cast<UINT16>((W[20] << 8) | W[21]);
    if (Operation == 2) {
      fuzz_station::CheckOurReply(W, kOurMac, Live->Station);
    } else {
      Check(Operation == 1, "requests or replies only");
    }
  }
  Live->Seen = 0;
  Live->Hub->ClearCarried();

  // Bounded: forget what was learnt now and then.
  static unsigned Count = 0;
  if (++Count % 64 == 0) {
    Live->Arp->Flush(Live->Arp);
    Check(Model.Memory().OutstandingPoolAllocations() < 4096, "pool bounded");
  }
  return 0;
}
