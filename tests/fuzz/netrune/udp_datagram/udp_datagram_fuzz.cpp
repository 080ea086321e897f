// Fuzzes the reading of a received UDP datagram (the probe's and the host tests' UDP code): the
// input's first byte says into how many fragments (1 to 4) the datagram is cut and its next
// three where, the next eight are the source and destination addresses of the IPv4 header,
// the rest is the datagram. Nothing may be read outside the fragments, the data copied must be
// what the length field says, and a datagram accepted with a checksum must carry the very
// checksum the writer computes for its ports, addresses and data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/target/netrune_probe/udp_datagram.h"

namespace {

void Check(bool Condition) {
  if (!Condition) {
    std::abort();
  }
}

const size_t kPrefix = 4 + 8;
const UINT32 kMaxFragments = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < kPrefix) {
    return 0;
  }
  UINT32 Count = (Data[0] % kMaxFragments) + 1;
  EFI_IP4_HEADER Header{};
  std::memcpy(Header.SourceAddress.Addr, Data + 4, 4);
  std::memcpy(Header.DestinationAddress.Addr, Data + 8, 4);
  const UINT8 *Datagram = Data + kPrefix;
  UINT32 Length = static_cast<UINT32>(Size - kPrefix);

  // Every fragment is a buffer of its own, so that a read past one is caught.
  std::vector<UINT32> Cuts = {0};
  for (UINT32 I = 1; I < Count; I++) {
    UINT32 Cut = Length == 0 ? 0 : Data[I] % (Length + 1);
    Cuts.push_back(Cut < Cuts.back() ? Cuts.back() : Cut);
  }
  Cuts.push_back(Length);
  std::vector<std::vector<UINT8>> Pieces;
  std::vector<UINT8> Storage(sizeof(EFI_IP4_RECEIVE_DATA) +
                             kMaxFragments * sizeof(EFI_IP4_FRAGMENT_DATA));
  auto *Rx = reinterpret_cast<EFI_IP4_RECEIVE_DATA *>(Storage.data());
  Rx->Header = &Header;
  Rx->HeaderLength = sizeof(Header);
  Rx->DataLength = Length;
  Rx->FragmentCount = Count;
  for (UINT32 I = 0; I < Count; I++) {
    Pieces.emplace_back(Datagram + Cuts[I], Datagram + Cuts[I + 1]);
    Rx->FragmentTable[I].FragmentLength = Cuts[I + 1] - Cuts[I];
    Rx->FragmentTable[I].FragmentBuffer = Pieces.back().empty() ? nullptr : Pieces.back().data();
  }

  UDP_DATAGRAM_VIEW View{};
  UDP_REFUSAL Refusal = UdpRefusalCount;
  if (UdpReadReceived(Rx, &View, &Refusal) != EFI_SUCCESS) {
    Check(Refusal < UdpRefusalCount);
    return 0;
  }
  Check(View.DataLength + UDP_HEADER_SIZE <= Length);
  std::vector<UINT8> Copy(View.DataLength);
  Check(UdpCopyData(Rx, &View, 0, Copy.data(), View.DataLength) == View.DataLength);
  Check(View.DataLength == 0 ||
        std::memcmp(Copy.data(), Datagram + UDP_HEADER_SIZE, View.DataLength) == 0);
  UINT8 Tail[1];
  Check(UdpCopyData(Rx, &View, View.DataLength, Tail, 1) == 0);
  if (View.ChecksumPresent) {
    EFI_IP4_FRAGMENT_DATA Fragment = {View.DataLength, Copy.data()};
    UINT8 Written[UDP_HEADER_SIZE];
    UdpWriteHeader(Written, &Header.SourceAddress, &Header.DestinationAddress, View.SourcePort,
                   View.DestinationPort, &Fragment, View.DataLength == 0 ? 0 : 1);
    Check(std::memcmp(Written, Datagram, UDP_HEADER_SIZE) == 0);
  }
  return 0;
}
