// Writing a PE32+ image: headers, section table, section contents and base relocations.
// Headers take the first page; each section's raw data starts on a 4 KiB file boundary.
#include "tools/elf2pe/pe_image.h"

#include <algorithm>

namespace elf2pe {
namespace {

// Builds a whole PE32+ image in a byte vector. WritePeImage first checks the sections in address
// order, appends a .reloc section made by BuildBaseRelocations when there are slots, and works out
// header size and file offsets. After that it allocates the zero-filled output and patches header
// fields and section data in by offset. A rejected image therefore leaves Out untouched. The Put
// helpers store little-endian values without a bounds check, so the buffer must have its size
// before they run.
constexpr uint32_t kDosHeaderSize = 0x40;
constexpr uint32_t kCoffHeaderSize = 20;
// The fixed PE32+ fields take 112 bytes and the 16 data directories 8 bytes each, 240 in all.
constexpr uint32_t kOptionalHeaderSize = 112 + 16 * 8;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kDataDirectoryBaseRelocation = 5;

constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kFileLineNumbersStripped = 0x0004;
constexpr uint16_t kFileLocalSymbolsStripped = 0x0008;
constexpr uint16_t kFileLargeAddressAware = 0x0020;
constexpr uint16_t kFileDebugStripped = 0x0200;
constexpr uint16_t kDllDynamicBase = 0x0040;
constexpr uint16_t kDllNxCompatible = 0x0100;

// Kept at 64 bits: a section whose last page ends at 4 GiB must not wrap round to 0.
uint64_t AlignUp(uint64_t Value) {
  // 0x1001 becomes 0x2000, while 0 and 0x1000 stay as they are. The mask is widened before it is
  // inverted; a 32-bit inversion would clear the upper half of Value.
  return (Value + kPeAlignment - 1) & ~static_cast<uint64_t>(kPeAlignment - 1);
}

void Put16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}
void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; I++) {
    B[At + I] = static_cast<uint8_t>(V >> (8 * I));
  }
}
void Put64(std::vector<uint8_t> &B, size_t At, uint64_t V) {
  Put32(B, At, static_cast<uint32_t>(V));
  Put32(B, At + 4, static_cast<uint32_t>(V >> 32));
}

}  // namespace

// Slots is taken by value, so sorting leaves the caller's list alone. Slots 0x2008, 0x1010, 0x1010
// give two blocks of 12 bytes (header 8, entry 2, padding 2), 24 bytes in all; no slots give an
// empty result.
std::vector<uint8_t> BuildBaseRelocations(std::vector<uint32_t> Slots) {
  std::sort(Slots.begin(), Slots.end());
  // A slot listed twice would have the load delta added twice. unique drops adjacent equals only,
  // so the sort has to come first.
  Slots.erase(std::unique(Slots.begin(), Slots.end()), Slots.end());
  std::vector<uint8_t> Out;
  size_t Next = 0;
  while (Next < Slots.size()) {
    uint32_t Page = Slots[Next] & ~(kPeAlignment - 1);
    size_t BlockStart = Out.size();
    // The block header is the page RVA and the block size; the size is filled in once the entries
    // are known.
    Out.resize(BlockStart + 8);
    Put32(Out, BlockStart, Page);
    while (Next < Slots.size() && (Slots[Next] & ~(kPeAlignment - 1)) == Page) {
      // The type sits in the top 4 bits and the page offset in the low 12: slot 0x1010 gives
      // 0xA010.
      uint16_t Entry =
          static_cast<uint16_t>((kPeRelocationDir64 << 12) | (Slots[Next] & (kPeAlignment - 1)));
      Out.push_back(static_cast<uint8_t>(Entry));
      Out.push_back(static_cast<uint8_t>(Entry >> 8));
      Next++;
    }
    // Reached for an odd number of entries, since the header is 8 bytes and an entry 2; one zero
    // entry is then enough.
    if ((Out.size() - BlockStart) % 4 != 0) {
      Out.push_back(0);
      Out.push_back(0);
    }
    // The size counts header and padding, because a loader adds it to the block's start to find
    // the next block.
    Put32(Out, BlockStart + 4, static_cast<uint32_t>(Out.size() - BlockStart));
  }
  return Out;
}

bool WritePeImage(const PeImage &Image, std::vector<uint8_t> &Out, std::string &Error) {
  // A copy, so that .reloc can be appended while the caller's image stays unchanged.
  std::vector<PeSection> Sections = Image.Sections;
  uint64_t NextFree = kPeAlignment;  // the headers own the first page
  for (const PeSection &Section : Sections) {
    // The name field in the section header is 8 bytes wide; a longer name would run into
    // VirtualSize. A name of exactly 8 has no terminator.
    if (Section.Name.size() > 8) {
      Error = "section name " + Section.Name + " is longer than 8 characters";
      return false;
    }
    if (Section.VirtualAddress % kPeAlignment != 0) {
      Error = "section " + Section.Name + " does not start on a 4 KiB boundary";
      return false;
    }
    // NextFree is the page-rounded end of the previous section, so this one test enforces both
    // ascending order and no overlap. A section at 0x1000 of size 0x1234 moves NextFree to 0x3000.
    if (Section.VirtualAddress < NextFree) {
      Error = "section " + Section.Name + " overlaps the headers or the section before it";
      return false;
    }
    if (Section.Data.size() > Section.VirtualSize) {
      Error = "section " + Section.Name + " holds more data than its size";
      return false;
    }
    NextFree = AlignUp(static_cast<uint64_t>(Section.VirtualAddress) + Section.VirtualSize);
  }
  if (!Image.Dir64Slots.empty()) {
    PeSection Reloc;
    Reloc.Name = ".reloc";
    // The cast may lose bits when the sections reach 4 GiB, but NextFree keeps the full value and
    // the size check below rejects the image.
    Reloc.VirtualAddress = static_cast<uint32_t>(NextFree);
    Reloc.Data = BuildBaseRelocations(Image.Dir64Slots);
    Reloc.VirtualSize = static_cast<uint32_t>(Reloc.Data.size());
    Reloc.Characteristics = kPeSectionInitializedData | kPeSectionDiscardable | kPeSectionRead;
    NextFree = AlignUp(NextFree + Reloc.VirtualSize);
    Sections.push_back(std::move(Reloc));
  }
  // NextFree is a multiple of 4 KiB, so the largest value that passes is 0xFFFFF000, which fits
  // the 32-bit image size field.
  if (NextFree > 0xFFFFFFFFull) {
    Error = "image is larger than 4 GiB";
    return false;
  }
  bool EntryInCode = false;
  for (const PeSection &Section : Sections) {
    // The lower bound is tested before the subtraction, which is unsigned and would wrap for an
    // entry point below the section.
    if ((Section.Characteristics & kPeSectionExecute) != 0 &&
        Image.EntryPoint >= Section.VirtualAddress &&
        Image.EntryPoint - Section.VirtualAddress < Section.VirtualSize) {
      EntryInCode = true;
    }
  }
  if (!EntryInCode) {
    Error = "entry point is not inside an executable section";
    return false;
  }

  const uint32_t PeOffset = kDosHeaderSize;
  const uint32_t OptionalOffset = PeOffset + 4 + kCoffHeaderSize;
  const uint32_t SectionTableOffset = OptionalOffset + kOptionalHeaderSize;
  // The section table starts at 64 + 4 + 20 + 240 = 328, which leaves room for 94 headers of 40
  // bytes in the first page.
  const uint32_t HeadersEnd =
      SectionTableOffset + static_cast<uint32_t>(Sections.size()) * kSectionHeaderSize;
  const uint32_t SizeOfHeaders = static_cast<uint32_t>(AlignUp(HeadersEnd));
  if (SizeOfHeaders > kPeAlignment) {
    Error = "too many sections for one header page";
    return false;
  }

  // Raw data follows the headers, each section on its own file-aligned offset.
  std::vector<uint32_t> RawOffsets;
  uint64_t FileEnd = SizeOfHeaders;
  uint32_t SizeOfCode = 0, SizeOfData = 0, BaseOfCode = 0;
  for (const PeSection &Section : Sections) {
    // Below 4 GiB: the data fits the section, and every section lies below NextFree.
    uint32_t Raw = static_cast<uint32_t>(AlignUp(Section.Data.size()));
    // A section without initialised data gets file offset 0 and takes no space in the file.
    RawOffsets.push_back(Raw == 0 ? 0 : static_cast<uint32_t>(FileEnd));
    FileEnd += Raw;
    if ((Section.Characteristics & kPeSectionCode) != 0) {
      // A zero SizeOfCode means no code section with data has been met yet, so BaseOfCode ends up
      // at the first of those.
      if (SizeOfCode == 0) {
        BaseOfCode = Section.VirtualAddress;
      }
      SizeOfCode += Raw;
    } else {
      SizeOfData += Raw;
    }
  }

  // Zero filling supplies the header fields not written below, the rest of the "PE" signature and
  // the padding after each section's data.
  Out.assign(FileEnd, 0);
  Out[0] = 'M';
  Out[1] = 'Z';
  Put32(Out, 0x3C, PeOffset);
  Out[PeOffset] = 'P';
  Out[PeOffset + 1] = 'E';

  const uint32_t C = PeOffset + 4;
  Put16(Out, C + 0, kPeMachineArm64);
  Put16(Out, C + 2, static_cast<uint16_t>(Sections.size()));
  Put16(Out, C + 16, static_cast<uint16_t>(kOptionalHeaderSize));
  Put16(Out, C + 18,
        kFileExecutableImage | kFileLineNumbersStripped | kFileLocalSymbolsStripped |
            kFileLargeAddressAware | kFileDebugStripped);

  const uint32_t O = OptionalOffset;
  Put16(Out, O + 0, 0x20B);  // PE32+
  Put32(Out, O + 4, SizeOfCode);
  Put32(Out, O + 8, SizeOfData);
  Put32(Out, O + 12, 0);
  Put32(Out, O + 16, Image.EntryPoint);
  Put32(Out, O + 20, BaseOfCode);
  Put64(Out, O + 24, 0);  // ImageBase: linked at 0, so the loader's delta is the load address
  Put32(Out, O + 32, kPeAlignment);
  Put32(Out, O + 36, kPeAlignment);
  Put16(Out, O + 48, 1);  // subsystem version 1.0
  Put32(Out, O + 56, static_cast<uint32_t>(NextFree));
  Put32(Out, O + 60, SizeOfHeaders);
  Put16(Out, O + 68, Image.Subsystem);
  Put16(Out, O + 70, kDllDynamicBase | kDllNxCompatible);
  Put32(Out, O + 108, 16);  // NumberOfRvaAndSizes
  // The base relocation directory is found by section name; its size is the unpadded VirtualSize,
  // so a loader does not read the file padding as further blocks.
  for (const PeSection &Section : Sections) {
    if (Section.Name == ".reloc") {
      Put32(Out, O + 112 + kDataDirectoryBaseRelocation * 8, Section.VirtualAddress);
      Put32(Out, O + 112 + kDataDirectoryBaseRelocation * 8 + 4, Section.VirtualSize);
    }
  }

  for (size_t Index = 0; Index < Sections.size(); Index++) {
    const PeSection &Section = Sections[Index];
    const uint32_t S = SectionTableOffset + static_cast<uint32_t>(Index) * kSectionHeaderSize;
    std::copy(Section.Name.begin(), Section.Name.end(), Out.begin() + S);
    Put32(Out, S + 8, Section.VirtualSize);
    Put32(Out, S + 12, Section.VirtualAddress);
    // Must be the same rounding as in the layout loop, or sizes and RawOffsets would disagree.
    Put32(Out, S + 16, static_cast<uint32_t>(AlignUp(Section.Data.size())));
    Put32(Out, S + 20, RawOffsets[Index]);
    Put32(Out, S + 36, Section.Characteristics);
    // For an empty section the offset is 0, but nothing is copied, so the DOS header stays intact.
    std::copy(Section.Data.begin(), Section.Data.end(), Out.begin() + RawOffsets[Index]);
  }
  return true;
}

}  // namespace elf2pe
