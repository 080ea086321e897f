// Frames for the simulated-card tests: an Ethernet header and payload put together, and the
// addresses the tests use. Header-only, host code.
#pragma once

#include <vector>

#include "platform/core/snp/simulated_nic.h"

inline const MacBytes kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
inline const MacBytes kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
inline const MacBytes kMacC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0C};
inline const MacBytes kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline const MacBytes kGroup1 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
inline const MacBytes kGroup2 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};

inline Frame EthernetFrame(const MacBytes &Dest, const MacBytes &Src, UINT16 Type,
                           const std::vector<UINT8> &Payload) {
  Frame F(Dest.begin(), Dest.end());
  F.insert(F.end(), Src.begin(), Src.end());
  F.push_back(static_cast<UINT8>(Type >> 8));
  F.push_back(static_cast<UINT8>(Type));
  F.insert(F.end(), Payload.begin(), Payload.end());
  return F;
}

inline EFI_MAC_ADDRESS EfiMac(const MacBytes &Mac) {
  EFI_MAC_ADDRESS Out{};
  for (int I = 0; I < 6; I++) {
    Out.Addr[I] = Mac[I];
  }
  return Out;
}

// Start and Initialize, then the filters a driver on top would set.
inline void BringUp(SimulatedNic &Nic, UINT32 Filters = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST |
                                                        EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Nic.Protocol();
  Snp->Start(Snp);
  Snp->Initialize(Snp, 0, 0);
  Snp->ReceiveFilters(Snp, Filters, 0, FALSE, 0, nullptr);
}

// Receives one frame (EFI_NOT_READY gives an empty frame).
inline Frame ReceiveOne(SimulatedNic &Nic) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Nic.Protocol();
  UINT8 Buffer[1600];
  UINTN Size = sizeof(Buffer);
  if (Snp->Receive(Snp, nullptr, &Size, Buffer, nullptr, nullptr, nullptr) != EFI_SUCCESS) {
    return {};
  }
  return Frame(Buffer, Buffer + Size);
}
