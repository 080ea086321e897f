// PrepareCpuForKernel exists twice, as AArch64 assembly for the image and as calls to the CPU
// model on the host; this keeps them from drifting apart. One expected sequence
// (prepare_cpu_sequence.txt) is checked against the host run as the CPU model records it and
// against the disassembly of the AArch64 object, at each exception level. The branch and the
// parking stub are checked instruction by instruction in their disassembly.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bootkite/cpu_handoff.h"
#include "platform/core/devices.h"
#include "tests/support/command_output.h"
#include "tests/support/leak_check.h"
#include "tests/support/static_module.h"

namespace {

const char *TlbiOf(UINT32 El) {
  return El == 1 ? "vmalle1" : El == 2 ? "alle2" : "alle3";
}

std::vector<std::string> ExpectedSequence(UINT32 El) {
  std::ifstream File(SEQUENCE_FILE);
  EXPECT_TRUE(File) << SEQUENCE_FILE;
  std::vector<std::string> Steps;
  std::string Line;
  while (std::getline(File, Line)) {
    if (Line.empty() || Line[0] == '#') {
      continue;
    }
    Line = std::regex_replace(Line, std::regex("\\{EL\\}"), std::to_string(El));
    Line = std::regex_replace(Line, std::regex("\\{TLBI\\}"), TlbiOf(El));
    Steps.push_back(Line);
  }
  return Steps;
}

// Folds each whole-cache pass into one "walk X" step: "dsb sy", then one or more
// ("isb", "dc X"...) groups, then "dsb sy", "isb". The same folding serves both sources.
std::vector<std::string> FoldWalks(const std::vector<std::string> &Steps) {
  std::vector<std::string> Out;
  for (size_t At = 0; At < Steps.size();) {
    if (Steps[At] == "dsb sy" && At + 2 < Steps.size() && Steps[At + 1] == "isb" &&
        Steps[At + 2].rfind("dc ", 0) == 0) {
      std::string Op = Steps[At + 2];
      size_t End = At + 1;
      while (End < Steps.size() && (Steps[End] == "isb" || Steps[End] == Op)) {
        End++;
      }
      // The pass ends with "dsb sy", "isb"; the last "isb" consumed above may be the first one
      // of the next level, never the closing one, since "dsb sy" comes first.
      if (End + 1 < Steps.size() && Steps[End] == "dsb sy" && Steps[End + 1] == "isb" &&
          Steps[End - 1] == Op) {
        Out.push_back("walk " + Op.substr(3));
        At = End + 2;
        continue;
      }
    }
    Out.push_back(Steps[At]);
    At++;
  }
  return Out;
}

std::string Join(const std::vector<std::string> &Steps) {
  std::string Text;
  for (const std::string &S : Steps) {
    Text += S + "\n";
  }
  return Text;
}

// ---- The host run: every access the CPU model sees, in one ordered record ----

struct Tracer {
  const HOST_ACCESS_OPS *Model = nullptr;
  std::vector<std::string> Steps;
};
Tracer gTracer;

const char *SctlrName(CPU_REGISTER Register) {
  return Register == CpuRegSctlrEl1   ? "sctlr_el1"
         : Register == CpuRegSctlrEl2 ? "sctlr_el2"
                                      : "sctlr_el3";
}

UINT64 TraceRead(VOID *, CPU_REGISTER Register) {
  return gTracer.Model->ReadRegister(gTracer.Model->Context, Register);
}

VOID TraceWrite(VOID *, CPU_REGISTER Register, UINT64 Value) {
  const HOST_ACCESS_OPS *M = gTracer.Model;
  if (Register == CpuRegSctlrEl1 || Register == CpuRegSctlrEl2 || Register == CpuRegSctlrEl3) {
    UINT64 Cleared = M->ReadRegister(M->Context, Register) & ~Value;
    std::string Bits;
    Bits += (Cleared & CpuModel::kSctlrC) ? "C" : "";
    Bits += (Cleared & CpuModel::kSctlrI) ? "I" : "";
    Bits += (Cleared & CpuModel::kSctlrM) ? "M" : "";
    gTracer.Steps.push_back(std::string(SctlrName(Register)) + " clear " + Bits);
  } else if (Register == CpuRegDaif) {
    UINT64 Masked = Value & ~M->ReadRegister(M->Context, Register);
    if ((Value & (CpuModel::kDaifI | CpuModel::kDaifF)) == (CpuModel::kDaifI | CpuModel::kDaifF)) {
      gTracer.Steps.push_back(Masked != 0 ? "mask irq fiq" : "daif unchanged");
    } else {
      gTracer.Steps.push_back("unmask");
    }
  }
  M->WriteRegister(M->Context, Register, Value);
}

VOID TraceMaintenance(VOID *, CPU_MAINTENANCE Op, UINT64 Address, UINT64 Length) {
  static const std::map<CPU_MAINTENANCE, std::string> kNames = {
      {CpuOpDsb, "dsb sy"},
      {CpuOpIsb, "isb"},
      {CpuOpDmb, "dmb sy"},
      {CpuOpDcCleanSetWay, "dc csw"},
      {CpuOpDcInvalidateSetWay, "dc isw"},
      {CpuOpDcCleanInvalidateSetWay, "dc cisw"},
      {CpuOpIcInvalidateAllPou, "ic iallu"},
      {CpuOpTlbiVmalle1, "tlbi vmalle1"},
      {CpuOpTlbiAlle2, "tlbi alle2"},
      {CpuOpTlbiAlle3, "tlbi alle3"},
  };
  auto Name = kNames.find(Op);
  gTracer.Steps.push_back(Name == kNames.end() ? "op " + std::to_string(Op) : Name->second);
  gTracer.Model->Maintenance(gTracer.Model->Context, Op, Address, Length);
}

TEST(PrepareCpuSequence, TheHostRunFollowsTheSequenceAndTheCpuModelAcceptsIt) {
  for (UINT32 El = 1; El <= 3; El++) {
    SCOPED_TRACE("EL" + std::to_string(El));
    FirmwareModel Model;
    StaticModuleBinding Binding(Model, "Bootkite");
    Model.Devices().Cpu().SetExceptionLevel(El);
    gTracer = Tracer{&Model.Devices().Ops(), {}};
    HOST_ACCESS_OPS Ops = Model.Devices().Ops();
    Ops.ReadRegister = TraceRead;
    Ops.WriteRegister = TraceWrite;
    Ops.Maintenance = TraceMaintenance;
    const HOST_ACCESS_OPS *Previous = HostAccessInstall(&Ops);
    PrepareCpuForKernel();
    HostAccessInstall(Previous);

    EXPECT_EQ(Join(FoldWalks(gTracer.Steps)), Join(ExpectedSequence(El)));
    HandOffReport Report;
    Model.Devices().Cpu().FillReport(&Report);
    EXPECT_TRUE(Report.CachesCleanedBeforeOff);
    EXPECT_TRUE(Report.DataCacheInvalidatedAfterOff);
    EXPECT_TRUE(Report.InstructionCacheInvalidated);
    EXPECT_TRUE(Report.TlbInvalidated);
    EXPECT_FALSE(Report.SctlrC || Report.SctlrI || Report.SctlrM);
    EXPECT_TRUE(Model.RunFailures().empty()) << Model.RunFailures().front();
  }
}

// ---- The AArch64 object ----

struct Instruction {
  std::string Mnemonic;
  std::string Operands;
};

// Disassembly by symbol: each label's instructions, mnemonic and operands in lower case.
std::map<std::string, std::vector<Instruction>> Disassemble(const std::string &Object,
                                                            const std::string &Section,
                                                            std::string *Why) {
  CommandResult R = RunCommand(std::string(OBJDUMP) + " -d --no-show-raw-insn -j " + Section + " " +
                               Object + " 2>&1");
  std::map<std::string, std::vector<Instruction>> Symbols;
  if (!R.Started || R.ExitCode != 0) {
    *Why = "llvm-objdump failed: " + R.Output;
    return Symbols;
  }
  std::istringstream Lines(R.Output);
  std::string Line;
  std::string Current;
  std::regex Label("^[0-9a-f]+ <([A-Za-z0-9_]+)>:$");
  std::regex Code("^ *[0-9a-f]+:\\s+([a-z0-9.]+)\\s*(.*)$");
  std::smatch M;
  while (std::getline(Lines, Line)) {
    std::string Lower;
    for (char C : Line) {
      Lower += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    }
    if (std::regex_match(Line, M, Label)) {
      Current = M[1];
    } else if (!Current.empty() && std::regex_match(Lower, M, Code)) {
      std::string Operands = std::regex_replace(std::string(M[2]), std::regex("\\s+<.*>$"), "");
      Symbols[Current].push_back({M[1], std::regex_replace(Operands, std::regex("\\s+"), " ")});
    }
  }
  return Symbols;
}

// The steps of the sequence an instruction list shows: barriers, cache and TLB operations,
// interrupt masking and SCTLR writes (named by the bits the AND before them clears).
std::vector<std::string> StepsOf(const std::vector<Instruction> &Code) {
  std::vector<std::string> Steps;
  UINT64 Kept = ~0ull;
  for (const Instruction &I : Code) {
    if (I.Mnemonic == "dsb" || I.Mnemonic == "isb") {
      Steps.push_back(I.Mnemonic == "isb" ? "isb" : "dsb " + I.Operands);
    } else if (I.Mnemonic == "dc" || I.Mnemonic == "ic" || I.Mnemonic == "tlbi") {
      Steps.push_back(I.Mnemonic + " " + I.Operands.substr(0, I.Operands.find(',')));
    } else if (I.Mnemonic == "msr" && I.Operands == "daifset, #3") {
      Steps.push_back("mask irq fiq");
    } else if (I.Mnemonic == "and" && I.Operands.rfind("x0, x0, #", 0) == 0) {
      Kept = std::stoull(I.Operands.substr(9), nullptr, 0);
    } else if (I.Mnemonic == "msr" && I.Operands.rfind("sctlr_el", 0) == 0) {
      UINT64 Cleared = ~Kept;
      std::string Bits;
      Bits += (Cleared & CpuModel::kSctlrC) ? "C" : "";
      Bits += (Cleared & CpuModel::kSctlrI) ? "I" : "";
      Bits += (Cleared & CpuModel::kSctlrM) ? "M" : "";
      Steps.push_back(I.Operands.substr(0, 9) + " clear " + Bits);
      Kept = ~0ull;
    }
  }
  return Steps;
}

TEST(PrepareCpuSequence, TheAssemblyFollowsTheSameSequenceAtEveryLevel) {
  std::string Why;
  auto Symbols = Disassemble(HANDOFF_OBJECT, ".text", &Why);
  ASSERT_FALSE(Symbols.empty()) << Why;
  ASSERT_EQ(Symbols.count("PrepareCpuForKernel"), 1u);
  // The entry masks interrupts, reads CurrentEL and picks its level's block; each block ends in
  // RET, so a level never runs into the next one.
  std::vector<std::string> Entry = StepsOf(Symbols["PrepareCpuForKernel"]);
  EXPECT_EQ(Entry, std::vector<std::string>{"mask irq fiq"});
  for (UINT32 El = 1; El <= 3; El++) {
    SCOPED_TRACE("EL" + std::to_string(El));
    const std::string Name = "PrepareCpuForKernelEl" + std::to_string(El);
    ASSERT_EQ(Symbols.count(Name), 1u);
    const std::vector<Instruction> &Code = Symbols[Name];
    ASSERT_FALSE(Code.empty());
    EXPECT_EQ(Code.back().Mnemonic, "ret");
    std::vector<std::string> Steps = Entry;
    for (const std::string &S : StepsOf(Code)) {
      Steps.push_back(S);
    }
    EXPECT_EQ(Join(FoldWalks(Steps)), Join(ExpectedSequence(El)));
    for (const Instruction &I : Code) {
      EXPECT_NE(I.Mnemonic.substr(0, 2), "st") << "no store: " << I.Operands;
      EXPECT_NE(I.Mnemonic.substr(0, 2), "ld") << "no load: " << I.Operands;
      EXPECT_FALSE(std::regex_search(I.Operands, std::regex("(^|[^0-9a-z])[xw]18($|[^0-9])")))
          << "x18 is the platform's: " << I.Operands;
    }
  }
}

std::vector<std::string> Listing(const std::vector<Instruction> &Code) {
  std::vector<std::string> Text;
  for (const Instruction &I : Code) {
    Text.push_back(I.Mnemonic + (I.Operands.empty() ? "" : " " + I.Operands));
  }
  return Text;
}

TEST(EnterKernelCode, SetsTheBootRegistersBranchesAndStopsIfTheKernelReturns) {
  std::string Why;
  auto Symbols = Disassemble(HANDOFF_OBJECT, ".text", &Why);
  ASSERT_FALSE(Symbols.empty()) << Why;
  const std::vector<std::string> Expected = {
      "mov x16, x0", "mov x0, x1", "mov x1, xzr", "mov x2, xzr",
      "mov x3, xzr", "blr x16",    "wfi",         "b 0x2c",
  };
  std::vector<std::string> Code = Listing(Symbols["EnterKernel"]);
  ASSERT_EQ(Code.size(), Expected.size()) << Join(Code);
  for (size_t At = 0; At + 1 < Expected.size(); At++) {
    EXPECT_EQ(Code[At], Expected[At]);
  }
  // The last instruction branches back to the WFI, whatever the address it carries.
  EXPECT_EQ(Code.back().rfind("b 0x", 0), 0u) << Code.back();
}

TEST(CoreParkingStubCode, PicksItsSlotFromMpidrAndReadsTheMailboxBaseAtOffset72) {
  std::string Why;
  auto Symbols = Disassemble(STUB_OBJECT, ".rodata.core_parking_stub", &Why);
  ASSERT_FALSE(Symbols.empty()) << Why;
  const std::vector<std::string> Expected = {
      "mov x0, xzr",
      "mov x1, xzr",
      "mov x2, xzr",
      "mov x3, xzr",
      "mrs x4, mpidr_el1",
      "and x5, x4, #0xff",       // Aff0
      "and x4, x4, #0xff00",     // Aff1 << 8
      "add x5, x5, x4, lsr #6",  // + 4 x Aff1
      "ldr x6, 0x48",            // the mailbox base, at offset 72
      "add x6, x6, x5, lsl #3",  // 8 bytes per slot
      "ldr x4, [x6]",
      "cbnz x4, 0x38",
      "wfe",
      "b 0x28",
      "br x4",
  };
  std::vector<std::string> Code = Listing(Symbols["CoreParkingStub"]);
  ASSERT_GE(Code.size(), Expected.size()) << Join(Code);
  Code.resize(Expected.size());
  EXPECT_EQ(Join(Code), Join(Expected));
}

}  // namespace
