// A classic libpcap capture file (microsecond timestamps, link type 1: Ethernet) written frame
// by frame, so that tshark and Wireshark can read what a simulated network carried.
// Relies on the C standard I/O library only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class PcapWriter {
 public:
  // Creates (truncates) the file and writes the global header; Ok() tells whether that worked.
  explicit PcapWriter(const std::string &Path);
  ~PcapWriter();
  PcapWriter(const PcapWriter &) = delete;
  PcapWriter &operator=(const PcapWriter &) = delete;

  bool Ok() const { return File_ != nullptr; }
  // One record; the file is flushed so a reader sees it while the run goes on.
  void Write(uint64_t TimeNs, const std::vector<uint8_t> &Frame);
  uint64_t Records() const { return Records_; }

 private:
  std::FILE *File_ = nullptr;
  uint64_t Records_ = 0;
};
