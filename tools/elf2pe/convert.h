// Turning a linked AArch64 ELF image (position independent, linked at 0) into a PE32+ image:
// code and data sections, and DIR64 base relocations from its R_AARCH64_RELATIVE entries.
// Relies on elf_file.h for reading and pe_image.h for writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/elf2pe/elf_file.h"

namespace elf2pe {

// Converts Elf into the bytes of a PE32+ image with the given subsystem (10, 11 or 12). Every
// dynamic relocation must be R_AARCH64_RELATIVE (its slot receives the addend, the link-time
// address) and no dynamic symbol may be left. On failure returns false and Errors holds one
// line per problem, naming the relocation or symbol.
bool ConvertElfToPe(const ElfFile &Elf, uint16_t Subsystem, std::vector<uint8_t> &Out,
                    std::vector<std::string> &Errors);

}  // namespace elf2pe
