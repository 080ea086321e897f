// ELF to PE32+ conversion: groups the loaded sections into one code, one read-only data and one
// writable data section by their permissions, writes the link-time value of every
// R_AARCH64_RELATIVE slot and lists the slots for .reloc.
#include "tools/elf2pe/convert.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "tools/elf2pe/pe_image.h"

namespace elf2pe {
namespace {

constexpr uint32_t kRelocationNone = 0;
constexpr uint32_t kRelocationRelative = 1027;
constexpr uint32_t kSectionInitArray = 14;
constexpr uint32_t kSectionFiniArray = 15;
constexpr uint32_t kSectionPreinitArray = 16;
constexpr uint8_t kSymbolTypeSection = 3;
// Far more than any image of ours; a larger span comes from a damaged file and would only make
// the converter allocate it.
constexpr uint64_t kMaximumSectionSize = 256ull * 1024 * 1024;

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

// Sections whose bytes are part of the running image (as opposed to linking metadata such as
// .rela.dyn, .dynsym or .dynamic, which only this converter reads).
bool IsImageContent(const ElfSection &Section) {
  if ((Section.Flags & kSectionFlagAlloc) == 0 || Section.Size == 0) {
    return false;
  }
  return Section.Type == kSectionProgbits || Section.Type == kSectionNobits ||
         Section.Type == kSectionInitArray || Section.Type == kSectionFiniArray ||
         Section.Type == kSectionPreinitArray;
}

// The loaded sections that become one PE section, with the permissions they all share.
struct Group {
  const char *What;    // for messages
  const char *PeName;  // the PE section it becomes
  uint32_t Characteristics;
  std::vector<const ElfSection *> Members;
  uint64_t Start = UINT64_MAX;
  uint64_t End = 0;
};

uint64_t AlignDown(uint64_t Value) {
  return Value & ~static_cast<uint64_t>(kPeAlignment - 1);
}

// Kept at 64 bits, as the section ends are.
uint64_t AlignUp(uint64_t Value) {
  return AlignDown(Value + kPeAlignment - 1);
}

bool Contains(const Group &G, uint64_t Address, uint64_t Size) {
  return !G.Members.empty() && Address >= G.Start && Address <= G.End && Size <= G.End - Address;
}

// The contents of a group from its start, up to the end of its last initialised byte.
std::vector<uint8_t> GroupData(const ElfFile &Elf, const Group &G) {
  uint64_t InitEnd = G.Start;
  for (const ElfSection *Section : G.Members) {
    if (Section->Type != kSectionNobits) {
      InitEnd = std::max(InitEnd, Section->Address + Section->Size);
    }
  }
  std::vector<uint8_t> Data(InitEnd - G.Start, 0);
  for (const ElfSection *Section : G.Members) {
    if (Section->Type != kSectionNobits) {
      const uint8_t *Bytes = Elf.SectionData(*Section);
      std::copy(Bytes, Bytes + Section->Size, Data.begin() + (Section->Address - G.Start));
    }
  }
  return Data;
}

// The symbol name of a dynamic relocation, through the symbol table its section links to.
std::string SymbolName(const ElfFile &Elf, const ElfSection &RelocationSection, uint32_t Index) {
  if (Index == 0) {
    return "";
  }
  const std::vector<ElfSection> &Sections = Elf.Sections();
  std::vector<ElfSymbol> Symbols;
  std::string Ignored;
  if (RelocationSection.Link < Sections.size() &&
      Elf.ReadSymbols(Sections[RelocationSection.Link], Symbols, Ignored) &&
      Index < Symbols.size()) {
    return Symbols[Index].Name;
  }
  return "#" + std::to_string(Index);
}

}  // namespace

bool ConvertElfToPe(const ElfFile &Elf, uint16_t Subsystem, std::vector<uint8_t> &Out,
                    std::vector<std::string> &Errors) {
  if (Elf.Machine() != kElfMachineAarch64) {
    Errors.push_back("not an AArch64 ELF file (machine " + std::to_string(Elf.Machine()) + ")");
    return false;
  }
  if (Elf.Type() != kElfTypeDyn) {
    Errors.push_back("not a position-independent image (link it with -pie)");
    return false;
  }
  if (Subsystem != kPeSubsystemEfiApplication && Subsystem != kPeSubsystemEfiBootServiceDriver &&
      Subsystem != kPeSubsystemEfiRuntimeDriver) {
    Errors.push_back("subsystem " + std::to_string(Subsystem) + " is not a UEFI subsystem");
    return false;
  }

  Group Code{"code", ".text", kPeSectionCode | kPeSectionExecute | kPeSectionRead, {}};
  Group ReadOnly{"read-only data", ".rdata", kPeSectionInitializedData | kPeSectionRead, {}};
  Group Data{"data", ".data", kPeSectionInitializedData | kPeSectionRead | kPeSectionWrite, {}};
  Group *const Groups[] = {&Code, &ReadOnly, &Data};
  for (const ElfSection &Section : Elf.Sections()) {
    if (!IsImageContent(Section)) {
      continue;
    }
    if ((Section.Flags & kSectionFlagTls) != 0) {
      // No UEFI loader sets up a thread pointer or a per-thread copy of this section.
      Errors.push_back("section " + Section.Name +
                       " holds thread-local storage, which no loader "
                       "sets up");
      continue;
    }
    if (Section.Type == kSectionInitArray || Section.Type == kSectionPreinitArray ||
        Section.Type == kSectionFiniArray) {
      // Nothing runs these before the entry point: a global constructor would silently not run.
      Errors.push_back("section " + Section.Name +
                       " lists global constructors or destructors, which no loader runs");
    }
    const bool Executable = (Section.Flags & kSectionFlagExec) != 0;
    const bool Writable = (Section.Flags & kSectionFlagWrite) != 0;
    if (Executable && Writable) {
      // A PE section is either code or writable data here; silently dropping one of the two
      // permissions would break the code that writes there or make it unrunnable.
      Errors.push_back("section " + Section.Name +
                       " is both writable and executable, which the image cannot keep");
      continue;
    }
    if (Executable && Section.Type == kSectionNobits) {
      Errors.push_back("section " + Section.Name +
                       " is executable but has no contents in the file (SHT_NOBITS): its code "
                       "would be zeros");
      continue;
    }
    Group &G = Executable ? Code : Writable ? Data : ReadOnly;
    G.Members.push_back(&Section);
    G.Start = std::min(G.Start, Section.Address);
    G.End = std::max(G.End, Section.Address + Section.Size);
  }
  if (Code.Members.empty()) {
    Errors.push_back("image has no code");
  }
  for (const Group *G : Groups) {
    if (!G->Members.empty() && (G->Start % kPeAlignment != 0 || G->Start < kPeAlignment)) {
      Errors.push_back("section " + G->Members.front()->Name + " at " + Hex(G->Start) +
                       " does not start on a 4 KiB boundary after the header page");
    }
    if (!G->Members.empty() && G->End - G->Start > kMaximumSectionSize) {
      Errors.push_back("section " + G->Members.front()->Name + " and those after it span " +
                       Hex(G->End - G->Start) + " bytes, more than an image may hold");
    } else if (!G->Members.empty() && G->End > 0xFFFFFFFFull) {
      Errors.push_back("image ends beyond 4 GiB");
    }
  }
  // Each group's permissions cover whole pages: two groups on one page would give one of them
  // the other's.
  for (size_t First = 0; First < std::size(Groups); First++) {
    for (size_t Second = First + 1; Second < std::size(Groups); Second++) {
      const Group &A = *Groups[First];
      const Group &B = *Groups[Second];
      if (!A.Members.empty() && !B.Members.empty() && AlignDown(A.Start) < AlignUp(B.End) &&
          AlignDown(B.Start) < AlignUp(A.End)) {
        Errors.push_back(std::string(A.What) + " and " + B.What + " share pages (" + Hex(A.Start) +
                         "-" + Hex(A.End) + " and " + Hex(B.Start) + "-" + Hex(B.End) + ")");
      }
    }
  }
  if (!Errors.empty()) {
    return false;
  }

  // One PE section per group, in the order of Groups.
  PeSection Sections[std::size(Groups)];
  for (size_t Index = 0; Index < std::size(Groups); Index++) {
    const Group &G = *Groups[Index];
    if (!G.Members.empty()) {
      Sections[Index] =
          PeSection{G.PeName, static_cast<uint32_t>(G.Start),
                    static_cast<uint32_t>(G.End - G.Start), GroupData(Elf, G), G.Characteristics};
    }
  }

  PeImage Image;
  Image.Subsystem = Subsystem;
  Image.EntryPoint = static_cast<uint32_t>(Elf.Entry());
  if (!Contains(Code, Elf.Entry(), 1)) {
    Errors.push_back("entry point " + Hex(Elf.Entry()) + " is not in the code");
  }

  for (const ElfSection &Section : Elf.Sections()) {
    if ((Section.Flags & kSectionFlagAlloc) == 0) {
      continue;  // relocations kept for a debugger (--emit-relocs) are not applied at load time
    }
    if (Section.Type == kSectionRel || Section.Type == kSectionRelr) {
      Errors.push_back("relocation section " + Section.Name +
                       " is of a packed or REL form; link with --pack-dyn-relocs=none");
      continue;
    }
    if (Section.Type == kSectionDynsym) {
      std::vector<ElfSymbol> Symbols;
      std::string Error;
      if (!Elf.ReadSymbols(Section, Symbols, Error)) {
        Errors.push_back(Error);
        continue;
      }
      for (size_t Index = 1; Index < Symbols.size(); Index++) {
        if ((Symbols[Index].Info & 0xF) != kSymbolTypeSection) {
          Errors.push_back("dynamic symbol '" + Symbols[Index].Name +
                           "' is left in the image; nothing can resolve it at load time");
        }
      }
      continue;
    }
    if (Section.Type != kSectionRela) {
      continue;
    }
    std::vector<ElfRelocation> Relocations;
    std::string Error;
    if (!Elf.ReadRelocations(Section, Relocations, Error)) {
      Errors.push_back(Error);
      continue;
    }
    for (const ElfRelocation &R : Relocations) {
      if (R.Type == kRelocationNone) {
        continue;
      }
      if (R.Type != kRelocationRelative || R.Symbol != 0) {
        std::string Symbol = SymbolName(Elf, Section, R.Symbol);
        Errors.push_back("unsupported dynamic relocation " + Aarch64RelocationName(R.Type) +
                         (Symbol.empty() ? "" : " against '" + Symbol + "'") + " at " +
                         Hex(R.Offset));
        continue;
      }
      PeSection *Target = nullptr;
      for (size_t Index = 0; Index < std::size(Groups); Index++) {
        if (Contains(*Groups[Index], R.Offset, 8) &&
            R.Offset + 8 - Groups[Index]->Start <= Sections[Index].Data.size()) {
          Target = &Sections[Index];
        }
      }
      if (Target == nullptr) {
        Errors.push_back("R_AARCH64_RELATIVE at " + Hex(R.Offset) +
                         " does not point into initialised image contents");
        continue;
      }
      uint64_t Value = static_cast<uint64_t>(R.Addend);
      size_t At = R.Offset - Target->VirtualAddress;
      for (int Byte = 0; Byte < 8; Byte++) {
        Target->Data[At + Byte] = static_cast<uint8_t>(Value >> (8 * Byte));
      }
      Image.Dir64Slots.push_back(static_cast<uint32_t>(R.Offset));
    }
  }
  if (!Errors.empty()) {
    return false;
  }

  for (size_t Index = 0; Index < std::size(Groups); Index++) {
    if (!Groups[Index]->Members.empty()) {
      Image.Sections.push_back(std::move(Sections[Index]));
    }
  }
  std::sort(
      Image.Sections.begin(), Image.Sections.end(),
      [](const PeSection &A, const PeSection &B) { return A.VirtualAddress < B.VirtualAddress; });
  std::string Error;
  if (!WritePeImage(Image, Out, Error)) {
    Errors.push_back(Error);
    return false;
  }
  return true;
}

}  // namespace elf2pe
