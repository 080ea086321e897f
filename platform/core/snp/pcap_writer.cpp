// The pcap file writer: global header once, then one record header and the frame bytes per
// frame, all in the host's byte order (readers recognise it by the magic number).
// Relies on the C standard I/O library only.
#include "platform/core/snp/pcap_writer.h"

namespace {

struct PcapGlobalHeader {
  uint32_t Magic;
  uint16_t VersionMajor;
  uint16_t VersionMinor;
  int32_t ThisZone;
  uint32_t SigFigs;
  uint32_t SnapLen;
  uint32_t LinkType;
};
static_assert(sizeof(PcapGlobalHeader) == 24, "pcap global header");

struct PcapRecordHeader {
  uint32_t Seconds;
  uint32_t Microseconds;
  uint32_t IncludedLength;
  uint32_t OriginalLength;
};
static_assert(sizeof(PcapRecordHeader) == 16, "pcap record header");

constexpr uint32_t kPcapMagic = 0xA1B2C3D4u;
constexpr uint32_t kSnapLength = 65535;
constexpr uint32_t kLinkTypeEthernet = 1;

}  // namespace

PcapWriter::PcapWriter(const std::string &Path) {
  File_ = std::fopen(Path.c_str(), "wb");
  if (File_ == nullptr) {
    return;
  }
  const PcapGlobalHeader Header = {kPcapMagic, 2, 4, 0, 0, kSnapLength, kLinkTypeEthernet};
  if (std::fwrite(&Header, sizeof(Header), 1, File_) != 1) {
    std::fclose(File_);
    File_ = nullptr;
    return;
  }
  std::fflush(File_);
}

PcapWriter::~PcapWriter() {
  if (File_ != nullptr) {
    std::fclose(File_);
  }
}

void PcapWriter::Write(uint64_t TimeNs, const std::vector<uint8_t> &Frame) {
  if (File_ == nullptr) {
    return;
  }
  uint32_t Length = static_cast<uint32_t>(Frame.size());
  uint32_t Included = Length > kSnapLength ? kSnapLength : Length;
  const PcapRecordHeader Record = {static_cast<uint32_t>(TimeNs / 1000000000ull),
                                   static_cast<uint32_t>((TimeNs / 1000ull) % 1000000ull), Included,
                                   Length};
  std::fwrite(&Record, sizeof(Record), 1, File_);
  std::fwrite(Frame.data(), 1, Included, File_);
  std::fflush(File_);
  Records_++;
}
