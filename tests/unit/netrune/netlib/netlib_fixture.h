// The fixture of netlib's unit tests: a fresh firmware model per test whose tables the module
// code reaches through gST/gBS/gRT, and a teardown that fails the test on any pool leak or
// misuse the model noticed. Also small helpers to build packets and read their bytes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/lib/globals.h"
#include "netrune/netlib/packet.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "tests/support/use_model.h"

class NetlibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Model = std::make_unique<FirmwareModel>();
    UseModel(*Model);
  }
  void TearDown() override {
    // The model keeps its protocol records in the pool: what a test installed goes first.
    Memory().ClearFaultInjection();
    for (auto It = Installed.rbegin(); It != Installed.rend(); ++It) {
      gBS->UninstallProtocolInterface(It->Handle, It->Guid, It->Interface);
    }
    Installed.clear();
    EXPECT_EQ(Model->LeakReport(), "");
    EXPECT_TRUE(Model->RunFailures().empty()) << Model->RunFailures().front();
    Model->AcknowledgeLeaks();
    Model.reset();
  }
  MemoryModel &Memory() { return Model->Memory(); }

  // Installs Interface on Handle (none: a new handle) until the end of the test.
  EFI_HANDLE Install(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Interface) {
    EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface),
              EFI_SUCCESS);
    Installed.push_back({Handle, Guid, Interface});
    return Handle;
  }

  std::unique_ptr<FirmwareModel> Model;

 private:
  struct Installation {
    EFI_HANDLE Handle;
    const EFI_GUID *Guid;
    void *Interface;
  };
  std::vector<Installation> Installed;
};

// Bytes 0..Size-1 of a recognisable pattern (no two neighbours equal, not periodic in 256).
inline std::vector<UINT8> PatternBytes(size_t Size, UINT8 Seed = 1) {
  std::vector<UINT8> Bytes(Size);
  UINT32 State = 0x9E3779B9u ^ Seed;
  for (size_t I = 0; I < Size; I++) {
    State = State * 1664525u + 1013904223u;
    Bytes[I] = static_cast<UINT8>(State >> 24);
  }
  return Bytes;
}

// All the data of a packet, through NetPacketCopy.
inline std::vector<UINT8> PacketBytes(NET_PACKET *Packet) {
  std::vector<UINT8> Bytes(Packet->TotalSize);
  if (!Bytes.empty()) {
    UINT32 Copied = NetPacketCopy(Packet, 0, Packet->TotalSize, Bytes.data());
    Bytes.resize(Copied);
  }
  return Bytes;
}

// The Size of every range, in order.
inline std::vector<UINT32> RangeSizes(const NET_PACKET *Packet) {
  std::vector<UINT32> Sizes;
  for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
    Sizes.push_back(Packet->BlockOp[I].Size);
  }
  return Sizes;
}

// Whether the range invariants hold and TotalSize is the sum of the ranges.
inline ::testing::AssertionResult RangesConsistent(const NET_PACKET *Packet) {
  UINT64 Sum = 0;
  for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
    const NET_PACKET_RANGE &R = Packet->BlockOp[I];
    if (!(R.BlockHead <= R.Head && R.Head <= R.Tail && R.Tail <= R.BlockTail)) {
      return ::testing::AssertionFailure() << "range " << I << " bounds out of order";
    }
    if (static_cast<UINT64>(R.Tail - R.Head) != R.Size) {
      return ::testing::AssertionFailure() << "range " << I << " Size differs from Tail - Head";
    }
    Sum += R.Size;
  }
  if (Sum != Packet->TotalSize) {
    return ::testing::AssertionFailure()
           << "TotalSize " << Packet->TotalSize << " but the ranges hold " << Sum;
  }
  return ::testing::AssertionSuccess();
}

// A Free callback that counts its calls in the int its context points at.
inline VOID EFIAPI CountRelease(VOID *Context) {
  ++*static_cast<int *>(Context);
}

// A fragment table over consecutive pieces of one buffer.
inline std::vector<NET_PACKET_FRAGMENT> SplitInto(std::vector<UINT8> &Bytes,
                                                  const std::vector<UINT32> &Lengths) {
  std::vector<NET_PACKET_FRAGMENT> Table;
  size_t Offset = 0;
  for (UINT32 Length : Lengths) {
    Table.push_back({Length, Bytes.data() + Offset});
    Offset += Length;
  }
  return Table;
}
