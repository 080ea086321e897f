// Host tests only: RecordingAccess, a HOST_ACCESS_OPS that records every MMIO access in order
// and models one PL011 (flag register, peripheral ID, a serial log of UARTDR bytes) plus the
// assertion loop. Installed for its lifetime; the previous table comes back in the destructor.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/lib/host/host_access.h"

namespace test_support {

struct MmioAccess {
  enum Kind { kRead, kWrite };
  Kind Direction;
  uint64_t Address;
  unsigned Width;  // bits: 8 or 32
  uint32_t Value;

  bool operator==(const MmioAccess &Other) const = default;
};

class RecordingAccess {
 public:
  explicit RecordingAccess(uint64_t Pl011Base);
  ~RecordingAccess();
  RecordingAccess(const RecordingAccess &) = delete;
  RecordingAccess &operator=(const RecordingAccess &) = delete;

  // Every MMIO access since construction (or the last Clear), in order.
  const std::vector<MmioAccess> &Accesses() const { return Accesses_; }
  std::vector<MmioAccess> Writes() const;
  // Bytes written to the PL011's UARTDR.
  const std::string &SerialLog() const { return SerialLog_; }
  void Clear();

  // UARTPeriphID2 reads revision << 4.
  void SetPl011Revision(uint32_t Revision) { Revision_ = Revision; }
  // The next Count reads of UARTFR report the transmit FIFO full.
  void SetTransmitFullReads(unsigned Count) { TransmitFullReads_ = Count; }
  // Reads of UARTFR so far.
  unsigned FlagReads() const { return FlagReads_; }

  // Calls of the assertion loop. By default the loop returns; with abort set it writes the
  // serial log to standard error and aborts the process (what the real model does).
  unsigned DeadLoopCalls() const { return DeadLoopCalls_; }
  void SetAbortOnDeadLoop(bool Abort) { AbortOnDeadLoop_ = Abort; }

  // CPU registers read back what was last written (0 before).
  void SetRegister(CPU_REGISTER Register, uint64_t Value) { Registers_[Register] = Value; }
  const std::vector<CPU_MAINTENANCE> &Maintenance() const { return Maintenance_; }

 private:
  static UINT32 Read32(VOID *Context, UINT64 Address);
  static VOID Write32(VOID *Context, UINT64 Address, UINT32 Value);
  static VOID Write8(VOID *Context, UINT64 Address, UINT8 Value);
  static UINT64 ReadRegister(VOID *Context, CPU_REGISTER Register);
  static VOID WriteRegister(VOID *Context, CPU_REGISTER Register, UINT64 Value);
  static VOID DoMaintenance(VOID *Context, CPU_MAINTENANCE Operation, UINT64 Address,
                            UINT64 Length);
  static VOID DeadLoop(VOID *Context);
  static VOID HandOff(VOID *Context, UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3);

  uint32_t ReadRegisterFile(uint64_t Address);
  void WriteRegisterFile(uint64_t Address, uint32_t Value, unsigned Width);

  uint64_t Pl011Base_;
  HOST_ACCESS_OPS Ops_;
  const HOST_ACCESS_OPS *Previous_;
  std::vector<MmioAccess> Accesses_;
  std::map<uint64_t, uint32_t> RegisterFile_;
  std::string SerialLog_;
  uint32_t Revision_ = 3;
  unsigned TransmitFullReads_ = 0;
  unsigned FlagReads_ = 0;
  unsigned DeadLoopCalls_ = 0;
  bool AbortOnDeadLoop_ = false;
  std::map<CPU_REGISTER, uint64_t> Registers_;
  std::vector<CPU_MAINTENANCE> Maintenance_;
};

}  // namespace test_support
