// The hub's wire: fault rules applied as a frame enters, the capture record and the delivery
// to every other card, observers after delivery. Relies on simulated_nic and pcap_writer.
#include "platform/core/snp/net_hub.h"

#include <cstdio>

UINT16 FrameEtherType(const Frame &Bytes) {
  UINT16 Type = 0;
  EthernetReadTypeField(Bytes.data(), Bytes.size(), &Type);
  return Type;
}

bool FrameIsArp(const Frame &Bytes) {
  return FrameEtherType(Bytes) == ETHERNET_TYPE_ARP;
}

NetHub::NetHub(FirmwareModel &Model, const std::string &PcapPath) : Model_(Model) {
  if (!PcapPath.empty()) {
    Pcap_ = std::make_unique<PcapWriter>(PcapPath);
    if (!Pcap_->Ok()) {
      std::fprintf(stderr, "net hub: cannot write %s\n", PcapPath.c_str());
    }
  }
}

NetHub::~NetHub() {
  // Cards last added go first, so that a test's later cards never outlive earlier ones.
  // The slot is emptied before the card goes, so that frames its drivers send while they let go
  // of it find no half-destroyed card on the hub.
  while (!Ports_.empty()) {
    Ports_.back().reset();
    Ports_.pop_back();
  }
}

SimulatedNic &NetHub::AddNic(const MacBytes &Mac, const NicOptions &Options) {
  int Port = static_cast<int>(Ports_.size());
  Ports_.push_back(std::make_unique<SimulatedNic>(
      Model_, Mac, Options, [this, Port](const Frame &Bytes) { Enter(Port, Bytes); }));
  return *Ports_.back();
}

void NetHub::RemoveNic(EFI_HANDLE Nic) {
  for (std::unique_ptr<SimulatedNic> &Card : Ports_) {
    if (Card && Card->Handle() == Nic) {
      // The port number stays taken, so later cards keep theirs.
      Card.reset();
      return;
    }
  }
}

SimulatedNic *NetHub::Port(int Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= Ports_.size()) {
    return nullptr;
  }
  return Ports_[Index].get();
}

int NetHub::PortOf(EFI_HANDLE Nic) const {
  for (size_t I = 0; I < Ports_.size(); I++) {
    if (Ports_[I] && Ports_[I]->Handle() == Nic) {
      return static_cast<int>(I);
    }
  }
  return -1;
}

void NetHub::AddFault(HubFault Fault) {
  Faults_.push_back(std::move(Fault));
}

void NetHub::Observe(std::function<void(const HubFrame &)> Observer) {
  Observers_.push_back(std::move(Observer));
}

void NetHub::Inject(const Frame &Bytes) {
  Frame Padded = Bytes;
  if (Padded.size() < kEthernetMinimumFrame) {
    Padded.resize(kEthernetMinimumFrame, 0);
  }
  Enter(-1, std::move(Padded));
}

void NetHub::Enter(int SourcePort, Frame Bytes) {
  if (PutDepth_ > 0) {
    Deferred_.emplace_back(SourcePort, std::move(Bytes));
    return;
  }
  UINT64 Index = NextIndex_++;
  bool Drop = false;
  bool Hold = false;
  int Copies = 1;
  for (HubFault &Fault : Faults_) {
    bool Hit =
        Fault.Index.has_value()
            ? *Fault.Index == Index
            : (Fault.Match && (Fault.Times == 0 || Fault.Used < Fault.Times) && Fault.Match(Bytes));
    if (!Hit) {
      continue;
    }
    Fault.Used++;
    switch (Fault.What) {
      case HubFault::Action::Drop:
        Drop = true;
        break;
      case HubFault::Action::Duplicate:
        Copies++;
        break;
      case HubFault::Action::Reorder:
        Hold = true;
        break;
      case HubFault::Action::Corrupt:
        if (Fault.Offset < Bytes.size()) {
          Bytes[Fault.Offset] ^= Fault.Mask;
        }
        break;
    }
  }
  if (Drop) {
    return;
  }
  if (Hold) {
    for (int I = 0; I < Copies; I++) {
      Held_.push_back(HubFrame{Index, SourcePort, 0, Bytes});
    }
    return;
  }
  for (int I = 0; I < Copies; I++) {
    Put(SourcePort, Index, Bytes);
  }
  ReleaseHeld();
  // Frames that observers sent while this one was on the wire.
  while (!Deferred_.empty()) {
    std::pair<int, Frame> Next = std::move(Deferred_.front());
    Deferred_.erase(Deferred_.begin());
    Enter(Next.first, std::move(Next.second));
  }
}

void NetHub::ReleaseHeld() {
  std::vector<HubFrame> Held;
  Held.swap(Held_);
  for (const HubFrame &F : Held) {
    Put(F.SourcePort, F.Index, F.Bytes);
  }
}

void NetHub::Pump() {
  ReleaseHeld();
  while (!Deferred_.empty()) {
    std::pair<int, Frame> Next = std::move(Deferred_.front());
    Deferred_.erase(Deferred_.begin());
    Enter(Next.first, std::move(Next.second));
  }
}

void NetHub::Put(int SourcePort, UINT64 Index, const Frame &Bytes) {
  PutDepth_++;
  UINT64 Now = FirmwareModel::Exists() ? Model_.NowNs() : 0;
  if (Pcap_) {
    Pcap_->Write(Now, Bytes);
  }
  HubFrame Record{Index, SourcePort, Now, Bytes};
  if (CarriedLimit_ != 0 && Carried_.size() >= CarriedLimit_) {
    // Half at a time, so that a long run does not move the whole log for every frame.
    Carried_.erase(Carried_.begin(), Carried_.begin() + (Carried_.size() + 1) / 2);
  }
  Carried_.push_back(Record);
  for (size_t I = 0; I < Ports_.size(); I++) {
    if (static_cast<int>(I) != SourcePort && Ports_[I]) {
      Ports_[I]->Deliver(Bytes);
    }
  }
  for (size_t I = 0; I < Observers_.size(); I++) {
    Observers_[I](Record);
  }
  PutDepth_--;
}

EFI_HANDLE AddHubNic(FirmwareModel &Model, NetHub &Hub, const MacBytes &Mac,
                     const NicOptions &Options) {
  (void)Model;
  return Hub.AddNic(Mac, Options).Handle();
}
