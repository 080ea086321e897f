// Writing a PE32+ image for AArch64 UEFI loaders: DOS stub header, COFF and optional headers,
// section table, 4 KiB section and file alignment, and the base relocation (.reloc) section
// built from the RVAs of 64-bit absolute address slots. Relies on the C++ standard library only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace elf2pe {

inline constexpr uint16_t kPeMachineArm64 = 0xAA64;
inline constexpr uint16_t kPeSubsystemEfiApplication = 10;
inline constexpr uint16_t kPeSubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t kPeSubsystemEfiRuntimeDriver = 12;
inline constexpr uint32_t kPeAlignment = 0x1000;
inline constexpr uint16_t kPeRelocationDir64 = 10;

inline constexpr uint32_t kPeSectionCode = 0x00000020;
inline constexpr uint32_t kPeSectionInitializedData = 0x00000040;
inline constexpr uint32_t kPeSectionDiscardable = 0x02000000;
inline constexpr uint32_t kPeSectionExecute = 0x20000000;
inline constexpr uint32_t kPeSectionRead = 0x40000000;
inline constexpr uint32_t kPeSectionWrite = 0x80000000;

struct PeSection {
  std::string Name;  // at most 8 characters
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;   // may exceed Data: the rest is zero-filled by the loader
  std::vector<uint8_t> Data;  // initialised contents
  uint32_t Characteristics = 0;
};

struct PeImage {
  uint16_t Subsystem = kPeSubsystemEfiApplication;
  uint32_t EntryPoint = 0;
  std::vector<PeSection> Sections;   // ascending, page-aligned, not overlapping
  std::vector<uint32_t> Dir64Slots;  // RVAs of 64-bit slots that hold link-time addresses
};

// The contents of a .reloc section for Slots: one block per 4 KiB page, entries sorted, each
// block padded to a multiple of four bytes with an absolute (no-op) entry.
std::vector<uint8_t> BuildBaseRelocations(std::vector<uint32_t> Slots);

// Lays Image out as a PE32+ file (appending .reloc when there are slots) into Out. Returns false
// with Error when the sections do not fit the rules above.
bool WritePeImage(const PeImage &Image, std::vector<uint8_t> &Out, std::string &Error);

}  // namespace elf2pe
