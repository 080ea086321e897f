// RecordingAccess: the recording access table of host unit tests (see recording_access.h).
// Addresses outside the PL011's modelled registers behave as plain memory of 32-bit registers.
#include "tests/support/recording_access.h"

#include <cstdio>
#include <cstdlib>

#include "common/debug/pl011.h"

namespace test_support {

// Stands in for the hardware access table by installing callbacks that carry this object as their
// context and cast it back on entry. MMIO reads and writes pass through a small register model and
// are logged in order, while CPU registers and cache maintenance are kept apart and never appear
// in that log. The table must be filled before it is installed, which the member order ensures.
// Since destruction puts back whatever table was found here, nested recorders must go in reverse
// order of construction.
RecordingAccess::RecordingAccess(uint64_t Pl011Base)
    : Pl011Base_(Pl011Base),
      Ops_{this,          Read32,        Write32,  Write8, ReadRegister,
           WriteRegister, DoMaintenance, DeadLoop, HandOff},
      Previous_(HostAccessInstall(&Ops_)) {}

RecordingAccess::~RecordingAccess() {
  HostAccessInstall(Previous_);
}

std::vector<MmioAccess> RecordingAccess::Writes() const {
  std::vector<MmioAccess> Result;
  for (const MmioAccess &Access : Accesses_) {
    if (Access.Direction == MmioAccess::kWrite) {
      Result.push_back(Access);
    }
  }
  return Result;
}

// Empties only the logs and the flag-read count. Register contents, CPU registers, maintenance
// operations, dead-loop calls and any transmit-full reads still owed carry over.
void RecordingAccess::Clear() {
  Accesses_.clear();
  SerialLog_.clear();
  FlagReads_ = 0;
}

uint32_t RecordingAccess::ReadRegisterFile(uint64_t Address) {
  if (Address == Pl011Base_ + PL011_UARTFR) {
    FlagReads_++;
    // Each flag read uses up one owed "full" answer: after SetTransmitFullReads(2), three reads
    // give TXFF, TXFF, 0, so a polling loop ends.
    if (TransmitFullReads_ > 0) {
      TransmitFullReads_--;
      return PL011_UARTFR_TXFF;
    }
    return 0;
  }
  if (Address == Pl011Base_ + PL011_UARTPERIPHID2) {
    return Revision_ << 4;
  }
  auto Found = RegisterFile_.find(Address);
  return Found == RegisterFile_.end() ? 0 : Found->second;
}

void RecordingAccess::WriteRegisterFile(uint64_t Address, uint32_t Value, unsigned Width) {
  // Data bytes go to the serial log and not the register file, so reading UARTDR back gives 0.
  if (Address == Pl011Base_ + PL011_UARTDR) {
    SerialLog_.push_back(static_cast<char>(Value & 0xFF));
    return;
  }
  // A byte write replaces the whole stored register: 0x12 written over 0xAABBCCDD reads back as
  // 0x12.
  RegisterFile_[Address] = Width == 8 ? (Value & 0xFF) : Value;
}

UINT32 RecordingAccess::Read32(VOID *Context, UINT64 Address) {
  auto *Self = static_cast<RecordingAccess *>(Context);
  uint32_t Value = Self->ReadRegisterFile(Address);
  Self->Accesses_.push_back({MmioAccess::kRead, Address, 32, Value});
  return Value;
}

VOID RecordingAccess::Write32(VOID *Context, UINT64 Address, UINT32 Value) {
  auto *Self = static_cast<RecordingAccess *>(Context);
  Self->Accesses_.push_back({MmioAccess::kWrite, Address, 32, Value});
  Self->WriteRegisterFile(Address, Value, 32);
}

VOID RecordingAccess::Write8(VOID *Context, UINT64 Address, UINT8 Value) {
  auto *Self = static_cast<RecordingAccess *>(Context);
  Self->Accesses_.push_back({MmioAccess::kWrite, Address, 8, Value});
  Self->WriteRegisterFile(Address, Value, 8);
}

UINT64 RecordingAccess::ReadRegister(VOID *Context, CPU_REGISTER Register) {
  auto *Self = static_cast<RecordingAccess *>(Context);
  auto Found = Self->Registers_.find(Register);
  return Found == Self->Registers_.end() ? 0 : Found->second;
}

VOID RecordingAccess::WriteRegister(VOID *Context, CPU_REGISTER Register, UINT64 Value) {
  static_cast<RecordingAccess *>(Context)->Registers_[Register] = Value;
}

// Only the operation is kept; its address and length are dropped, so tests can check order but not
// ranges.
VOID RecordingAccess::DoMaintenance(VOID *Context, CPU_MAINTENANCE Operation, UINT64, UINT64) {
  static_cast<RecordingAccess *>(Context)->Maintenance_.push_back(Operation);
}

VOID RecordingAccess::DeadLoop(VOID *Context) {
  auto *Self = static_cast<RecordingAccess *>(Context);
  Self->DeadLoopCalls_++;
  if (Self->AbortOnDeadLoop_) {
    std::fprintf(stderr, "assertion loop entered; serial log:\n%s", Self->SerialLog_.c_str());
    std::fflush(stderr);
    std::abort();
  }
}

VOID RecordingAccess::HandOff(VOID *, UINT64 Entry, UINT64, UINT64, UINT64, UINT64) {
  // Nothing here can run a kernel; a unit test that gets this far is wrong.
  std::fprintf(stderr, "RecordingAccess: kernel hand-off to 0x%llx\n",
               static_cast<unsigned long long>(Entry));
  std::abort();
}

}  // namespace test_support
