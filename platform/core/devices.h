// The hardware behind the HOST_ACCESS_OPS table of common/lib on the host: PL011 UARTs feeding a
// serial log, the GICv2 distributor (SGI register recorded), the CPU (system registers, cache
// geometry, every maintenance operation in order), the real-time clock, the kernel hand-off
// and the assertion loop. Unknown device accesses are run failures of the current model.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/lib/host/host_access.h"
#include "uefi/system_table.h"

// What a kernel (or whoever is next) would see at the moment the run ended.
struct HandOffReport {
  enum class Reason { KernelEntry, SystemReset };
  Reason Why = Reason::KernelEntry;
  UINT64 Entry = 0;
  UINT64 X[4] = {0, 0, 0, 0};
  // SCTLR_ELx of the exception level the code ran at: data cache, instruction cache, MMU.
  bool SctlrC = false;
  bool SctlrI = false;
  bool SctlrM = false;
  // PSTATE.I and PSTATE.F (true: masked).
  bool DaifI = false;
  bool DaifF = false;
  // The whole data cache was cleaned by set/way (every set and way of every data or unified
  // level below the Level of Coherency) after IRQ and FIQ were masked and before SCTLR.C was
  // cleared, and interrupts stayed masked from then on.
  bool CachesCleanedBeforeOff = false;
  // Also recorded: the data cache invalidated by set/way after SCTLR.C was cleared, the
  // instruction cache invalidated (IC IALLU) after SCTLR.I was cleared, and the TLBs of the
  // level invalidated after SCTLR.M was cleared.
  bool DataCacheInvalidatedAfterOff = false;
  bool InstructionCacheInvalidated = false;
  bool TlbInvalidated = false;
  UINT32 ExceptionLevel = 1;
  // Whether ExitBootServices had succeeded: a kernel entered with the boot services still
  // running shares the memory with the firmware.
  bool BootServicesExited = false;
  // ResetSystem only.
  EFI_RESET_TYPE ResetType = EfiResetCold;
  EFI_STATUS ResetStatus = EFI_SUCCESS;
  std::vector<UINT8> ResetData;
};

// One PL011 (registers per the PrimeCell UART technical reference manual).
class Pl011Model {
 public:
  struct Access {
    UINT32 Offset;
    UINT32 Value;
    unsigned Width;  // 8 or 32
    bool Write;
  };
  explicit Pl011Model(UINT64 Base) : Base_(Base) {}
  UINT64 Base() const { return Base_; }
  // Bits 7:4 of UARTPeriphID2 (3 is r1p5, which has a 32-byte FIFO).
  void SetRevision(UINT32 Revision) { Revision_ = Revision & 0xF; }
  // UARTFR reads with TXFF set for the next N reads (a full transmit FIFO draining).
  void SetTransmitFullReads(UINT64 N) { TxFullReads_ = N; }
  // TXFF stays set for ever (a UART that never drains).
  void SetTransmitStuck(bool Stuck) { TxStuck_ = Stuck; }
  const std::string &Log() const { return Log_; }
  void ClearLog() { Log_.clear(); }
  // Every register access, in order.
  const std::vector<Access> &Accesses() const { return Accesses_; }
  void ClearAccesses() { Accesses_.clear(); }
  // The value last written to a register (IBRD, FBRD, LCR_H, CR, ...); 0 if never written.
  UINT32 Register(UINT32 Offset) const;
  UINT64 FlagReads() const { return FlagReads_; }

  // Access entry points (Offset from Base); false: not a register of the PL011.
  bool Read32(UINT32 Offset, UINT32 *Value, std::string *Error);
  bool Write(UINT32 Offset, UINT32 Value, unsigned Width, std::string *Error, std::string *Sink);

 private:
  UINT64 Base_;
  UINT32 Revision_ = 3;
  UINT64 TxFullReads_ = 0;
  bool TxStuck_ = false;
  UINT64 FlagReads_ = 0;
  std::string Log_;
  std::vector<Access> Accesses_;
  std::map<UINT32, UINT32> Registers_;
};

// The GICv2 distributor: registers kept as written; GICD_SGIR writes recorded.
class GicDistributorModel {
 public:
  static constexpr UINT32 kSgirOffset = 0xF00;
  struct SgiWrite {
    UINT32 Value;
    UINT32 TargetFilter;  // bits 25:24
    UINT32 TargetList;    // bits 23:16
    UINT32 Sgi;           // bits 3:0
  };
  explicit GicDistributorModel(UINT64 Base) : Base_(Base) {}
  UINT64 Base() const { return Base_; }
  const std::vector<SgiWrite> &SgiWrites() const { return Sgi_; }
  bool Read32(UINT32 Offset, UINT32 *Value, std::string *Error);
  bool Write32(UINT32 Offset, UINT32 Value, std::string *Error);

 private:
  UINT64 Base_;
  std::vector<SgiWrite> Sgi_;
  std::map<UINT32, UINT32> Registers_;
};

// One cache level's geometry as CCSIDR_EL1 describes it.
struct CacheGeometry {
  UINT32 LineBytes;  // power of two, 16 or more
  UINT32 Ways;
  UINT32 Sets;
};

class CpuModel {
 public:
  struct Operation {
    CPU_MAINTENANCE Op;
    UINT64 Address;
    UINT64 Length;
  };
  struct RegisterWrite {
    CPU_REGISTER Register;
    UINT64 Value;
  };

  CpuModel();
  // 1, 2 or 3: what CurrentEL reports (EL << 2) and which SCTLR the hand-off looks at.
  void SetExceptionLevel(UINT32 El);
  UINT32 ExceptionLevel() const { return El_; }
  void SetMpidr(UINT64 Value) { Mpidr_ = Value; }
  void SetCounterFrequency(UINT64 Hz) { Cntfrq_ = Hz; }
  UINT64 CounterFrequency() const { return Cntfrq_; }
  // Data or unified cache levels (1-based index into the vector + 1), each with its geometry;
  // level 1 also has a separate instruction cache. CLIDR reports them and LoC = their count.
  void SetDataCaches(std::vector<CacheGeometry> Levels);
  const std::vector<CacheGeometry> &DataCaches() const { return Caches_; }
  UINT64 Sctlr(UINT32 El) const { return Sctlr_[El - 1]; }
  void SetSctlr(UINT32 El, UINT64 Value) { Sctlr_[El - 1] = Value; }
  UINT64 Daif() const { return Daif_; }
  void SetDaif(UINT64 Value) { Daif_ = Value & kDaifMask; }
  // Counter value at a virtual time (CNTPCT_EL0 = NowNs * CNTFRQ / 1e9).
  UINT64 CounterAt(UINT64 NowNs) const;

  const std::vector<Operation> &Operations() const { return Operations_; }
  const std::vector<RegisterWrite> &RegisterWrites() const { return Writes_; }
  void ClearRecords();

  // Access entry points; false with Error set when the access is not one a CPU allows.
  bool Read(CPU_REGISTER Register, UINT64 NowNs, UINT64 *Value, std::string *Error);
  bool Write(CPU_REGISTER Register, UINT64 Value, std::string *Error);
  bool Maintain(CPU_MAINTENANCE Op, UINT64 Address, UINT64 Length, std::string *Error);
  // Fills the register and cache parts of a report.
  void FillReport(HandOffReport *Report) const;

  static constexpr UINT64 kDaifMask = 0x3C0;
  static constexpr UINT64 kDaifI = 0x80;
  static constexpr UINT64 kDaifF = 0x40;
  static constexpr UINT64 kSctlrM = 1u << 0;
  static constexpr UINT64 kSctlrC = 1u << 2;
  static constexpr UINT64 kSctlrI = 1u << 12;

 private:
  bool DecodeSetWay(UINT64 Operand, UINT32 *Level, UINT32 *Set, UINT32 *Way,
                    std::string *Error) const;
  bool InterruptsMasked() const { return (Daif_ & (kDaifI | kDaifF)) == (kDaifI | kDaifF); }
  UINT64 TotalLines() const;

  UINT32 El_ = 1;
  UINT64 Mpidr_ = 0x80000000;
  UINT64 Sctlr_[3];
  UINT64 Daif_ = 0x300;
  UINT64 Cntfrq_ = 62500000;
  UINT64 Csselr_ = 0;
  std::vector<CacheGeometry> Caches_;
  std::vector<Operation> Operations_;
  std::vector<RegisterWrite> Writes_;
  // Lines cleaned by set/way since interrupts were last masked.
  std::set<std::tuple<UINT32, UINT32, UINT32>> Cleaned_;
  std::set<std::tuple<UINT32, UINT32, UINT32>> InvalidatedAfterOff_;
  bool CleanedBeforeOff_ = false;
  bool DataCacheOffSeen_ = false;
  bool ICacheOffSeen_ = false;
  bool ICacheInvalidated_ = false;
  bool MmuOffSeen_ = false;
  bool TlbInvalidated_ = false;
};

// The platform's real-time clock: a settable calendar time at virtual time 0.
class RealTimeClockModel {
 public:
  RealTimeClockModel();
  // The time GetTime reports when the virtual clock reads NowNs.
  EFI_TIME TimeAt(UINT64 NowNs) const;
  // Makes the clock read Time at virtual time NowNs (SetTime, or a test).
  void Set(const EFI_TIME &Time, UINT64 NowNs);
  // Seconds since 1970-01-01 (in the time zone of Time) at virtual time 0.
  INT64 BaseSeconds() const { return BaseSeconds_; }

 private:
  // The calendar time at virtual time 0: seconds since 1970-01-01 plus 0 <= BaseNs_ < 1e9.
  INT64 BaseSeconds_;
  INT64 BaseNs_ = 0;
  INT16 TimeZone_ = EFI_UNSPECIFIED_TIMEZONE;
  UINT8 Daylight_ = 0;
};

class DeviceModels {
 public:
  enum class AssertionBehaviour { Abort, Return };

  // PL011s at BOARD_UART_BASE and at 0x09000000 (QEMU virt), GIC distributors at
  // BOARD_GIC_DISTRIBUTOR_BASE and 0x08000000.
  DeviceModels();
  DeviceModels(const DeviceModels &) = delete;
  DeviceModels &operator=(const DeviceModels &) = delete;

  // The table handed to module code (its Context is this object).
  const HOST_ACCESS_OPS &Ops() const { return Ops_; }

  // Every byte sent through any of the UARTs, in order.
  const std::string &SerialLog() const { return SerialLog_; }
  void ClearSerialLog();
  Pl011Model &Uart(UINT64 Base);  // aborts when there is none at Base
  Pl011Model &BoardUart();        // the one at BOARD_UART_BASE
  GicDistributorModel &Gic(UINT64 Base);
  GicDistributorModel &BoardGic();  // at BOARD_GIC_DISTRIBUTOR_BASE
  CpuModel &Cpu() { return Cpu_; }
  RealTimeClockModel &Clock() { return Clock_; }

  // Memory outside the simulated RAM that module code may reach with MMIO accessors (for
  // instance the processor table's mailboxes); accesses go straight to memory.
  void AddMemoryWindow(UINT64 Base, UINT64 Length);

  // The assertion loop: abort the process (death tests; the default) or count and return.
  void SetAssertionBehaviour(AssertionBehaviour Behaviour) { Assertion_ = Behaviour; }
  UINT64 AssertionCount() const { return Assertions_; }

  // Accesses no device accepts (also reported to the current model as run failures).
  const std::vector<std::string> &Failures() const { return Failures_; }

  // The high 32 bits of the monotonic count (GetNextHighMonotonicCount).
  UINT32 NextHighMonotonicCount() { return ++HighCount_; }

  // ---- Entry points behind Ops() ----
  UINT32 MmioRead32(UINT64 Address);
  void MmioWrite(UINT64 Address, UINT32 Value, unsigned Width);
  UINT64 ReadRegister(CPU_REGISTER Register);
  void WriteRegister(CPU_REGISTER Register, UINT64 Value);
  void Maintenance(CPU_MAINTENANCE Operation, UINT64 Address, UINT64 Length);
  void DeadLoop();
  [[noreturn]] void HandOff(UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3);

 private:
  bool InMemory(UINT64 Address, UINT64 Length) const;
  bool PoisonedRam(UINT64 Address, UINT64 Length) const;
  void Fail(const std::string &What);

  HOST_ACCESS_OPS Ops_;
  std::vector<Pl011Model> Uarts_;
  std::vector<GicDistributorModel> Gics_;
  CpuModel Cpu_;
  RealTimeClockModel Clock_;
  std::string SerialLog_;
  std::vector<std::pair<UINT64, UINT64>> Windows_;
  AssertionBehaviour Assertion_ = AssertionBehaviour::Abort;
  UINT64 Assertions_ = 0;
  UINT32 HighCount_ = 0;
  std::vector<std::string> Failures_;
};
