// Reading a linked 64-bit little-endian ELF file (the AArch64 images before conversion): its
// header, section table and relocation/symbol tables, every offset checked against the file.
// Relies on the C++ standard library only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elf2pe {

inline constexpr uint16_t kElfTypeDyn = 3;
inline constexpr uint16_t kElfMachineAarch64 = 183;

inline constexpr uint32_t kSectionNull = 0;
inline constexpr uint32_t kSectionProgbits = 1;
inline constexpr uint32_t kSectionSymtab = 2;
inline constexpr uint32_t kSectionStrtab = 3;
inline constexpr uint32_t kSectionRela = 4;
inline constexpr uint32_t kSectionNobits = 8;
inline constexpr uint32_t kSectionRel = 9;
inline constexpr uint32_t kSectionDynsym = 11;
inline constexpr uint32_t kSectionRelr = 19;

inline constexpr uint64_t kSectionFlagWrite = 0x1;
inline constexpr uint64_t kSectionFlagAlloc = 0x2;
inline constexpr uint64_t kSectionFlagExec = 0x4;
inline constexpr uint64_t kSectionFlagTls = 0x400;

struct ElfSection {
  std::string Name;
  uint32_t Type = 0;
  uint64_t Flags = 0;
  uint64_t Address = 0;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint32_t Link = 0;
  uint32_t Info = 0;
  uint64_t EntrySize = 0;
};

struct ElfRelocation {
  uint64_t Offset = 0;
  uint32_t Type = 0;
  uint32_t Symbol = 0;
  int64_t Addend = 0;
};

struct ElfSymbol {
  std::string Name;
  uint8_t Info = 0;
  uint16_t SectionIndex = 0;
  uint64_t Value = 0;
};

// A parsed ELF file. It keeps its own copy of the bytes; the sections refer into them.
class ElfFile {
 public:
  // Parses Bytes; on failure returns nothing and sets Error to a one-line reason.
  static std::optional<ElfFile> Parse(std::vector<uint8_t> Bytes, std::string &Error);

  uint16_t Type() const { return Type_; }
  uint16_t Machine() const { return Machine_; }
  uint64_t Entry() const { return Entry_; }
  const std::vector<ElfSection> &Sections() const { return Sections_; }

  // The bytes of a section that has file contents (empty for SHT_NOBITS).
  const uint8_t *SectionData(const ElfSection &Section) const;

  // The entries of a SHT_RELA section; false (with Error) for a section of another type or when
  // its size or entry size is wrong.
  bool ReadRelocations(const ElfSection &Section, std::vector<ElfRelocation> &Out,
                       std::string &Error) const;
  // The entries of a SHT_SYMTAB or SHT_DYNSYM section, names resolved through its linked string
  // table; false (with Error) for a section of another type.
  bool ReadSymbols(const ElfSection &Section, std::vector<ElfSymbol> &Out,
                   std::string &Error) const;

 private:
  std::vector<uint8_t> Bytes_;
  uint16_t Type_ = 0;
  uint16_t Machine_ = 0;
  uint64_t Entry_ = 0;
  std::vector<ElfSection> Sections_;
};

// Name of an AArch64 relocation type, e.g. "R_AARCH64_GLOB_DAT", or "relocation type N".
std::string Aarch64RelocationName(uint32_t Type);

}  // namespace elf2pe
