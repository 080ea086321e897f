// The device and CPU models behind HOST_ACCESS_OPS: address decoding to the PL011s, the GIC
// distributors, simulated RAM and registered memory windows; the CPU's registers and the
// bookkeeping of cache and TLB work that the hand-off report is built from; the assertion loop.
#include "platform/core/devices.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_settings.h"
#include "platform/core/firmware_model.h"
#include "platform/core/memory.h"
#include "platform/core/runtime_services.h"

namespace {

// Size of the address range decoded for a UART or a distributor, 4 KiB from its base.
constexpr UINT64 kDeviceWindow = 0x1000;
constexpr UINT64 kQemuVirtUart = 0x09000000;
constexpr UINT64 kQemuVirtGic = 0x08000000;

// PL011 register offsets.
constexpr UINT32 kDr = 0x000;
constexpr UINT32 kRsrEcr = 0x004;
constexpr UINT32 kFr = 0x018;
constexpr UINT32 kIlpr = 0x020;
constexpr UINT32 kIbrd = 0x024;
constexpr UINT32 kFbrd = 0x028;
constexpr UINT32 kLcrH = 0x02C;
constexpr UINT32 kCr = 0x030;
constexpr UINT32 kIfls = 0x034;
constexpr UINT32 kImsc = 0x038;
constexpr UINT32 kRis = 0x03C;
constexpr UINT32 kMis = 0x040;
constexpr UINT32 kIcr = 0x044;
constexpr UINT32 kDmacr = 0x048;
// The eight identification registers run from here to kCellId3, one every four bytes.
constexpr UINT32 kPeriphId0 = 0xFE0;
constexpr UINT32 kCellId3 = 0xFFC;

// Flag register bits: transmit FIFO empty, transmit FIFO full, receive FIFO empty.
constexpr UINT32 kFrTxfe = 0x80;
constexpr UINT32 kFrTxff = 0x20;
constexpr UINT32 kFrRxfe = 0x10;

std::string Hex(UINT64 Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llx", Value);
  return Text;
}

// Rounds up: 64 gives 6, 3 gives 2, and both 0 and 1 give 0. DecodeSetWay relies on the rounding
// to size a field that can hold every set or way number.
unsigned Log2(UINT64 Value) {
  unsigned L = 0;
  while ((UINT64(1) << L) < Value) {
    ++L;
  }
  return L;
}

// The names are indexed by the enumerator's value, so their order has to follow CPU_REGISTER.
const char *RegisterName(CPU_REGISTER R) {
  static const char *const kNames[] = {"CurrentEL", "MPIDR_EL1",  "SCTLR_EL1",  "SCTLR_EL2",
                                       "SCTLR_EL3", "DAIF",       "CNTFRQ_EL0", "CNTPCT_EL0",
                                       "CLIDR_EL1", "CCSIDR_EL1", "CSSELR_EL1", "CTR_EL0"};
  return R < CpuRegCount ? kNames[R] : "unknown register";
}

// Ops entry points: Context is the DeviceModels.
DeviceModels &Self(VOID *Context) {
  return *static_cast<DeviceModels *>(Context);
}
UINT32 OpsRead32(VOID *C, UINT64 A) {
  return Self(C).MmioRead32(A);
}
VOID OpsWrite32(VOID *C, UINT64 A, UINT32 V) {
  Self(C).MmioWrite(A, V, 32);
}
VOID OpsWrite8(VOID *C, UINT64 A, UINT8 V) {
  Self(C).MmioWrite(A, V, 8);
}
UINT64 OpsReadRegister(VOID *C, CPU_REGISTER R) {
  return Self(C).ReadRegister(R);
}
VOID OpsWriteRegister(VOID *C, CPU_REGISTER R, UINT64 V) {
  Self(C).WriteRegister(R, V);
}
VOID OpsMaintenance(VOID *C, CPU_MAINTENANCE O, UINT64 A, UINT64 L) {
  Self(C).Maintenance(O, A, L);
}
VOID OpsDeadLoop(VOID *C) {
  Self(C).DeadLoop();
}
VOID OpsHandOff(VOID *C, UINT64 E, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3) {
  Self(C).HandOff(E, X0, X1, X2, X3);
}

}  // namespace

// ---- PL011 ----

UINT32 Pl011Model::Register(UINT32 Offset) const {
  // A register that was never written reads as 0, and looking it up adds no entry. Read32 depends
  // on that to tell "never written" from "written with 0".
  auto It = Registers_.find(Offset);
  return It == Registers_.end() ? 0 : It->second;
}

// On success stores the value and records the access. On failure it sets Error and touches neither
// Value nor the record.
bool Pl011Model::Read32(UINT32 Offset, UINT32 *Value, std::string *Error) {
  UINT32 V = 0;
  switch (Offset) {
    case kDr:
    case kRsrEcr:
    case kRis:
    case kMis:
      V = 0;  // nothing is ever received
      break;
    case kFr: {
      ++FlagReads_;
      // The state is taken before the countdown: with TxFullReads_ at 2, two reads report a full
      // FIFO (0x30) and the third an empty one (0x90). TxStuck_ keeps it full whatever the count.
      bool Full = TxStuck_ || TxFullReads_ > 0;
      if (TxFullReads_ > 0) {
        --TxFullReads_;
      }
      V = kFrRxfe | (Full ? kFrTxff : kFrTxfe);
      break;
    }
    case kIlpr:
    case kIbrd:
    case kFbrd:
    case kLcrH:
    case kImsc:
    case kDmacr:
      V = Register(Offset);
      break;
    case kCr:
      // The test is for a stored entry, not for a nonzero value, so that a driver which writes 0
      // to UARTCR reads 0 back and not the reset value.
      V = Registers_.count(kCr) ? Register(kCr) : 0x300;  // reset: TXE and RXE
      break;
    case kIfls:
      V = Registers_.count(kIfls) ? Register(kIfls) : 0x12;
      break;
    default:
      // The interrupt clear register also ends up in this default branch, since it can be written
      // but not read; it lies below the identification range and is reported as an error.
      if (Offset >= kPeriphId0 && Offset <= kCellId3) {
        static const UINT32 kIds[] = {0x11, 0x10, 0x04, 0x00, 0x0D, 0xF0, 0x05, 0xB1};
        V = kIds[(Offset - kPeriphId0) / 4];
        // The third identification register carries the revision in its upper four bits: revision
        // 1 turns 0x04 into 0x14.
        if (Offset == kPeriphId0 + 8) {
          V |= Revision_ << 4;
        }
        break;
      }
      *Error = "read of PL011 offset " + Hex(Offset) + ", which is no register";
      return false;
  }
  Accesses_.push_back({Offset, V, 32, false});
  *Value = V;
  return true;
}

// Sink receives the transmitted bytes in addition to this UART's own log. DeviceModels passes the
// same string for all its UARTs, so their output is interleaved there in the order written.
bool Pl011Model::Write(UINT32 Offset, UINT32 Value, unsigned Width, std::string *Error,
                       std::string *Sink) {
  if (Width == 8 && Offset != kDr) {
    *Error = "8-bit write to PL011 offset " + Hex(Offset) + " (only UARTDR takes byte writes)";
    return false;
  }
  switch (Offset) {
    case kDr: {
      // Recorded before the FIFO check, so a refused byte shows up among the accesses but in
      // neither log. Only reads of the flag register count TxFullReads_ down, so a driver has to
      // poll it before writing.
      Accesses_.push_back({Offset, Value, Width, true});
      if (TxStuck_ || TxFullReads_ > 0) {
        // Real hardware drops a byte written into a full FIFO.
        *Error = "UARTDR written while the transmit FIFO is full";
        return false;
      }
      char Byte = static_cast<char>(Value & 0xFF);
      Log_.push_back(Byte);
      Sink->push_back(Byte);
      return true;
    }
    case kRsrEcr:
    case kIlpr:
    case kIbrd:
    case kFbrd:
    case kLcrH:
    case kCr:
    case kIfls:
    case kImsc:
    case kIcr:
    case kDmacr:
      break;
    default:
      *Error = "write of " + Hex(Value) + " to PL011 offset " + Hex(Offset) +
               ", which is no writable register";
      return false;
  }
  // Keeps the bits these registers implement. 0x7F written to UARTFBRD is recorded and read back
  // as 0x3F.
  static const UINT32 kWidths[][2] = {{kIbrd, 0xFFFF}, {kFbrd, 0x3F}, {kLcrH, 0xFF}};
  for (const auto &W : kWidths) {
    if (W[0] == Offset) {
      Value &= W[1];
    }
  }
  Accesses_.push_back({Offset, Value, Width, true});
  Registers_[Offset] = Value;
  return true;
}

// ---- GIC distributor ----

bool GicDistributorModel::Read32(UINT32 Offset, UINT32 *Value, std::string *Error) {
  if (Offset == kSgirOffset) {
    *Error = "read of GICD_SGIR, which is write-only";
    return false;
  }
  if (Offset == 0x004) {
    *Value = 0x67;  // GICD_TYPER: 4 processors, 256 interrupt lines
  } else if (Offset == 0x008) {
    *Value = 0x0200043B;  // GICD_IIDR of a GIC-400
  } else {
    // Other offsets are plain storage: they read as the last value written, or 0 before any write.
    auto It = Registers_.find(Offset);
    *Value = It == Registers_.end() ? 0 : It->second;
  }
  return true;
}

bool GicDistributorModel::Write32(UINT32 Offset, UINT32 Value, std::string *Error) {
  if (Offset == 0x004 || Offset == 0x008) {
    *Error = "write to read-only GIC distributor register " + Hex(Offset);
    return false;
  }
  // A software interrupt request is queued, not stored as a register. 0x01020003 splits into
  // filter 1, target list 0x02 and interrupt 3.
  if (Offset == kSgirOffset) {
    if ((Value & 0xFC007FF0u) != 0) {
      *Error = "GICD_SGIR written with reserved bits set: " + Hex(Value);
    }
    // The request is recorded even when reserved bits were set. The result is taken from Error, so
    // the caller must pass in an empty string.
    Sgi_.push_back({Value, (Value >> 24) & 3, (Value >> 16) & 0xFF, Value & 0xF});
    return Error->empty();
  }
  Registers_[Offset] = Value;
  return true;
}

// ---- CPU ----

CpuModel::CpuModel() {
  // As U-Boot leaves an application: MMU, caches and alignment checks set up, EL1.
  Sctlr_[0] = 0x00C5183D;
  // Index 0 is EL1, so the register of level El is found at Sctlr_[El - 1].
  Sctlr_[1] = 0x30C5183D;
  Sctlr_[2] = 0x30C5183D;
  // Two data cache levels with 64-byte lines: 4 by 4 and 8 by 8, which makes 16 + 64 = 80 lines to
  // maintain.
  Caches_ = {{64, 4, 4}, {64, 8, 8}};
}

// Levels outside 1 to 3 fall back to EL1, which keeps Sctlr_[El_ - 1] within the array.
void CpuModel::SetExceptionLevel(UINT32 El) {
  El_ = (El >= 1 && El <= 3) ? El : 1;
}

void CpuModel::SetDataCaches(std::vector<CacheGeometry> Levels) {
  // CLIDR_EL1 has room for seven cache levels; an eighth would run into the fields above them, so
  // further levels are dropped.
  if (Levels.size() > 7) {
    Levels.resize(7);
  }
  Caches_ = std::move(Levels);
}

// The product needs 128 bits: at 62.5 MHz it would overflow 64 bits after about 295 seconds. The
// result is rounded down to whole ticks.
UINT64 CpuModel::CounterAt(UINT64 NowNs) const {
  return static_cast<UINT64>((static_cast<unsigned __int128>(NowNs) * Cntfrq_) / 1000000000u);
}

// Drops the lists of operations and writes only. Register values and the cache and TLB bookkeeping
// carry on, so a hand-off report is not affected.
void CpuModel::ClearRecords() {
  Operations_.clear();
  Writes_.clear();
}

// The number of set/way operations that make a complete sweep. The sets of cleaned and invalidated
// lines are compared with it by size, which works because a repeated line is held once.
UINT64 CpuModel::TotalLines() const {
  UINT64 Total = 0;
  for (const CacheGeometry &G : Caches_) {
    Total += static_cast<UINT64>(G.Sets) * G.Ways;
  }
  return Total;
}

bool CpuModel::Read(CPU_REGISTER Register, UINT64 NowNs, UINT64 *Value, std::string *Error) {
  switch (Register) {
    // The level sits in bits 3:2, so EL2 reads as 8.
    case CpuRegCurrentEl:
      *Value = static_cast<UINT64>(El_) << 2;
      return true;
    case CpuRegMpidrEl1:
      *Value = Mpidr_;
      return true;
    case CpuRegSctlrEl1:
    case CpuRegSctlrEl2:
    case CpuRegSctlrEl3: {
      // The three SCTLR enumerators are consecutive, so the distance from the first gives the
      // level. A register of a higher level than the current one is an error; one of a lower level
      // can be read.
      UINT32 El = Register - CpuRegSctlrEl1 + 1;
      if (El > El_) {
        *Error = std::string("read of ") + RegisterName(Register) + " at EL" + std::to_string(El_) +
                 " (undefined there)";
        return false;
      }
      *Value = Sctlr_[El - 1];
      return true;
    }
    case CpuRegDaif:
      *Value = Daif_;
      return true;
    case CpuRegCntfrqEl0:
      *Value = Cntfrq_;
      return true;
    case CpuRegCntpctEl0:
      *Value = CounterAt(NowNs);
      return true;
    // Built from the configured levels. The two default ones give 0x0A200023: types 3 and 4 in the
    // low fields, a level of coherency of 2, and both levels of unification at 1.
    case CpuRegClidrEl1: {
      UINT64 V = 0;
      for (size_t L = 0; L < Caches_.size(); ++L) {
        // Level 1: separate instruction and data caches (3); further levels unified (4).
        V |= static_cast<UINT64>(L == 0 ? 3 : 4) << (3 * L);
      }
      V |= static_cast<UINT64>(Caches_.size()) << 24;  // LoC
      V |= static_cast<UINT64>(1) << 21;               // LoUIS
      V |= static_cast<UINT64>(1) << 27;               // LoUU
      *Value = V;
      return true;
    }
    case CpuRegCcsidrEl1: {
      // CSSELR_EL1 holds the level, counted from 0, in bits 3:1 and the instruction cache choice
      // in bit 0. Software therefore writes it before reading the size here.
      UINT32 Level = (Csselr_ >> 1) & 7;
      bool Instruction = (Csselr_ & 1) != 0;
      if (Level >= Caches_.size() || (Instruction && Level != 0)) {
        *Value = 0;  // no such cache: the value is not meaningful
        return true;
      }
      // Sets and ways are stored less one, and the line size as its log2 less 4. The default first
      // level reads as 3 << 13 | 3 << 3 | 2 = 0x601A. Its instruction side reports the same
      // geometry.
      const CacheGeometry &G = Caches_[Level];
      *Value = (static_cast<UINT64>(G.Sets - 1) << 13) | (static_cast<UINT64>(G.Ways - 1) << 3) |
               (Log2(G.LineBytes) - 4);
      return true;
    }
    case CpuRegCsselrEl1:
      *Value = Csselr_;
      return true;
    case CpuRegCtrEl0:
      // 64-byte lines for both caches (log2 of words: 4), PIPT instruction cache.
      *Value = 0x8444C004;
      return true;
    default:
      *Error = "read of unknown CPU register " + std::to_string(Register);
      return false;
  }
}

bool CpuModel::Write(CPU_REGISTER Register, UINT64 Value, std::string *Error) {
  // Recorded before any check, so refused writes are in the list too.
  Writes_.push_back({Register, Value});
  switch (Register) {
    case CpuRegSctlrEl1:
    case CpuRegSctlrEl2:
    case CpuRegSctlrEl3: {
      UINT32 El = Register - CpuRegSctlrEl1 + 1;
      if (El > El_) {
        *Error = std::string("write of ") + RegisterName(Register) + " at EL" +
                 std::to_string(El_) + " (undefined there)";
        return false;
      }
      // The bookkeeping below runs on changes of a bit, found by comparing old and new. Writing
      // the same value again neither restarts nor cancels anything.
      UINT64 Old = Sctlr_[El - 1];
      Sctlr_[El - 1] = Value;
      if (El != El_) {
        return true;  // another regime's settings: not what this code runs under
      }
      if ((Old & kSctlrC) && !(Value & kSctlrC)) {
        // The verdict is fixed at the moment the data cache goes off: interrupts masked and every
        // line cleaned. Cleaning done later cannot repair it. Invalidation starts from nothing
        // here, as it counts only from this point.
        CleanedBeforeOff_ = InterruptsMasked() && Cleaned_.size() == TotalLines();
        DataCacheOffSeen_ = true;
        InvalidatedAfterOff_.clear();
      } else if (!(Old & kSctlrC) && (Value & kSctlrC)) {
        // With the cache on again it can hold new data, so the earlier shutdown no longer counts.
        CleanedBeforeOff_ = false;
        DataCacheOffSeen_ = false;
      }
      if ((Old & kSctlrI) && !(Value & kSctlrI)) {
        // An instruction cache invalidation done earlier is forgotten: it has to follow the
        // switch-off to count.
        ICacheOffSeen_ = true;
        ICacheInvalidated_ = false;
      } else if (!(Old & kSctlrI) && (Value & kSctlrI)) {
        ICacheOffSeen_ = false;
      }
      if ((Old & kSctlrM) && !(Value & kSctlrM)) {
        // The same rule for the TLB: the invalidation has to come after the MMU went off.
        MmuOffSeen_ = true;
        TlbInvalidated_ = false;
      } else if (!(Old & kSctlrM) && (Value & kSctlrM)) {
        MmuOffSeen_ = false;
      }
      return true;
    }
    case CpuRegDaif:
      Daif_ = Value & kDaifMask;
      if (!InterruptsMasked()) {
        // An interrupt handler may dirty lines again: a clean before this point no longer
        // counts.
        Cleaned_.clear();
        CleanedBeforeOff_ = false;
      }
      return true;
    case CpuRegCsselrEl1:
      // Keeps the level and the instruction bit, the two fields the size register read uses.
      Csselr_ = Value & 0xF;
      return true;
    case CpuRegCntfrqEl0:
      if (El_ != 3) {
        *Error = "write of CNTFRQ_EL0 below EL3";
        return false;
      }
      Cntfrq_ = Value;
      return true;
    default:
      *Error = std::string("write of read-only ") + RegisterName(Register);
      return false;
  }
}

// Splits a set/way operand by the geometry of its level. For the default second level the way is
// in bits 31:29, the set in 8:6 and the level in 3:1, so 0x60000142 means level index 1, set 5,
// way 3. The outputs are written only on success.
bool CpuModel::DecodeSetWay(UINT64 Operand, UINT32 *Level, UINT32 *Set, UINT32 *Way,
                            std::string *Error) const {
  UINT32 L = static_cast<UINT32>((Operand >> 1) & 7);
  if ((Operand & 1) != 0 || L >= Caches_.size()) {
    *Error = "set/way operand " + Hex(Operand) + " names no data cache level";
    return false;
  }
  const CacheGeometry &G = Caches_[L];
  unsigned LineShift = Log2(G.LineBytes);
  unsigned SetBits = Log2(G.Sets);
  unsigned WayBits = Log2(G.Ways);
  UINT64 WayValue = WayBits == 0 ? 0 : ((Operand & 0xFFFFFFFFu) >> (32 - WayBits));
  UINT64 SetValue = (Operand >> LineShift) & ((UINT64(1) << SetBits) - 1);
  // Putting the fields together again exposes stray bits: anything outside them makes the result
  // differ from the operand. The range checks are still needed where a count is no power of two;
  // with 3 sets, the two-bit field could say 3.
  UINT64 Rebuilt = (WayBits == 0 ? 0 : (WayValue << (32 - WayBits))) | (SetValue << LineShift) |
                   (static_cast<UINT64>(L) << 1);
  if (Rebuilt != Operand || SetValue >= G.Sets || WayValue >= G.Ways) {
    *Error = "malformed set/way operand " + Hex(Operand) + " for level " + std::to_string(L + 1);
    return false;
  }
  *Level = L;
  *Set = static_cast<UINT32>(SetValue);
  *Way = static_cast<UINT32>(WayValue);
  return true;
}

// Logs the operation first, valid or not, then updates the bookkeeping behind the hand-off report.
// For set/way operations Address is the set/way operand, not a memory address.
bool CpuModel::Maintain(CPU_MAINTENANCE Op, UINT64 Address, UINT64 Length, std::string *Error) {
  Operations_.push_back({Op, Address, Length});
  switch (Op) {
    case CpuOpDcCleanSetWay:
    case CpuOpDcCleanInvalidateSetWay:
    case CpuOpDcInvalidateSetWay: {
      UINT32 Level = 0;
      UINT32 Set = 0;
      UINT32 Way = 0;
      if (!DecodeSetWay(Address, &Level, &Set, &Way, Error)) {
        return false;
      }
      auto Line = std::make_tuple(Level, Set, Way);
      bool CacheOn = (Sctlr_[El_ - 1] & kSctlrC) != 0;
      if (Op == CpuOpDcInvalidateSetWay) {
        if (CacheOn && Cleaned_.count(Line) == 0) {
          *Error = "DC ISW with the data cache on, on a line not cleaned first (its data is lost)";
          return false;
        }
        // An invalidation before the data cache was turned off is allowed for a cleaned line but
        // does not count towards the report.
        if (DataCacheOffSeen_) {
          InvalidatedAfterOff_.insert(Line);
        }
        return true;
      }
      // A clean counts while the cache is on and interrupts are masked; otherwise a handler could
      // dirty the line again behind it.
      if (InterruptsMasked() && CacheOn) {
        Cleaned_.insert(Line);
      }
      // After the switch-off, clean and invalidate serves as well as a plain invalidate.
      if (Op == CpuOpDcCleanInvalidateSetWay && DataCacheOffSeen_) {
        InvalidatedAfterOff_.insert(Line);
      }
      return true;
    }
    case CpuOpIcInvalidateAllPou:
      if (ICacheOffSeen_) {
        ICacheInvalidated_ = true;
      }
      return true;
    case CpuOpTlbiVmalle1:
    case CpuOpTlbiAlle2:
    case CpuOpTlbiAlle3: {
      UINT32 Needed = Op == CpuOpTlbiVmalle1 ? 1 : (Op == CpuOpTlbiAlle2 ? 2 : 3);
      if (Needed > El_) {
        *Error = "TLB invalidation for EL" + std::to_string(Needed) + " at EL" +
                 std::to_string(El_) + " (undefined there)";
        return false;
      }
      // Invalidating the TLB of a lower level is permitted but earns nothing: the report is about
      // the level the code runs at, and only once its MMU is off.
      if (Needed == El_ && MmuOffSeen_) {
        TlbInvalidated_ = true;
      }
      return true;
    }
    // Logged but without effect on the bookkeeping. A clean by address range in particular does
    // not count towards the full set/way sweep.
    case CpuOpDsb:
    case CpuOpIsb:
    case CpuOpDmb:
    case CpuOpDcCleanInvalidateRange:
    case CpuOpDcCleanRange:
    case CpuOpDcInvalidateRange:
    case CpuOpWfe:
    case CpuOpSev:
      return true;
    default:
      *Error = "unknown maintenance operation " + std::to_string(Op);
      return false;
  }
}

// Combines the register state at the moment of the call with the remembered order of events.
// Nothing is changed.
void CpuModel::FillReport(HandOffReport *Report) const {
  UINT64 S = Sctlr_[El_ - 1];
  Report->SctlrC = (S & kSctlrC) != 0;
  Report->SctlrI = (S & kSctlrI) != 0;
  Report->SctlrM = (S & kSctlrM) != 0;
  Report->DaifI = (Daif_ & kDaifI) != 0;
  Report->DaifF = (Daif_ & kDaifF) != 0;
  // The verdict from the switch-off is not enough alone: interrupts must still be masked and the
  // cache still off now.
  Report->CachesCleanedBeforeOff = CleanedBeforeOff_ && InterruptsMasked() && !Report->SctlrC;
  // Without a switch-off at the current level these stay false, however much maintenance was done.
  Report->DataCacheInvalidatedAfterOff =
      DataCacheOffSeen_ && InvalidatedAfterOff_.size() == TotalLines();
  Report->InstructionCacheInvalidated = ICacheOffSeen_ && ICacheInvalidated_;
  Report->TlbInvalidated = MmuOffSeen_ && TlbInvalidated_;
  Report->ExceptionLevel = El_;
}

// ---- Real-time clock ----

RealTimeClockModel::RealTimeClockModel() {
  // A fixed date, so that runs are repeatable.
  BaseSeconds_ = DaysFromCivil(2025, 1, 1) * 86400;
}

// The time is the stored base plus the model's clock. The sum is in 128 bits because nanoseconds
// since the epoch outgrow 64 bits for dates a few centuries away.
EFI_TIME RealTimeClockModel::TimeAt(UINT64 NowNs) const {
  __int128 Total = static_cast<__int128>(BaseSeconds_) * 1000000000 + BaseNs_ + NowNs;
  INT64 Seconds = static_cast<INT64>(Total / 1000000000);
  INT64 Ns = static_cast<INT64>(Total % 1000000000);
  // Division truncates towards zero, so a negative remainder is moved into the second before: -1
  // ns becomes second -1 with 999999999 ns.
  if (Ns < 0) {
    Ns += 1000000000;
    --Seconds;
  }
  INT64 Days = Seconds / 86400;
  INT64 Rest = Seconds % 86400;
  // The same for days: second -1 becomes day -1 at 86399 seconds, which is 23:59:59.
  if (Rest < 0) {
    Rest += 86400;
    --Days;
  }
  INT64 Year = 0;
  unsigned Month = 0;
  unsigned Day = 0;
  CivilFromDays(Days, &Year, &Month, &Day);
  EFI_TIME T;
  std::memset(&T, 0, sizeof(T));
  T.Year = static_cast<UINT16>(Year);
  T.Month = static_cast<UINT8>(Month);
  T.Day = static_cast<UINT8>(Day);
  T.Hour = static_cast<UINT8>(Rest / 3600);
  T.Minute = static_cast<UINT8>((Rest / 60) % 60);
  T.Second = static_cast<UINT8>(Rest % 60);
  T.Nanosecond = static_cast<UINT32>(Ns);
  // Time zone and daylight flags are handed back as they were set; they do not shift the hours.
  T.TimeZone = TimeZone_;
  T.Daylight = Daylight_;
  return T;
}

// Stores the base that makes TimeAt(NowNs) return Time. Set when the model's clock shows 5 s, the
// base is Time less 5 s, and at 7 s the clock reads Time plus 2 s. The fields are used unchecked,
// so the caller has to validate them.
void RealTimeClockModel::Set(const EFI_TIME &Time, UINT64 NowNs) {
  INT64 Seconds = DaysFromCivil(Time.Year, Time.Month, Time.Day) * 86400 + Time.Hour * 3600 +
                  Time.Minute * 60 + Time.Second;
  __int128 Total = static_cast<__int128>(Seconds) * 1000000000 + Time.Nanosecond;
  __int128 Base = Total - NowNs;
  INT64 BaseSeconds = static_cast<INT64>(Base / 1000000000);
  INT64 BaseNs = static_cast<INT64>(Base % 1000000000);
  // Keeps BaseNs_ between 0 and 999999999 for times before the epoch as well.
  if (BaseNs < 0) {
    BaseNs += 1000000000;
    --BaseSeconds;
  }
  BaseSeconds_ = BaseSeconds;
  BaseNs_ = BaseNs;
  TimeZone_ = Time.TimeZone;
  Daylight_ = Time.Daylight;
}

// ---- The set of devices ----

DeviceModels::DeviceModels() {
  // The board's UART comes first, and the one at the QEMU address is added only if it is a
  // different one. The distributors follow the same scheme. A second model at the same base would
  // never be reached, because the first match handles the access.
  Uarts_.emplace_back(BOARD_UART_BASE);
  if (BOARD_UART_BASE != kQemuVirtUart) {
    Uarts_.emplace_back(kQemuVirtUart);
  }
  Gics_.emplace_back(BOARD_GIC_DISTRIBUTOR_BASE);
  if (BOARD_GIC_DISTRIBUTOR_BASE != kQemuVirtGic) {
    Gics_.emplace_back(kQemuVirtGic);
  }
  // The table carries this object's address, so the object must not move while the table is in
  // use.
  Ops_.Context = this;
  Ops_.MmioRead32 = OpsRead32;
  Ops_.MmioWrite32 = OpsWrite32;
  Ops_.MmioWrite8 = OpsWrite8;
  Ops_.ReadRegister = OpsReadRegister;
  Ops_.WriteRegister = OpsWriteRegister;
  Ops_.Maintenance = OpsMaintenance;
  Ops_.DeadLoop = OpsDeadLoop;
  Ops_.HandOff = OpsHandOff;
}

void DeviceModels::ClearSerialLog() {
  SerialLog_.clear();
  for (Pl011Model &U : Uarts_) {
    U.ClearLog();
  }
}

// Base must be the exact start of a UART, not an address within it. As a reference has to be
// returned, an unknown base ends the process.
Pl011Model &DeviceModels::Uart(UINT64 Base) {
  for (Pl011Model &U : Uarts_) {
    if (U.Base() == Base) {
      return U;
    }
  }
  std::fprintf(stderr, "DeviceModels: no PL011 at 0x%llx\n", Base);
  std::abort();
}

Pl011Model &DeviceModels::BoardUart() {
  return Uart(BOARD_UART_BASE);
}

GicDistributorModel &DeviceModels::Gic(UINT64 Base) {
  for (GicDistributorModel &G : Gics_) {
    if (G.Base() == Base) {
      return G;
    }
  }
  std::fprintf(stderr, "DeviceModels: no GIC distributor at 0x%llx\n", Base);
  std::abort();
}

GicDistributorModel &DeviceModels::BoardGic() {
  return Gic(BOARD_GIC_DISTRIBUTOR_BASE);
}

// MMIO accesses in a window are copied straight from and to this host address, so the memory must
// stay valid as long as it can be accessed.
void DeviceModels::AddMemoryWindow(UINT64 Base, UINT64 Length) {
  Windows_.emplace_back(Base, Length);
}

void DeviceModels::Fail(const std::string &What) {
  // Kept here first, so the failure is on record even when there is no model to report it to.
  Failures_.push_back(What);
  if (FirmwareModel::Exists()) {
    FirmwareModel::Current().ReportRunFailure(What);
  }
}

bool DeviceModels::InMemory(UINT64 Address, UINT64 Length) const {
  for (const auto &[Base, Size] : Windows_) {
    // Written without adding Address and Length, which could overflow. With a window of 0x100
    // bytes at 0x1000, 4 bytes at 0x10FE fail because just 2 remain. The range has to fit into one
    // window; two adjacent ones do not combine.
    if (Address >= Base && Address - Base <= Size && Length <= Size - (Address - Base)) {
      return true;
    }
  }
  return FirmwareModel::Exists() && FirmwareModel::Current().Memory().Contains(Address, Length);
}

// RAM the memory checks hold as not allocated (only with the checks on).
bool DeviceModels::PoisonedRam(UINT64 Address, UINT64 Length) const {
  return FirmwareModel::Exists() && FirmwareModel::Current().Memory().IsPoisoned(Address, Length);
}

// Tries the UARTs, then the distributors, then memory, and takes the first match. Every failed
// read is reported through Fail and returns 0.
UINT32 DeviceModels::MmioRead32(UINT64 Address) {
  if ((Address & 3) != 0) {
    Fail("unaligned 32-bit MMIO read at " + Hex(Address));
    return 0;
  }
  std::string Error;
  UINT32 Value = 0;
  for (Pl011Model &U : Uarts_) {
    // The subtraction is unsigned: an address below the base wraps to a huge number, so one
    // comparison checks both ends.
    if (Address - U.Base() < kDeviceWindow) {
      if (!U.Read32(static_cast<UINT32>(Address - U.Base()), &Value, &Error)) {
        Fail(Error);
      }
      return Value;
    }
  }
  for (GicDistributorModel &G : Gics_) {
    if (Address - G.Base() < kDeviceWindow) {
      if (!G.Read32(static_cast<UINT32>(Address - G.Base()), &Value, &Error)) {
        Fail(Error);
      }
      return Value;
    }
  }
  if (InMemory(Address, 4)) {
    // Has to come before the copy, which would otherwise read the memory the check is about.
    if (PoisonedRam(Address, 4)) {
      Fail("MMIO read at " + Hex(Address) + ", in RAM that is not allocated");
      return 0;
    }
    std::memcpy(&Value, reinterpret_cast<const void *>(Address), 4);
    return Value;
  }
  Fail("MMIO read at " + Hex(Address) + ", where there is no device");
  return 0;
}

void DeviceModels::MmioWrite(UINT64 Address, UINT32 Value, unsigned Width) {
  // Width is in bits, 8 or 32. For 8 the mask is 0 and any address is aligned; for 32 the low two
  // address bits must be clear.
  UINT64 Bytes = Width / 8;
  if ((Address & (Bytes - 1)) != 0) {
    Fail("unaligned " + std::to_string(Width) + "-bit MMIO write at " + Hex(Address));
    return;
  }
  std::string Error;
  for (Pl011Model &U : Uarts_) {
    if (Address - U.Base() < kDeviceWindow) {
      if (!U.Write(static_cast<UINT32>(Address - U.Base()), Value, Width, &Error, &SerialLog_)) {
        Fail(Error);
      }
      return;
    }
  }
  for (GicDistributorModel &G : Gics_) {
    if (Address - G.Base() < kDeviceWindow) {
      // The distributor model takes whole words, so a byte write is refused here and never reaches
      // it.
      if (Width != 32) {
        Fail("8-bit write to GIC distributor offset " + Hex(Address - G.Base()));
      } else if (!G.Write32(static_cast<UINT32>(Address - G.Base()), Value, &Error)) {
        Fail(Error);
      }
      return;
    }
  }
  if (InMemory(Address, Bytes)) {
    if (PoisonedRam(Address, Bytes)) {
      Fail("MMIO write at " + Hex(Address) + ", in RAM that is not allocated");
      return;
    }
    std::memcpy(reinterpret_cast<void *>(Address), &Value, Bytes);
    return;
  }
  Fail(std::to_string(Width) + "-bit MMIO write of " + Hex(Value) + " at " + Hex(Address) +
       ", where there is no device");
}

UINT64 DeviceModels::ReadRegister(CPU_REGISTER Register) {
  std::string Error;
  UINT64 Value = 0;
  // Without a model there is no clock, and the counter register is computed for time 0.
  UINT64 Now = FirmwareModel::Exists() ? FirmwareModel::Current().NowNs() : 0;
  if (!Cpu_.Read(Register, Now, &Value, &Error)) {
    Fail(Error);
  }
  return Value;
}

void DeviceModels::WriteRegister(CPU_REGISTER Register, UINT64 Value) {
  std::string Error;
  if (!Cpu_.Write(Register, Value, &Error)) {
    Fail(Error);
  }
}

void DeviceModels::Maintenance(CPU_MAINTENANCE Operation, UINT64 Address, UINT64 Length) {
  std::string Error;
  if (!Cpu_.Maintain(Operation, Address, Length, &Error)) {
    Fail(Error);
  }
}

void DeviceModels::DeadLoop() {
  // Counted in both modes, so a test that lets the loop return can see that an assertion was hit.
  ++Assertions_;
  if (Assertion_ == AssertionBehaviour::Return) {
    return;
  }
  // The processor would spin here for ever; say why before the process goes.
  size_t From = SerialLog_.rfind("ASSERT");
  // Prints the serial output from the last "ASSERT" to its end, or the bare message when the log
  // has none.
  std::fprintf(stderr, "firmware model: assertion loop entered%s%s\n",
               From == std::string::npos ? "" : ": ",
               From == std::string::npos ? "" : SerialLog_.substr(From).c_str());
  std::abort();
}

void DeviceModels::HandOff(UINT64 Entry, UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3) {
  // EndRun unwinds with longjmp, which runs no destructor: the report must not live here.
  static HandOffReport Report;
  // The static object still holds the values of an earlier hand-off, so it is reset before being
  // filled.
  Report = HandOffReport{};
  Report.Why = HandOffReport::Reason::KernelEntry;
  Report.Entry = Entry;
  Report.X[0] = X0;
  Report.X[1] = X1;
  Report.X[2] = X2;
  Report.X[3] = X3;
  Cpu_.FillReport(&Report);
  // With no model there is no run to end, and a kernel entry cannot return to its caller, so the
  // process stops.
  if (!FirmwareModel::Exists()) {
    std::fprintf(stderr, "firmware model: kernel hand-off to 0x%llx with no model\n", Entry);
    std::abort();
  }
  // Must be filled in before EndRun, since control does not come back from there.
  Report.BootServicesExited = FirmwareModel::Current().BootServicesExited();
  FirmwareModel::Current().EndRun(Report);
}
