// The in-memory hub: any number of simulated cards joined as on one Ethernet segment, every
// frame written to an optional pcap file, and fault rules (drop, duplicate, reorder, corrupt a
// byte) chosen by frame index or by predicate. Relies on simulated_nic and pcap_writer.
//
// Delivery is immediate and deterministic: when a card's Transmit returns, the frame (after
// the faults) is already in the receive queue of every other card whose filters accept it, in
// the order in which the cards were added; the card that sent it does not receive it. A frame
// held back by a reorder rule goes out right after the next frame the hub carries, or when the
// test calls Pump().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/firmware_model.h"
#include "platform/core/snp/pcap_writer.h"
#include "platform/core/snp/simulated_nic.h"

struct HubFrame {
  UINT64 Index;    // position among the frames that entered the hub, from 0
  int SourcePort;  // the sending card's port (order of AddNic), or -1 for an injected frame
  UINT64 TimeNs;   // the model's virtual clock when the frame went on the wire
  Frame Bytes;
};

struct HubFault {
  enum class Action { Drop, Duplicate, Reorder, Corrupt };
  Action What = Action::Drop;
  // The frames it applies to: the one with that index, or those the predicate accepts.
  std::optional<UINT64> Index;
  std::function<bool(const Frame &)> Match;
  // How many matching frames it takes before it is spent; 0: every one.
  UINT32 Times = 1;
  // Corrupt: the byte at Offset is XORed with Mask (frames shorter than that pass unchanged).
  size_t Offset = 0;
  UINT8 Mask = 0xFF;
  // Frames it has taken so far.
  UINT32 Used = 0;

  static HubFault AtIndex(Action What, UINT64 Index) {
    HubFault F;
    F.What = What;
    F.Index = Index;
    return F;
  }
  static HubFault When(Action What, std::function<bool(const Frame &)> Match, UINT32 Times = 1) {
    HubFault F;
    F.What = What;
    F.Match = std::move(Match);
    F.Times = Times;
    return F;
  }
  HubFault &CorruptAt(size_t ByteOffset, UINT8 XorMask = 0xFF) {
    Offset = ByteOffset;
    Mask = XorMask;
    return *this;
  }
};

// Predicates for fault rules and observers.
UINT16 FrameEtherType(const Frame &Bytes);
bool FrameIsArp(const Frame &Bytes);

class NetHub {
 public:
  // PcapPath empty: no capture file.
  explicit NetHub(FirmwareModel &Model, const std::string &PcapPath = "");
  ~NetHub();
  NetHub(const NetHub &) = delete;
  NetHub &operator=(const NetHub &) = delete;

  // A new card on the next port; the hub owns it (RemoveNic or the hub's end uninstalls it).
  SimulatedNic &AddNic(const MacBytes &Mac, const NicOptions &Options = {});
  void RemoveNic(EFI_HANDLE Nic);
  SimulatedNic *Port(int Index);
  int PortOf(EFI_HANDLE Nic) const;

  void AddFault(HubFault Fault);
  void ClearFaults() { Faults_.clear(); }

  // A frame from outside every card (a scripted peer): it reaches every card (short frames
  // padded), through the fault rules like any other.
  void Inject(const Frame &Bytes);
  // Called for every frame put on the wire (after the faults), in wire order. An observer may
  // inject frames; they go out after the one being observed has reached every card.
  void Observe(std::function<void(const HubFrame &)> Observer);
  // Sends every frame held back by a reorder rule.
  void Pump();

  // Every frame put on the wire since the hub was made (or last cleared), oldest first.
  const std::vector<HubFrame> &Carried() const { return Carried_; }
  void ClearCarried() { Carried_.clear(); }
  // A long run (a front end) keeps only about the last Limit frames; 0: all of them.
  void SetCarriedLimit(size_t Limit) { CarriedLimit_ = Limit; }
  UINT64 FramesEntered() const { return NextIndex_; }
  const PcapWriter *Capture() const { return Pcap_.get(); }

 private:
  void Enter(int SourcePort, Frame Bytes);
  void Put(int SourcePort, UINT64 Index, const Frame &Bytes);
  void ReleaseHeld();

  FirmwareModel &Model_;
  std::unique_ptr<PcapWriter> Pcap_;
  std::vector<std::unique_ptr<SimulatedNic>> Ports_;
  std::vector<HubFault> Faults_;
  std::vector<std::function<void(const HubFrame &)>> Observers_;
  std::vector<HubFrame> Carried_;
  size_t CarriedLimit_ = 0;
  std::vector<HubFrame> Held_;
  UINT64 NextIndex_ = 0;
  int PutDepth_ = 0;
  std::vector<std::pair<int, Frame>> Deferred_;
};

// Shorthands in the words of the tests: a card on a hub, returned as its handle.
EFI_HANDLE AddHubNic(FirmwareModel &Model, NetHub &Hub, const MacBytes &Mac,
                     const NicOptions &Options = {});
