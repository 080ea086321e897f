// elf2pe from the outside: AArch64 fixtures linked like our images are converted by the tool,
// read back with llvm-readobj, and loaded at another base by a small PE loader written here
// (independent of the tool's own code); refusals are checked for the name of what is refused.
// The base relocation and header writer is also checked directly (elf2pe_core).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command_output.h"
#include "tools/elf2pe/pe_image.h"

namespace {

namespace fs = std::filesystem;

// Tests the ELF to PE converter both as a command and through its writer functions. The tool tests
// convert fixture files in a scratch directory, then compare llvm-readobj and llvm-nm output with
// the result, or load it with LoadPe, which places sections and applies relocations at a chosen
// base. Refusal tests look for a reason in the tool's output and for the absence of an output
// file. The last two tests call BuildBaseRelocations and WritePeImage directly, and the byte
// helpers below serve all of these.
std::vector<uint8_t> ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(In)),
                              std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path &Path, const std::vector<uint8_t> &Bytes) {
  // Truncation matters because the damaged-input cases reuse the same two file names one after
  // another.
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Bytes.data()),
            static_cast<std::streamsize>(Bytes.size()));
}

// Puts a little-endian value together byte by byte, so neither alignment nor the host's byte order
// matters: 0x34, 0x12 reads as 0x1234. The at() calls throw on an offset past the end, which fails
// the test; the wider readers build on this one.
uint16_t Get16(const std::vector<uint8_t> &B, size_t At) {
  return static_cast<uint16_t>(B.at(At) | (B.at(At + 1) << 8));
}
uint32_t Get32(const std::vector<uint8_t> &B, size_t At) {
  return static_cast<uint32_t>(Get16(B, At)) | (static_cast<uint32_t>(Get16(B, At + 2)) << 16);
}
uint64_t Get64(const std::vector<uint8_t> &B, size_t At) {
  return static_cast<uint64_t>(Get32(B, At)) | (static_cast<uint64_t>(Get32(B, At + 4)) << 32);
}
void Set16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B.at(At) = static_cast<uint8_t>(V);
  B.at(At + 1) = static_cast<uint8_t>(V >> 8);
}
// Stores the lowest byte first; at() throws if any of the eight bytes would fall outside the
// vector.
void Set64(std::vector<uint8_t> &B, size_t At, uint64_t V) {
  for (int I = 0; I < 8; I++) {
    B.at(At + I) = static_cast<uint8_t>(V >> (8 * I));
  }
}

// A PE32+ image as a UEFI loader sees it after loading at Base: headers checked, sections
// copied (raw data up to the virtual size, the rest zero), DIR64 relocations applied.
struct LoadedImage {
  uint16_t Machine = 0;
  uint16_t Subsystem = 0;
  uint32_t Entry = 0;
  struct Section {
    std::string Name;
    // Address is an RVA and Size the size in memory, which may be larger than the section's bytes
    // in the file.
    uint32_t Address, Size, Characteristics;
  };
  std::vector<Section> Sections;
  std::vector<uint8_t> Memory;  // index = RVA
  std::set<uint32_t> Dir64;     // RVAs the relocations touched
};

::testing::AssertionResult LoadPe(const std::vector<uint8_t> &File, uint64_t Base,
                                  LoadedImage &Image) {
  // A DOS header is 0x40 bytes long, so this size also covers the field at 0x3C read next.
  if (File.size() < 0x40 || File[0] != 'M' || File[1] != 'Z') {
    return ::testing::AssertionFailure() << "no MZ header";
  }
  // The DOS header's last field holds the file offset of the PE signature.
  const uint32_t Pe = Get32(File, 0x3C);
  if (std::memcmp(File.data() + Pe, "PE\0\0", 4) != 0) {
    return ::testing::AssertionFailure() << "no PE signature";
  }
  // The 20-byte COFF header follows the four signature bytes, and the optional header follows it.
  const size_t Coff = Pe + 4;
  Image.Machine = Get16(File, Coff);
  const uint16_t SectionCount = Get16(File, Coff + 2);
  const uint16_t OptionalSize = Get16(File, Coff + 16);
  const size_t Opt = Coff + 20;
  // The offsets used below hold for PE32+ alone, where the image base is a 64-bit field at 24.
  if (Get16(File, Opt) != 0x20B) {
    return ::testing::AssertionFailure() << "optional header is not PE32+";
  }
  Image.Entry = Get32(File, Opt + 16);
  const uint64_t ImageBase = Get64(File, Opt + 24);
  const uint32_t SectionAlignment = Get32(File, Opt + 32);
  const uint32_t FileAlignment = Get32(File, Opt + 36);
  const uint32_t SizeOfImage = Get32(File, Opt + 56);
  const uint32_t SizeOfHeaders = Get32(File, Opt + 60);
  Image.Subsystem = Get16(File, Opt + 68);
  // The data directories start at offset 112 with eight bytes each, address then size. Base
  // relocations are entry 5, so the pair lies at 112 + 40 = 152.
  const uint32_t RelocRva = Get32(File, Opt + 112 + 5 * 8);
  const uint32_t RelocSize = Get32(File, Opt + 112 + 5 * 8 + 4);
  if (SectionAlignment != 0x1000 || FileAlignment != 0x1000) {
    return ::testing::AssertionFailure()
           << "alignments " << SectionAlignment << "/" << FileAlignment;
  }
  if (SizeOfImage % SectionAlignment != 0 || SizeOfHeaders % FileAlignment != 0) {
    return ::testing::AssertionFailure() << "image or header size not aligned";
  }
  // Memory starts out zeroed, so whatever a section does not bring from the file, such as its bss,
  // reads as zero without further work.
  Image.Memory.assign(SizeOfImage, 0);
  std::copy(File.begin(), File.begin() + SizeOfHeaders, Image.Memory.begin());
  // Starting at the end of the headers makes the overlap test below cover them too. Since it moves
  // to the end of each section, sections must also come in ascending order.
  uint32_t PreviousEnd = SizeOfHeaders;
  for (uint16_t Index = 0; Index < SectionCount; Index++) {
    // The section table begins after the optional header's stated size, with 40 bytes for each
    // entry.
    const size_t S = Opt + OptionalSize + Index * 40u;
    LoadedImage::Section Section;
    // A name that fills all eight bytes has no terminator, so its length is bounded by 8.
    Section.Name.assign(reinterpret_cast<const char *>(File.data() + S),
                        strnlen(reinterpret_cast<const char *>(File.data() + S), 8));
    Section.Size = Get32(File, S + 8);
    Section.Address = Get32(File, S + 12);
    const uint32_t RawSize = Get32(File, S + 16);
    const uint32_t RawOffset = Get32(File, S + 20);
    Section.Characteristics = Get32(File, S + 36);
    if (Section.Address % SectionAlignment != 0 || RawOffset % FileAlignment != 0 ||
        RawSize % FileAlignment != 0) {
      return ::testing::AssertionFailure() << Section.Name << " is not aligned";
    }
    // The sum is taken in 64 bits; in 32 bits an address near 4 GiB could wrap round and pass as
    // small.
    if (Section.Address < PreviousEnd || uint64_t{Section.Address} + Section.Size > SizeOfImage) {
      return ::testing::AssertionFailure() << Section.Name << " overlaps or leaves the image";
    }
    if (uint64_t{RawOffset} + RawSize > File.size()) {
      return ::testing::AssertionFailure() << Section.Name << " raw data beyond the file";
    }
    // Raw sizes are rounded up to the file alignment and may exceed the virtual size: a section of
    // 0x10 bytes with 0x1000 raw bytes copies 16. In the other direction, 0x3000 bytes in memory
    // with 0x1000 raw leave 0x2000 bytes at zero.
    const uint32_t Copied = std::min(RawSize, Section.Size);
    std::copy(File.begin() + RawOffset, File.begin() + RawOffset + Copied,
              Image.Memory.begin() + Section.Address);
    PreviousEnd = Section.Address + Section.Size;
    Image.Sections.push_back(Section);
  }
  // Unsigned arithmetic wraps modulo 2^64, so adding Delta to a pointer is also right when Base is
  // below the image's own base.
  const uint64_t Delta = Base - ImageBase;
  // The relocation directory is given by RVA, so it is read from the loaded memory, after the
  // sections have been copied, and not from the file.
  for (uint32_t At = RelocRva; At < RelocRva + RelocSize;) {
    const uint32_t Page = Get32(Image.Memory, At);
    const uint32_t BlockSize = Get32(Image.Memory, At + 4);
    // A block has at least its 8-byte header. Without this lower bound a size of zero would keep
    // At in place and the loop would never end.
    if (BlockSize < 8 || BlockSize % 4 != 0 || At + BlockSize > RelocRva + RelocSize) {
      return ::testing::AssertionFailure() << "bad relocation block size " << BlockSize;
    }
    for (uint32_t E = At + 8; E < At + BlockSize; E += 2) {
      // The top four bits are the type and the low twelve the offset in the page: 0xA008 in the
      // block of page 0x2000 is type 10 at 0x2008.
      const uint16_t Entry = Get16(Image.Memory, E);
      const uint32_t Type = Entry >> 12;
      const uint32_t Slot = Page + (Entry & 0xFFF);
      if (Type == 0) {
        continue;  // padding
      }
      // Type 10 is DIR64, which patches eight bytes, so the whole slot must lie inside the image.
      if (Type != 10 || Slot + 8 > SizeOfImage) {
        return ::testing::AssertionFailure() << "relocation type " << Type << " at " << Slot;
      }
      Set64(Image.Memory, Slot, Get64(Image.Memory, Slot) + Delta);
      // A set, so it tells which slots were patched but not how often.
      Image.Dir64.insert(Slot);
    }
    At += BlockSize;
  }
  return ::testing::AssertionSuccess();
}

class Elf2peTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the scratch directories of tests running at the same
    // time apart.
    Work = fs::temp_directory_path() /
           ("elf2pe_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string Name = Work.filename().string();
    for (char &C : Name) {
      if (C == '/') {
        C = '_';
      }
    }
    Work = Work.parent_path() / Name;
    fs::create_directories(Work);
  }
  void TearDown() override {
    if (!Work.empty()) {
      fs::remove_all(Work);
    }
  }

  static fs::path Fixture(const std::string &Name) {
    return fs::path(ELF2PE_FIXTURE_DIR) / (Name + ".elf");
  }

  CommandResult Convert(const fs::path &Input, const std::string &Subsystem,
                        const fs::path &Output) {
    // The single quotes keep a path with spaces in one argument.
    return RunCommand(std::string(ELF2PE_TOOL) + " --subsystem " + Subsystem + " '" +
                      Input.string() + "' '" + Output.string() + "'");
  }

  // Symbol addresses of an ELF file, from llvm-nm.
  static std::map<std::string, uint64_t> Symbols(const fs::path &Elf) {
    std::map<std::string, uint64_t> Out;
    std::istringstream Lines(RunCommand(std::string(ELF2PE_NM) + " '" + Elf.string() + "'").Output);
    std::string Line;
    while (std::getline(Lines, Line)) {
      std::istringstream Fields(Line);
      std::string Address, Kind, Name;
      // llvm-nm prints no address for an undefined symbol, so such a line has just two fields and
      // is skipped.
      if (Fields >> Address >> Kind >> Name) {
        Out[Name] = std::stoull(Address, nullptr, 16);
      }
    }
    return Out;
  }

  fs::path Work;
};

// Both UEFI subsystems our images use, as llvm-readobj names them, with the machine and the
// alignments UEFI loaders rely on.
TEST_F(Elf2peTool, HeadersCarryArm64TheSubsystemAndPageAlignment) {
  const struct {
    const char *Subsystem;
    const char *Shown;
  } Cases[] = {
      {"10", "IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)"},
      {"11", "IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)"},
      {"12", "IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER (0xC)"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Subsystem);
    const fs::path Output = Work / (std::string("image") + Case.Subsystem + ".efi");
    CommandResult Converted = Convert(Fixture("pointer_tables"), Case.Subsystem, Output);
    ASSERT_EQ(Converted.ExitCode, 0) << Converted.Output;
    CommandResult Headers =
        RunCommand(std::string(ELF2PE_READOBJ) + " --file-headers '" + Output.string() + "'");
    ASSERT_EQ(Headers.ExitCode, 0) << Headers.Output;
    EXPECT_NE(Headers.Output.find("Machine: IMAGE_FILE_MACHINE_ARM64 (0xAA64)"), std::string::npos)
        << Headers.Output;
    EXPECT_NE(Headers.Output.find(std::string("Subsystem: ") + Case.Shown), std::string::npos)
        << Headers.Output;
    EXPECT_NE(Headers.Output.find("SectionAlignment: 4096"), std::string::npos);
    EXPECT_NE(Headers.Output.find("FileAlignment: 4096"), std::string::npos);
    // A loader may not move an image marked as stripped of relocations, so the flag must be
    // absent.
    EXPECT_EQ(Headers.Output.find("IMAGE_FILE_RELOCS_STRIPPED"), std::string::npos);
  }
}

// Every R_AARCH64_RELATIVE slot of the ELF file (as llvm-readobj lists them) has exactly one
// DIR64 base relocation, and there are no others; the tables span several pages, so several
// relocation blocks are read.
TEST_F(Elf2peTool, EveryRelativeSlotHasADir64BaseRelocation) {
  const fs::path Output = Work / "image.efi";
  CommandResult Converted = Convert(Fixture("pointer_tables"), "10", Output);
  ASSERT_EQ(Converted.ExitCode, 0) << Converted.Output;

  std::set<uint64_t> RelativeSlots;
  std::istringstream ElfLines(
      RunCommand(std::string(ELF2PE_READOBJ) + " -r '" + Fixture("pointer_tables").string() + "'")
          .Output);
  const std::regex Relative(R"(^\s*0x([0-9A-Fa-f]+) R_AARCH64_RELATIVE)");
  for (std::string Line; std::getline(ElfLines, Line);) {
    std::smatch Match;
    if (std::regex_search(Line, Match, Relative)) {
      RelativeSlots.insert(std::stoull(Match[1], nullptr, 16));
    }
  }
  // FixtureTable has 5 pointers and FixtureLargeTable 600, which makes 605. At eight bytes each
  // they take 4840 bytes, more than one 4 KiB page.
  ASSERT_GE(RelativeSlots.size(), 605u) << "fixture has fewer pointers than it declares";

  std::set<uint64_t> Dir64Slots;
  std::set<uint64_t> Pages;
  std::istringstream PeLines(
      RunCommand(std::string(ELF2PE_READOBJ) + " --coff-basereloc '" + Output.string() + "'")
          .Output);
  // Kept across lines: the type of an entry is printed before its address, so an address line is
  // judged by the last type seen.
  std::string Type;
  const std::regex TypeLine(R"(Type: (\w+))"), AddressLine(R"(Address: 0x([0-9A-Fa-f]+))");
  for (std::string Line; std::getline(PeLines, Line);) {
    std::smatch Match;
    if (std::regex_search(Line, Match, TypeLine)) {
      Type = Match[1];
    } else if (std::regex_search(Line, Match, AddressLine) && Type == "DIR64") {
      uint64_t Slot = std::stoull(Match[1], nullptr, 16);
      // The comparison of sets further down would hide a slot listed twice, so duplicates are
      // caught on insertion.
      EXPECT_TRUE(Dir64Slots.insert(Slot).second) << "slot relocated twice: " << Slot;
      Pages.insert(Slot & ~0xFFFull);
    } else if (std::regex_search(Line, Match, AddressLine)) {
      // Padding entries have the type ABSOLUTE and also print an address; no other type is
      // expected besides DIR64.
      EXPECT_EQ(Type, "ABSOLUTE") << "unexpected relocation type at " << Line;
    }
  }
  // Equality of the sets checks both directions: no pointer lacks a relocation, and no relocation
  // hits something else.
  EXPECT_EQ(Dir64Slots, RelativeSlots);
  EXPECT_GE(Pages.size(), 2u);
}

// Loaded at 0x40000000 by our own loader, every pointer of both tables holds its target's
// link-time address plus the base, and the bytes that are no pointers are unchanged.
TEST_F(Elf2peTool, LoadedAtAnotherBaseEveryPointerFindsItsTarget) {
  const fs::path Output = Work / "image.efi";
  CommandResult Converted = Convert(Fixture("pointer_tables"), "11", Output);
  ASSERT_EQ(Converted.ExitCode, 0) << Converted.Output;

  constexpr uint64_t Base = 0x40000000;
  LoadedImage Image;
  ASSERT_TRUE(LoadPe(ReadFile(Output), Base, Image));
  EXPECT_EQ(Image.Machine, 0xAA64);
  EXPECT_EQ(Image.Subsystem, 11);

  std::map<std::string, uint64_t> Sym = Symbols(Fixture("pointer_tables"));
  for (const char *Name :
       {"FixtureFunction", "FixtureOtherFunction", "FixtureString", "FixtureCounter",
        "FixtureZeroed", "FixtureTable", "FixtureLargeTable", "_ModuleEntryPoint"}) {
    // The lookups below use operator[], which would quietly insert address 0 for a missing name,
    // so presence is checked first.
    ASSERT_TRUE(Sym.count(Name)) << Name << " missing from the fixture";
  }
  // Link-time addresses serve as RVAs here, which is why the symbol values can index Image.Memory
  // directly.
  EXPECT_EQ(Image.Entry, Sym["_ModuleEntryPoint"]);

  const uint64_t Table = Sym["FixtureTable"];
  // The last two entries are a pointer into the middle of an object and a pointer to the table's
  // own second slot, so more than plain symbol addresses is covered.
  const uint64_t Expected[] = {Sym["FixtureFunction"], Sym["FixtureString"], Sym["FixtureCounter"],
                               Sym["FixtureZeroed"] + 16, Table + 8};
  for (size_t Index = 0; Index < std::size(Expected); Index++) {
    SCOPED_TRACE("FixtureTable[" + std::to_string(Index) + "]");
    EXPECT_EQ(Get64(Image.Memory, Table + 8 * Index), Base + Expected[Index]);
  }
  const uint64_t Large = Sym["FixtureLargeTable"];
  for (uint64_t Index = 0; Index < 600; Index++) {
    // The targets repeat in groups of four while N shifts the first two. Index 5 gives N = 1 and 5
    // % 4 = 1, so the slot must hold FixtureString + 1.
    const uint64_t N = Index / 4;
    const uint64_t Targets[] = {Sym["FixtureZeroed"] + N % 256, Sym["FixtureString"] + N % 8,
                                Sym["FixtureOtherFunction"], Sym["FixtureCounter"]};
    ASSERT_EQ(Get64(Image.Memory, Large + 8 * Index), Base + Targets[Index % 4])
        << "FixtureLargeTable[" << Index << "]";
  }

  const char Text[] = "fixture string";
  // sizeof counts the terminating zero, so the end of the string is compared as well.
  EXPECT_EQ(std::memcmp(Image.Memory.data() + Sym["FixtureString"], Text, sizeof(Text)), 0);
  EXPECT_EQ(Get32(Image.Memory, Sym["FixtureCounter"]), 0x1234u);
  for (uint64_t Offset = 0; Offset < 256; Offset++) {
    ASSERT_EQ(Image.Memory.at(Sym["FixtureZeroed"] + Offset), 0) << "bss byte " << Offset;
  }

  // Code is executable and read-only; constant data is neither writable nor executable; the
  // tables (which the loader relocates) and the bss lie in a writable, not executable section
  // that covers them.
  auto SectionOf = [&](uint64_t Address) -> const LoadedImage::Section * {
    // The result points into Image.Sections and stays valid because that vector no longer changes.
    // An address in no section gives null, which the callers assert against.
    for (const auto &Section : Image.Sections) {
      if (Address >= Section.Address && Address < uint64_t{Section.Address} + Section.Size) {
        return &Section;
      }
    }
    return nullptr;
  };
  const LoadedImage::Section *Code = SectionOf(Sym["FixtureFunction"]);
  ASSERT_NE(Code, nullptr);
  EXPECT_NE(Code->Characteristics & elf2pe::kPeSectionExecute, 0u);
  EXPECT_EQ(Code->Characteristics & elf2pe::kPeSectionWrite, 0u);
  const LoadedImage::Section *Constant = SectionOf(Sym["FixtureString"]);
  ASSERT_NE(Constant, nullptr);
  EXPECT_NE(Constant->Characteristics & elf2pe::kPeSectionRead, 0u);
  EXPECT_EQ(Constant->Characteristics &
                (elf2pe::kPeSectionWrite | elf2pe::kPeSectionExecute | elf2pe::kPeSectionCode),
            0u)
      << Constant->Name;
  // The last byte of the zeroed object is looked up, so the section's size in memory has to reach
  // the end of the bss.
  for (uint64_t Address : {Table, Large, Sym["FixtureZeroed"] + 255}) {
    const LoadedImage::Section *Data = SectionOf(Address);
    ASSERT_NE(Data, nullptr) << std::hex << Address;
    EXPECT_NE(Data->Characteristics & elf2pe::kPeSectionWrite, 0u);
    EXPECT_EQ(Data->Characteristics & elf2pe::kPeSectionExecute, 0u);
  }
}

// What no UEFI loader can do is refused, naming it, with a failing exit code and no output.
TEST_F(Elf2peTool, RefusesWhatNoLoaderCanResolve) {
  const struct {
    const char *Fixture;
    std::vector<std::string> Named;
  } Cases[] = {
      {"dynamic_references",
       {"unsupported dynamic relocation R_AARCH64_ABS64 against 'ExternalCounter'",
        "unsupported dynamic relocation R_AARCH64_GLOB_DAT against 'ExternalLimit'",
        "unsupported dynamic relocation R_AARCH64_JUMP_SLOT against 'ExternalFunction'",
        "dynamic symbol 'ExternalCounter'"}},
      {"pointer_tables_relr", {".relr.dyn", "--pack-dyn-relocs=none"}},
      {"pointer_tables_fixed", {"not a position-independent image"}},
      {"global_constructor", {".init_array", "global constructors"}},
      {"thread_local", {".tbss", "thread-local storage"}},
      // Code the image could not carry as it is: writable as well as executable, or with no
      // bytes in the file at all.
      {"writable_code", {"section .wxcode is both writable and executable"}},
      {"uninitialised_code", {"section .xbss is executable but has no contents", "zeros"}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Fixture);
    const fs::path Output = Work / (std::string(Case.Fixture) + ".efi");
    CommandResult Converted = Convert(Fixture(Case.Fixture), "10", Output);
    EXPECT_EQ(Converted.ExitCode, 1) << Converted.Output;
    // A case may name several phrases and all must appear, so the tool has to report each
    // unsupported relocation and not stop at the first.
    for (const std::string &Name : Case.Named) {
      EXPECT_NE(Converted.Output.find(Name), std::string::npos)
          << "expected '" << Name << "' in: " << Converted.Output;
    }
    EXPECT_FALSE(fs::exists(Output));
    // The temporary name is checked too, so a refusal may not leave a partly written file beside
    // the output.
    EXPECT_FALSE(fs::exists(Output.string() + ".tmp"));
  }
}

// Damaged or foreign input gets a reason and exit code 1 (never a crash) and leaves no output;
// an earlier good output of the same name is removed rather than left looking current.
TEST_F(Elf2peTool, DamagedInputIsRefusedWithAReason) {
  const std::vector<uint8_t> Good = ReadFile(Fixture("pointer_tables"));
  ASSERT_GT(Good.size(), 0x1000u);
  // Offset 40 of a 64-bit ELF header holds the file offset of the section headers. They are 64
  // bytes each, so SectionTable + 64 is section 1.
  const uint64_t SectionTable = Get64(Good, 40);
  const struct {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Damage;
    const char *Reason;
  } Cases[] = {
      {"empty", [](std::vector<uint8_t> &B) { B.clear(); }, "not an ELF file"},
      {"text", [](std::vector<uint8_t> &B) { B.assign(100, 'x'); }, "not an ELF file"},
      {"header only", [](std::vector<uint8_t> &B) { B.resize(64); }, "outside the file"},
      {"cut in half", [](std::vector<uint8_t> &B) { B.resize(B.size() / 2); }, "outside the file"},
      {"32-bit class", [](std::vector<uint8_t> &B) { B[4] = 1; }, "64-bit little-endian"},
      {"big endian", [](std::vector<uint8_t> &B) { B[5] = 2; }, "64-bit little-endian"},
      {"x86-64 machine", [](std::vector<uint8_t> &B) { Set16(B, 18, 62); }, "not an AArch64"},
      {"section table far away", [](std::vector<uint8_t> &B) { Set64(B, 40, 1ull << 62); },
       "outside the file"},
      {"no name table", [](std::vector<uint8_t> &B) { Set16(B, 62, 0xFFF0); }, "name table"},
      {"section data far away",
       [SectionTable](std::vector<uint8_t> &B) { Set64(B, SectionTable + 64 + 24, ~0ull - 16); },
       "outside the file"},
      {"section moved 3 GiB away",
       [SectionTable, &Good](std::vector<uint8_t> &B) {
         // The last section of image contents (.bss, SHT_NOBITS): far beyond the others.
         for (uint16_t Index = Get16(Good, 60); Index-- > 1;) {
           // The loop visits the sections from the last one down to 1 and leaves out the null
           // section 0.
           const uint64_t Header = SectionTable + 64 * Index;
           // Type 8 is SHT_NOBITS, and flag 2 marks a section that occupies memory at run time.
           if (Get32(B, Header + 4) == 8 && (Get64(B, Header + 8) & 2) != 0) {
             // Field 16 is the section's address; 0xC0000000 is 3 GiB. Returning at once leaves
             // the other sections where they were.
             Set64(B, Header + 16, 0xC0000000ull);
             return;
           }
         }
       },
       "more than an image may hold"},
      {"relocation names its symbols through .bss",
       [SectionTable, &Good](std::vector<uint8_t> &B) {
         // A symbol-bearing relocation whose section links to a SHT_NOBITS section dressed up
         // with symbol-sized entries and a string table: it has no bytes in the file to read.
         uint64_t Rela = 0, Bss = 0, BssIndex = 0, StringsIndex = 0;
         for (uint16_t Index = 1; Index < Get16(Good, 60); Index++) {
           const uint64_t Header = SectionTable + 64 * Index;
           // Type 4 is a relocation section with addends, 8 is SHT_NOBITS and 3 a string table.
           // Where a type occurs more than once, the last one found is used.
           if (Get32(B, Header + 4) == 4) {
             Rela = Header;
           } else if (Get32(B, Header + 4) == 8) {
             Bss = Header;
             BssIndex = Index;
           } else if (Get32(B, Header + 4) == 3) {
             StringsIndex = Index;
           }
         }
         // Header 0 is the null section, so zero can stand for not found. These checks stop the
         // edits below from landing in the ELF header.
         ASSERT_NE(Rela, 0u);
         ASSERT_NE(Bss, 0u);
         // Field 24 of the section header is the file offset of its data. The second eight bytes
         // of the first relocation hold the symbol number in the upper half and the type in the
         // lower.
         Set64(B, Get64(B, Rela + 24) + 8, (1ull << 32) | 1027);  // symbol 1, RELATIVE
         Set16(B, Rela + 40, static_cast<uint16_t>(BssIndex));
         // Ten symbols of 24 bytes, matching the entry size set below, so that the size alone
         // gives no cause for refusal.
         Set64(B, Bss + 32, 10 * 24);
         Set16(B, Bss + 40, static_cast<uint16_t>(StringsIndex));
         Set64(B, Bss + 56, 24);
       },
       "R_AARCH64_RELATIVE against '#1'"},
      {"section name outside table",
       [SectionTable](std::vector<uint8_t> &B) {
         // This is the highest byte of the little-endian name index, so the index becomes at least
         // 0x7F000000, far beyond any name table in the fixture.
         B.at(SectionTable + 64 + 3) = 0x7F;  // name index of section 1
       },
       "name outside"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each case damages a new copy, so no damage carries over to the next.
    std::vector<uint8_t> Bytes = Good;
    Case.Damage(Bytes);
    const fs::path Input = Work / "damaged.elf";
    const fs::path Output = Work / "damaged.efi";
    WriteFile(Input, Bytes);
    // Plants an earlier output, so the final check proves removal and not merely that nothing was
    // written.
    WriteFile(Output, {1, 2, 3});
    CommandResult Converted = Convert(Input, "10", Output);
    EXPECT_EQ(Converted.ExitCode, 1) << Converted.Output;
    EXPECT_NE(Converted.Output.find(Case.Reason), std::string::npos) << Converted.Output;
    EXPECT_FALSE(fs::exists(Output));
  }
}

TEST_F(Elf2peTool, RefusesSubsystemsAndArgumentsItCannotUse) {
  const fs::path Output = Work / "image.efi";
  // 3 is a well-formed subsystem number outside the UEFI ones, so it is refused with exit code 1;
  // the command lines below that cannot be used at all give 2 and the usage text.
  CommandResult NotUefi = Convert(Fixture("pointer_tables"), "3", Output);
  EXPECT_EQ(NotUefi.ExitCode, 1);
  EXPECT_NE(NotUefi.Output.find("subsystem 3 is not a UEFI subsystem"), std::string::npos)
      << NotUefi.Output;
  EXPECT_FALSE(fs::exists(Output));

  // The last case does not fit the 16-bit subsystem field of the PE header.
  for (const char *Arguments : {"", "--subsystem", "--subsystem ten a b", "--machine 10 a b",
                                "--subsystem 10 onlyone", "--subsystem 99999 a b"}) {
    SCOPED_TRACE(Arguments);
    CommandResult Usage = RunCommand(std::string(ELF2PE_TOOL) + " " + Arguments);
    EXPECT_EQ(Usage.ExitCode, 2) << Usage.Output;
    EXPECT_NE(Usage.Output.find("usage: elf2pe"), std::string::npos);
  }

  CommandResult Missing = Convert(Work / "absent.elf", "10", Output);
  EXPECT_EQ(Missing.ExitCode, 1);
  EXPECT_NE(Missing.Output.find("cannot be read"), std::string::npos) << Missing.Output;
}

// ---- The writer on its own: relocation blocks and the rules for the section table. ----

struct BlockCase {
  const char *Name;
  // The slots are given unsorted and with duplicates on purpose; Blocks holds the sorted result.
  std::vector<uint32_t> Slots;
  // Expected blocks: page and entry offsets, in order.
  std::vector<std::pair<uint32_t, std::vector<uint16_t>>> Blocks;
};

TEST(Elf2peBaseRelocations, OneSortedPaddedBlockPerPage) {
  const BlockCase Cases[] = {
      {"none", {}, {}},
      {"one slot is padded to four bytes", {0x2010}, {{0x2000, {0x010}}}},
      {"two slots need no padding", {0x2008, 0x2000}, {{0x2000, {0x000, 0x008}}}},
      {"duplicates count once", {0x3ff8, 0x3ff8, 0x3000}, {{0x3000, {0x000, 0xff8}}}},
      {"pages split and sorted",
       {0x5000, 0x2ff8, 0x3000, 0x2000},
       {{0x2000, {0x000, 0xff8}}, {0x3000, {0x000}}, {0x5000, {0x000}}}},
  };
  for (const BlockCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<uint8_t> Bytes = elf2pe::BuildBaseRelocations(Case.Slots);
    // At walks the blocks by the size each one states, so a wrong size also throws off the checks
    // that follow.
    size_t At = 0;
    for (const auto &[Page, Offsets] : Case.Blocks) {
      ASSERT_LE(At + 8, Bytes.size());
      EXPECT_EQ(Get32(Bytes, At), Page);
      const uint32_t Size = Get32(Bytes, At + 4);
      // Two bytes for each entry, with an odd count rounded up to keep blocks at a multiple of
      // four: one slot gives 8 + 2 * 2 = 12 bytes, and so do two slots.
      const size_t Padded = 8 + 2 * (Offsets.size() + Offsets.size() % 2);
      EXPECT_EQ(Size, Padded);
      for (size_t Index = 0; Index < Offsets.size(); Index++) {
        // 0xA in the top four bits is type 10, DIR64.
        EXPECT_EQ(Get16(Bytes, At + 8 + 2 * Index), 0xA000 | Offsets[Index]);
      }
      if (Offsets.size() % 2 != 0) {
        EXPECT_EQ(Get16(Bytes, At + 8 + 2 * Offsets.size()), 0) << "padding is absolute";
      }
      At += Size;
    }
    // Nothing may follow the last expected block; with no slots the result must be empty.
    EXPECT_EQ(At, Bytes.size());
  }
}

TEST(Elf2peWriter, RefusesSectionTablesNoLoaderAccepts) {
  // The section always carries four bytes of contents, whatever Size says, so the cases can vary
  // the size in memory alone.
  auto Code = [](uint32_t Address, uint32_t Size) {
    return elf2pe::PeSection{
        ".text", Address, Size, std::vector<uint8_t>(4, 0),
        elf2pe::kPeSectionCode | elf2pe::kPeSectionExecute | elf2pe::kPeSectionRead};
  };
  // Bytes is separate from Size so that a case can have a zero-filled tail (0x3000 against 8) or
  // more contents than room (4 against 8).
  auto Data = [](uint32_t Address, uint32_t Size, size_t Bytes) {
    return elf2pe::PeSection{
        ".data", Address, Size, std::vector<uint8_t>(Bytes, 0),
        elf2pe::kPeSectionInitializedData | elf2pe::kPeSectionRead | elf2pe::kPeSectionWrite};
  };
  const struct {
    const char *Name;
    std::vector<elf2pe::PeSection> Sections;
    uint32_t Entry;
    const char *Reason;  // nullptr: accepted
  } Cases[] = {
      {"code then data", {Code(0x1000, 0x10), Data(0x2000, 0x3000, 8)}, 0x1000, nullptr},
      {"in the header page", {Code(0x0, 0x10)}, 0x0, "overlaps the headers"},
      {"unaligned", {Code(0x1000, 0x10), Data(0x2008, 0x10, 8)}, 0x1000, "4 KiB boundary"},
      {"overlapping", {Code(0x1000, 0x1800), Data(0x2000, 0x10, 8)}, 0x1000, "overlaps"},
      {"entry in data", {Code(0x1000, 0x10), Data(0x2000, 0x10, 8)}, 0x2000, "entry point"},
      {"entry past code", {Code(0x1000, 0x10)}, 0x1010, "entry point"},
      {"more data than size", {Code(0x1000, 0x10), Data(0x2000, 0x4, 8)}, 0x1000, "more data"},
      // Its page ends exactly at 4 GiB: the image would need one more page for .reloc.
      {"last page below 4 GiB",
       {Code(0x1000, 0x10), Data(0xFFFFF000, 0x800, 8)},
       0x1000,
       "larger than 4 GiB"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    elf2pe::PeImage Image;
    Image.EntryPoint = Case.Entry;
    Image.Sections = Case.Sections;
    // The same slot serves every case; in the accepted one it is the start of the data section,
    // whose 8 bytes hold exactly one pointer.
    Image.Dir64Slots = {0x2000};
    std::vector<uint8_t> Out;
    std::string Error;
    const bool Written = elf2pe::WritePeImage(Image, Out, Error);
    if (Case.Reason == nullptr) {
      ASSERT_TRUE(Written) << Error;
      LoadedImage Loaded;
      ASSERT_TRUE(LoadPe(Out, 0x80000000, Loaded));
      EXPECT_EQ(Loaded.Dir64, std::set<uint32_t>{0x2000});
      // The writer adds the relocation section itself, so two sections in become three out.
      ASSERT_EQ(Loaded.Sections.size(), 3u);
      EXPECT_EQ(Loaded.Sections[2].Name, ".reloc");
      // The data starts at 0x2000 and takes 0x3000 bytes in memory, so the next free page is
      // 0x5000. Placing .reloc by the 8 file bytes would put it at 0x3000, inside the data.
      EXPECT_EQ(Loaded.Sections[2].Address, 0x5000u) << "after the data's zero-filled tail";
    } else {
      EXPECT_FALSE(Written);
      // Matching the reason keeps a case from passing because the table was refused for some other
      // rule.
      EXPECT_NE(Error.find(Case.Reason), std::string::npos) << Error;
    }
  }
}

}  // namespace
