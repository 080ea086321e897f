// The TAP back-end: the tun driver's character device in TAP mode without packet information,
// non-blocking, one frame per read and per write. Relies on Linux (linux/if_tun.h).
#include "platform/core/snp/tap_nic.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::unique_ptr<TapNic> TapNic::Open(FirmwareModel &Model, const std::string &Name,
                                     const MacBytes &Mac, std::string *Error,
                                     const NicOptions &Options, const std::string &PcapPath) {
  auto Fail = [Error](const std::string &Why) -> std::unique_ptr<TapNic> {
    if (Error != nullptr) {
      *Error = Why;
    }
    return nullptr;
  };
  if (Name.size() >= IFNAMSIZ) {
    return Fail("TAP name too long: " + Name);
  }
  int Fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) {
    return Fail(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
  }
  struct ifreq Request;
  std::memset(&Request, 0, sizeof(Request));
  Request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(Request.ifr_name, Name.c_str(), Name.size());
  if (::ioctl(Fd, TUNSETIFF, &Request) < 0) {
    int Saved = errno;
    ::close(Fd);
    return Fail("TUNSETIFF " + Name + ": " + std::strerror(Saved));
  }
  std::unique_ptr<TapNic> Tap(new TapNic());
  Tap->Model_ = &Model;
  Tap->Fd_ = Fd;
  Tap->Name_ = Request.ifr_name;
  if (!PcapPath.empty()) {
    Tap->Pcap_ = std::make_unique<PcapWriter>(PcapPath);
  }
  TapNic *Self = Tap.get();
  Tap->Nic_ = std::make_unique<SimulatedNic>(
      Model, Mac, Options, [Self](const Frame &Bytes) { Self->Write(Bytes); },
      [Self]() { Self->Poll(); });
  if (!Tap->Nic_->Installed()) {
    return Fail("the card's protocols could not be installed");
  }
  return Tap;
}

TapNic::~TapNic() {
  Nic_.reset();
  if (Fd_ >= 0) {
    ::close(Fd_);
  }
}

void TapNic::Write(const Frame &Bytes) {
  if (Pcap_) {
    Pcap_->Write(FirmwareModel::Exists() ? Model_->NowNs() : 0, Bytes);
  }
  // A full device queue loses the frame, as a busy wire would.
  if (::write(Fd_, Bytes.data(), Bytes.size()) == static_cast<ssize_t>(Bytes.size())) {
    FramesWritten_++;
  }
}

size_t TapNic::Poll() {
  size_t Kept = 0;
  UINT8 Buffer[65536];
  // A bounded batch per look, so that a flooding peer cannot hold the model here.
  for (int I = 0; I < 256; I++) {
    ssize_t Got = ::read(Fd_, Buffer, sizeof(Buffer));
    if (Got <= 0) {
      break;
    }
    FramesRead_++;
    Frame Bytes(Buffer, Buffer + Got);
    if (Pcap_) {
      Pcap_->Write(FirmwareModel::Exists() ? Model_->NowNs() : 0, Bytes);
    }
    if (Nic_->Deliver(Bytes)) {
      Kept++;
    }
  }
  return Kept;
}
