// elf2pe: the command-line front end of the ELF to PE32+ converter used by the AArch64 build.
// Usage: elf2pe --subsystem 10|11|12 INPUT.elf OUTPUT.efi. Relies on convert.h.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/elf2pe/convert.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: elf2pe --subsystem 10|11|12 INPUT.elf OUTPUT.efi\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5 || std::string(argv[1]) != "--subsystem") {
    return Usage();
  }
  char *End = nullptr;
  unsigned long long Subsystem = std::strtoull(argv[2], &End, 10);
  if (End == argv[2] || *End != '\0' || Subsystem > 0xFFFF) {
    return Usage();
  }
  const std::string Input = argv[3];
  const std::string Output = argv[4];
  // A failed run removes an earlier output, so that no stale image passes for a current one.
  std::remove(Output.c_str());

  std::ifstream In(Input, std::ios::binary);
  if (!In) {
    std::fprintf(stderr, "elf2pe: %s: cannot be read\n", Input.c_str());
    return 1;
  }
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)),
                             std::istreambuf_iterator<char>());

  std::string Error;
  std::optional<elf2pe::ElfFile> Elf = elf2pe::ElfFile::Parse(std::move(Bytes), Error);
  if (!Elf) {
    std::fprintf(stderr, "elf2pe: %s: %s\n", Input.c_str(), Error.c_str());
    return 1;
  }
  std::vector<uint8_t> Pe;
  std::vector<std::string> Errors;
  if (!elf2pe::ConvertElfToPe(*Elf, static_cast<uint16_t>(Subsystem), Pe, Errors)) {
    for (const std::string &Line : Errors) {
      std::fprintf(stderr, "elf2pe: %s: %s\n", Input.c_str(), Line.c_str());
    }
    return 1;
  }

  // Written beside the output and renamed, so that a failed run never leaves half an image.
  const std::string Temporary = Output + ".tmp";
  {
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Pe.data()), static_cast<std::streamsize>(Pe.size()));
    if (!Out) {
      std::fprintf(stderr, "elf2pe: %s: cannot be written\n", Temporary.c_str());
      std::remove(Temporary.c_str());
      return 1;
    }
  }
  if (std::rename(Temporary.c_str(), Output.c_str()) != 0) {
    std::fprintf(stderr, "elf2pe: %s: cannot be renamed to %s\n", Temporary.c_str(),
                 Output.c_str());
    std::remove(Temporary.c_str());
    return 1;
  }
  return 0;
}
