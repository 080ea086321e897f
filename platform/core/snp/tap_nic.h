// A simulated card whose wire is a Linux TAP device (/dev/net/tun, IFF_TAP | IFF_NO_PI), so that
// real peers (the kernel's own stack in a network namespace) can be reached. Reads are
// non-blocking and happen whenever the card looks at its receive queue (Receive, GetStatus,
// WaitForPacket), which the managed network's polling timer does on every tick.
#pragma once

#include <memory>
#include <string>

#include "platform/core/firmware_model.h"
#include "platform/core/snp/pcap_writer.h"
#include "platform/core/snp/simulated_nic.h"

class TapNic {
 public:
  // Opens (or creates) the TAP device Name in the calling thread's network namespace and puts
  // a card with that MAC on it. Null with a reason in *Error when the device cannot be had.
  // PcapPath non-empty: every frame sent and received is also captured there.
  static std::unique_ptr<TapNic> Open(FirmwareModel &Model, const std::string &Name,
                                      const MacBytes &Mac, std::string *Error = nullptr,
                                      const NicOptions &Options = {},
                                      const std::string &PcapPath = "");
  // Uninstalls the card, then closes the device (a device the kernel made for us goes with it).
  ~TapNic();
  TapNic(const TapNic &) = delete;
  TapNic &operator=(const TapNic &) = delete;

  EFI_HANDLE Handle() const { return Nic_->Handle(); }
  SimulatedNic &Nic() { return *Nic_; }
  const std::string &Name() const { return Name_; }
  // Reads every frame waiting on the device; returns how many the card kept.
  size_t Poll();
  UINT64 FramesRead() const { return FramesRead_; }
  UINT64 FramesWritten() const { return FramesWritten_; }

 private:
  TapNic() = default;
  void Write(const Frame &Bytes);

  FirmwareModel *Model_ = nullptr;
  int Fd_ = -1;
  std::string Name_;
  std::unique_ptr<SimulatedNic> Nic_;
  std::unique_ptr<PcapWriter> Pcap_;
  UINT64 FramesRead_ = 0;
  UINT64 FramesWritten_ = 0;
};

// Shorthands in the words of the tests. Without a MAC the card takes a locally administered
// unicast one made from the device name, the same for the same name on every run.
inline std::unique_ptr<TapNic> AddTapNic(FirmwareModel &Model, const std::string &Name,
                                         const MacBytes &Mac, std::string *Error = nullptr) {
  return TapNic::Open(Model, Name, Mac, Error);
}
inline MacBytes TapDefaultMac(const std::string &Name) {
  UINT32 Hash = 2166136261u;  // FNV-1a
  for (char C : Name) {
    Hash = (Hash ^ static_cast<UINT8>(C)) * 16777619u;
  }
  return {0x02,
          0x4E,
          static_cast<UINT8>(Hash >> 24),
          static_cast<UINT8>(Hash >> 16),
          static_cast<UINT8>(Hash >> 8),
          static_cast<UINT8>(Hash)};
}
inline std::unique_ptr<TapNic> AddTapNic(FirmwareModel &Model, const std::string &Name,
                                         std::string *Error = nullptr) {
  return TapNic::Open(Model, Name, TapDefaultMac(Name), Error);
}
