// Reading a linked 64-bit little-endian ELF file: header, section table, relocation and symbol
// tables. Every offset and size read from the file is checked before it is used.
#include "tools/elf2pe/elf_file.h"

#include <cstring>

namespace elf2pe {
namespace {

// On-disk record sizes of the 64-bit ELF format. Tables are walked at these fixed strides, so
// Parse and the two table readers reject a file that declares another entry size.
constexpr size_t kElfHeaderSize = 64;
constexpr size_t kSectionHeaderSize = 64;
constexpr size_t kRelaSize = 24;
constexpr size_t kSymbolSize = 24;

// Built from single bytes, so P needs no alignment and the host's byte order does not matter. The
// caller must have checked that the bytes exist.
uint16_t Read16(const uint8_t *P) {
  return static_cast<uint16_t>(P[0] | (P[1] << 8));
}
uint32_t Read32(const uint8_t *P) {
  // Each byte is widened before its shift: P[3] promoted to a signed int and shifted by 24 would
  // overflow from 0x80 upwards.
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
         (static_cast<uint32_t>(P[2]) << 16) | (static_cast<uint32_t>(P[3]) << 24);
}
uint64_t Read64(const uint8_t *P) {
  return static_cast<uint64_t>(Read32(P)) | (static_cast<uint64_t>(Read32(P + 4)) << 32);
}

// True when [Offset, Offset + Size) lies inside a file of FileSize bytes (no wrap-around).
bool InFile(uint64_t Offset, uint64_t Size, uint64_t FileSize) {
  // The first test keeps the subtraction from going below zero. With Offset 100, Size 2^64 - 50
  // and FileSize 200, a plain sum would wrap to 50 and pass; here Size is compared with 100 and
  // fails.
  return Offset <= FileSize && Size <= FileSize - Offset;
}

// Reads a NUL-terminated name at Index of a string table section; false when it runs off it.
bool ReadName(const std::vector<uint8_t> &Bytes, const ElfSection &Table, uint64_t Index,
              std::string &Out) {
  if (Index >= Table.Size) {
    return false;
  }
  const char *Start = reinterpret_cast<const char *>(Bytes.data() + Table.Offset + Index);
  // The search stops at the end of the table, not of the file, so a last name without its
  // terminator is refused instead of running into the bytes that follow.
  const void *End = std::memchr(Start, 0, Table.Size - Index);
  if (End == nullptr) {
    return false;
  }
  Out.assign(Start, static_cast<const char *>(End));
  return true;
}

}  // namespace

// Takes over the bytes and stops at the first problem with nullopt and Error set. The section
// checks made here are what the later readers rely on, as they do not test file ranges again.
std::optional<ElfFile> ElfFile::Parse(std::vector<uint8_t> Bytes, std::string &Error) {
  ElfFile File;
  File.Bytes_ = std::move(Bytes);
  const std::vector<uint8_t> &B = File.Bytes_;
  // The size test comes first: it covers the magic and every header field read below, the last of
  // which ends at byte 64. The literal is split because "\x7fE" would be read as one longer hex
  // escape.
  if (B.size() < kElfHeaderSize || std::memcmp(B.data(),
                                               "\x7f"
                                               "ELF",
                                               4) != 0) {
    Error = "not an ELF file";
    return std::nullopt;
  }
  if (B[4] != 2 || B[5] != 1) {
    Error = "not a 64-bit little-endian ELF file";
    return std::nullopt;
  }
  const uint8_t *H = B.data();
  File.Type_ = Read16(H + 16);
  File.Machine_ = Read16(H + 18);
  File.Entry_ = Read64(H + 24);
  uint64_t SectionTable = Read64(H + 40);
  uint16_t SectionEntrySize = Read16(H + 58);
  uint16_t SectionCount = Read16(H + 60);
  uint16_t NameTableIndex = Read16(H + 62);

  if (SectionCount == 0) {
    Error = "ELF file has no section table";
    return std::nullopt;
  }
  // The count has 16 bits, so the product is at most 65535 * 64 and cannot overflow.
  if (SectionEntrySize != kSectionHeaderSize ||
      !InFile(SectionTable, static_cast<uint64_t>(SectionCount) * kSectionHeaderSize, B.size())) {
    Error = "ELF section table lies outside the file";
    return std::nullopt;
  }
  // Names wait for a second pass, since the table that holds them is itself a section and may come
  // later in the list.
  std::vector<uint32_t> NameIndices;
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    const uint8_t *S = B.data() + SectionTable + Index * kSectionHeaderSize;
    ElfSection Section;
    NameIndices.push_back(Read32(S));
    Section.Type = Read32(S + 4);
    Section.Flags = Read64(S + 8);
    Section.Address = Read64(S + 16);
    Section.Offset = Read64(S + 24);
    Section.Size = Read64(S + 32);
    Section.Link = Read32(S + 40);
    Section.Info = Read32(S + 44);
    Section.EntrySize = Read64(S + 56);
    // A NOBITS section takes no bytes in the file, so its size may rightly exceed it.
    if (Section.Type != kSectionNobits && Section.Type != kSectionNull &&
        !InFile(Section.Offset, Section.Size, B.size())) {
      Error = "ELF section " + std::to_string(Index) + " lies outside the file";
      return std::nullopt;
    }
    // Lets later code add Address and Size freely. Address 0xFFFFFFFFFFFFF000 with Size 0x2000
    // sums to 0x1000, which is below Address, and is refused.
    if (Section.Address + Section.Size < Section.Address) {
      Error = "ELF section " + std::to_string(Index) + " wraps around the address space";
      return std::nullopt;
    }
    File.Sections_.push_back(Section);
  }
  // Requiring the string table type also guarantees that the range was checked above, which
  // ReadName needs.
  if (NameTableIndex >= SectionCount || File.Sections_[NameTableIndex].Type != kSectionStrtab) {
    Error = "ELF section name table is missing";
    return std::nullopt;
  }
  const ElfSection NameTable = File.Sections_[NameTableIndex];
  for (size_t Index = 0; Index < File.Sections_.size(); Index++) {
    ElfSection &Section = File.Sections_[Index];
    if (!ReadName(B, NameTable, NameIndices[Index], Section.Name)) {
      Error = "ELF section " + std::to_string(Index) + " has a name outside the name table";
      return std::nullopt;
    }
  }
  return File;
}

// The pointer refers to Bytes_ and is valid only while this object keeps them. NOBITS gives null
// because its offset was never checked.
const uint8_t *ElfFile::SectionData(const ElfSection &Section) const {
  if (Section.Type == kSectionNobits) {
    return nullptr;
  }
  return Bytes_.data() + Section.Offset;
}

bool ElfFile::ReadRelocations(const ElfSection &Section, std::vector<ElfRelocation> &Out,
                              std::string &Error) const {
  // Only these types are known to have their bytes inside the file (checked by Parse).
  if (Section.Type != kSectionRela) {
    Error = "section " + Section.Name + " is not a relocation table";
    return false;
  }
  // Whole entries only: with a size of 50, the loop would read 24 bytes at 48, where 2 are left.
  if (Section.EntrySize != kRelaSize || Section.Size % kRelaSize != 0) {
    Error = "relocation section " + Section.Name + " has entries of the wrong size";
    return false;
  }
  const uint8_t *P = SectionData(Section);
  for (uint64_t At = 0; At < Section.Size; At += kRelaSize) {
    ElfRelocation Entry;
    Entry.Offset = Read64(P + At);
    // The symbol index is in the upper half and the type in the lower: 0x0000000500000401 is
    // symbol 5, type 1025.
    uint64_t Info = Read64(P + At + 8);
    Entry.Type = static_cast<uint32_t>(Info & 0xFFFFFFFFu);
    Entry.Symbol = static_cast<uint32_t>(Info >> 32);
    Entry.Addend = static_cast<int64_t>(Read64(P + At + 16));
    Out.push_back(Entry);
  }
  return true;
}

// Appends in table order, including the null symbol at index 0, so if Out starts empty, positions
// match the indices used by relocations. After a failure, Out keeps the entries read so far.
bool ElfFile::ReadSymbols(const ElfSection &Section, std::vector<ElfSymbol> &Out,
                          std::string &Error) const {
  if (Section.Type != kSectionSymtab && Section.Type != kSectionDynsym) {
    Error = "section " + Section.Name + " is not a symbol table";
    return false;
  }
  if (Section.EntrySize != kSymbolSize || Section.Size % kSymbolSize != 0) {
    Error = "symbol table " + Section.Name + " has entries of the wrong size";
    return false;
  }
  if (Section.Link >= Sections_.size() || Sections_[Section.Link].Type != kSectionStrtab) {
    Error = "symbol table " + Section.Name + " has no string table";
    return false;
  }
  const ElfSection &Strings = Sections_[Section.Link];
  const uint8_t *P = SectionData(Section);
  for (uint64_t At = 0; At < Section.Size; At += kSymbolSize) {
    ElfSymbol Symbol;
    if (!ReadName(Bytes_, Strings, Read32(P + At), Symbol.Name)) {
      Error = "symbol table " + Section.Name + " has a name outside its string table";
      return false;
    }
    Symbol.Info = P[At + 4];
    Symbol.SectionIndex = Read16(P + At + 6);
    Symbol.Value = Read64(P + At + 8);
    Out.push_back(Symbol);
  }
  return true;
}

std::string Aarch64RelocationName(uint32_t Type) {
  switch (Type) {
    case 0:
      return "R_AARCH64_NONE";
    case 257:
      return "R_AARCH64_ABS64";
    case 258:
      return "R_AARCH64_ABS32";
    case 1024:
      return "R_AARCH64_COPY";
    case 1025:
      return "R_AARCH64_GLOB_DAT";
    case 1026:
      return "R_AARCH64_JUMP_SLOT";
    case 1027:
      return "R_AARCH64_RELATIVE";
    case 1028:
      return "R_AARCH64_TLS_DTPMOD64";
    case 1029:
      return "R_AARCH64_TLS_DTPREL64";
    case 1030:
      return "R_AARCH64_TLS_TPREL64";
    case 1031:
      return "R_AARCH64_TLSDESC";
    case 1032:
      return "R_AARCH64_IRELATIVE";
    default:
      return "relocation type " + std::to_string(Type);
  }
}

}  // namespace elf2pe
