// Naming code addresses for the allocation tracking: the unwinder for the return addresses,
// dladdr for the object and its load bias, and the object's own ELF symbol table (read once per
// file) for the function, demangled.
#include "platform/core/caller_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

namespace {

struct FunctionSymbol {
  unsigned long long Start;
  unsigned long long Size;
  std::string Name;
};

// The function symbols of one ELF file, sorted by address.
struct SymbolTable {
  std::vector<FunctionSymbol> Functions;
};

std::string Demangle(const char *Name) {
  int Status = 0;
  char *Text = abi::__cxa_demangle(Name, nullptr, nullptr, &Status);
  if (Status != 0 || Text == nullptr) {
    return Name;
  }
  std::string Result(Text);
  std::free(Text);
  // Said of every static function in a test or module: noise in a report.
  const std::string Anonymous = "(anonymous namespace)::";
  for (size_t At = Result.find(Anonymous); At != std::string::npos; At = Result.find(Anonymous)) {
    Result.erase(At, Anonymous.size());
  }
  return StripParameters(Result);
}

// Reads the symbol table (the static one when present, else the dynamic one) of an ELF file.
SymbolTable ReadSymbols(const std::string &Path) {
  SymbolTable Table;
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    return Table;
  }
  struct stat St;
  if (fstat(Fd, &St) != 0 || St.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    close(Fd);
    return Table;
  }
  size_t Length = static_cast<size_t>(St.st_size);
  void *Map = mmap(nullptr, Length, PROT_READ, MAP_PRIVATE, Fd, 0);
  close(Fd);
  if (Map == MAP_FAILED) {
    return Table;
  }
  const unsigned char *Bytes = static_cast<const unsigned char *>(Map);
  const Elf64_Ehdr *Eh = reinterpret_cast<const Elf64_Ehdr *>(Bytes);
  auto Inside = [&](unsigned long long Offset, unsigned long long Size) {
    return Offset <= Length && Size <= Length - Offset;
  };
  if (std::memcmp(Eh->e_ident, ELFMAG, SELFMAG) == 0 && Eh->e_ident[EI_CLASS] == ELFCLASS64 &&
      Eh->e_shentsize == sizeof(Elf64_Shdr) &&
      Inside(Eh->e_shoff, static_cast<unsigned long long>(Eh->e_shnum) * sizeof(Elf64_Shdr))) {
    const Elf64_Shdr *Sections = reinterpret_cast<const Elf64_Shdr *>(Bytes + Eh->e_shoff);
    const Elf64_Shdr *Chosen = nullptr;
    for (unsigned Pass = 0; Pass < 2 && Chosen == nullptr; ++Pass) {
      for (unsigned I = 0; I < Eh->e_shnum; ++I) {
        if (Sections[I].sh_type == (Pass == 0 ? SHT_SYMTAB : SHT_DYNSYM)) {
          Chosen = &Sections[I];
          break;
        }
      }
    }
    if (Chosen != nullptr && Chosen->sh_link < Eh->e_shnum &&
        Chosen->sh_entsize == sizeof(Elf64_Sym) && Inside(Chosen->sh_offset, Chosen->sh_size)) {
      const Elf64_Shdr &Strings = Sections[Chosen->sh_link];
      if (Inside(Strings.sh_offset, Strings.sh_size)) {
        const char *Names = reinterpret_cast<const char *>(Bytes + Strings.sh_offset);
        const Elf64_Sym *Symbols = reinterpret_cast<const Elf64_Sym *>(Bytes + Chosen->sh_offset);
        size_t Count = Chosen->sh_size / sizeof(Elf64_Sym);
        for (size_t I = 0; I < Count; ++I) {
          const Elf64_Sym &S = Symbols[I];
          if (ELF64_ST_TYPE(S.st_info) != STT_FUNC || S.st_value == 0 ||
              S.st_name >= Strings.sh_size) {
            continue;
          }
          const char *Name = Names + S.st_name;
          size_t Max = Strings.sh_size - S.st_name;
          if (strnlen(Name, Max) == Max) {
            continue;
          }
          // Demangled when an address in it is looked up: most never are.
          Table.Functions.push_back({S.st_value, S.st_size, Name});
        }
      }
    }
  }
  munmap(Map, Length);
  std::sort(Table.Functions.begin(), Table.Functions.end(),
            [](const FunctionSymbol &A, const FunctionSymbol &B) { return A.Start < B.Start; });
  return Table;
}

struct Generation {
  unsigned long long Adds = 0;
  unsigned long long Subs = 0;
  bool operator!=(const Generation &O) const { return Adds != O.Adds || Subs != O.Subs; }
};

int ReadGeneration(struct dl_phdr_info *Info, size_t Size, void *Data) {
  Generation *G = static_cast<Generation *>(Data);
  if (Size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof(Info->dlpi_subs)) {
    G->Adds = Info->dlpi_adds;
    G->Subs = Info->dlpi_subs;
  }
  return 1;  // the counters are the same in every entry: one is enough
}

struct SymbolCache {
  Generation Seen;
  std::unordered_map<void *, std::string> ByAddress;
  // By path, inode and modification time: an unloaded image's file still names its
  // functions, and reading a large executable's table once is enough.
  std::map<std::string, SymbolTable> ByFile;
};

SymbolCache &Cache() {
  static SymbolCache *Instance = new SymbolCache();  // lives as long as the process
  return *Instance;
}

std::string Hex(unsigned long long Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llx", Value);
  return Text;
}

std::string Resolve(void *Address) {
  Dl_info Info;
  struct link_map *Map = nullptr;
  if (dladdr1(Address, &Info, reinterpret_cast<void **>(&Map), RTLD_DL_LINKMAP) == 0 ||
      Map == nullptr) {
    return Hex(reinterpret_cast<unsigned long long>(Address));
  }
  std::string Path =
      (Map->l_name != nullptr && Map->l_name[0] != '\0') ? Map->l_name : "/proc/self/exe";
  SymbolCache &C = Cache();
  struct stat St;
  std::string Key = Path;
  if (stat(Path.c_str(), &St) == 0) {
    Key += ":" + std::to_string(St.st_ino) + ":" + std::to_string(St.st_mtim.tv_sec) + "." +
           std::to_string(St.st_mtim.tv_nsec);
  }
  auto It = C.ByFile.find(Key);
  if (It == C.ByFile.end()) {
    It = C.ByFile.emplace(Key, ReadSymbols(Path)).first;
  }
  unsigned long long Offset = reinterpret_cast<unsigned long long>(Address) - Map->l_addr;
  const std::vector<FunctionSymbol> &F = It->second.Functions;
  auto Next = std::upper_bound(
      F.begin(), F.end(), Offset,
      [](unsigned long long Value, const FunctionSymbol &S) { return Value < S.Start; });
  if (Next != F.begin()) {
    const FunctionSymbol &S = *(Next - 1);
    // A return address may sit just past the last instruction of a function that ends in a
    // call (a noreturn callee), hence <= rather than <.
    if (Offset - S.Start <= S.Size) {
      return Demangle(S.Name.c_str());
    }
  }
  if (Info.dli_sname != nullptr && Info.dli_saddr != nullptr) {
    return Demangle(Info.dli_sname);
  }
  std::string Object = Path;
  size_t Slash = Object.rfind('/');
  if (Slash != std::string::npos) {
    Object = Object.substr(Slash + 1);
  }
  return Object + "+" + Hex(Offset);
}

}  // namespace

namespace {

// The calling thread's stack, found once per thread.
struct StackRange {
  unsigned long long Low = 0;
  unsigned long long High = 0;
};

const StackRange &ThreadStack() {
  thread_local StackRange Range = [] {
    StackRange R;
    pthread_attr_t Attributes;
    if (pthread_getattr_np(pthread_self(), &Attributes) == 0) {
      void *Base = nullptr;
      size_t Size = 0;
      if (pthread_attr_getstack(&Attributes, &Base, &Size) == 0) {
        R.Low = reinterpret_cast<unsigned long long>(Base);
        R.High = R.Low + Size;
      }
      pthread_attr_destroy(&Attributes);
    }
    return R;
  }();
  return Range;
}

// Follows the frame-pointer chain. Module code is built freestanding, which leaves it without
// unwind tables, so the unwinder stops at the first module frame; the frame pointers of the
// host build go on through it. Every link is checked against the stack bounds, so a frame
// without a frame pointer ends the walk instead of sending it astray. The first Skip frames
// (the walker's callers inside this file) are passed over.
__attribute__((noinline)) unsigned WalkFramePointers(void **Out, unsigned Depth, unsigned Skip) {
  const StackRange &Stack = ThreadStack();
  auto Fp = reinterpret_cast<unsigned long long>(__builtin_frame_address(0));
  unsigned Count = 0;
  for (unsigned I = 0; Count < Depth; ++I) {
    if (Fp < Stack.Low || Fp + 16 > Stack.High || (Fp & 7) != 0) {
      break;
    }
    const unsigned long long *Frame = reinterpret_cast<const unsigned long long *>(Fp);
    unsigned long long Next = Frame[0];
    unsigned long long Return = Frame[1];
    if (Return == 0) {
      break;
    }
    if (I >= Skip) {
      Out[Count++] = reinterpret_cast<void *>(Return);
    }
    if (Next <= Fp) {
      break;
    }
    Fp = Next;
  }
  return Count;
}

}  // namespace

__attribute__((noinline)) unsigned CaptureReturnAddressesInto(void **Out, unsigned Depth) {
  // Frame 0 of the walk returns into this function: the first address kept is our caller's.
  unsigned Count = WalkFramePointers(Out, Depth, 1);
  if (Count < 2) {
    // A build without frame pointers: the unwinder is the other way.
    std::vector<void *> Frames(Depth + 1, nullptr);
    int Got = backtrace(Frames.data(), static_cast<int>(Frames.size()));
    Count = 0;
    for (int I = 1; I < Got && Count < Depth; ++I) {  // entry 0 is this function
      Out[Count++] = Frames[static_cast<size_t>(I)];
    }
  }
  // A return address points after the call; step back into the calling instruction so that a
  // call at the very end of a function is attributed to it.
  for (unsigned I = 0; I < Count; ++I) {
    Out[I] = static_cast<char *>(Out[I]) - 1;
  }
  return Count;
}

__attribute__((noinline)) std::vector<void *> CaptureReturnAddresses(unsigned Depth) {
  // One more than asked: the first is the return into this function itself.
  std::vector<void *> Frames(Depth + 1);
  unsigned Count = CaptureReturnAddressesInto(Frames.data(), Depth + 1);
  if (Count == 0) {
    return {};
  }
  Frames.resize(Count);
  Frames.erase(Frames.begin());
  return Frames;
}

namespace {

// Forgets what an unloaded (or newly loaded) object may have changed.
void RevalidateCache() {
  SymbolCache &C = Cache();
  Generation Now;
  dl_iterate_phdr(ReadGeneration, &Now);
  if (Now != C.Seen) {
    // An object came or went: an address may now belong to another object.
    C.ByAddress.clear();
    C.Seen = Now;
  }
}

const std::string &Lookup(void *Address) {
  SymbolCache &C = Cache();
  auto It = C.ByAddress.find(Address);
  if (It == C.ByAddress.end()) {
    It = C.ByAddress.emplace(Address, Resolve(Address)).first;
  }
  return It->second;
}

}  // namespace

std::string SymbolizeAddress(void *Address) {
  RevalidateCache();
  return Lookup(Address);
}

std::vector<std::string> SymbolizeAddresses(const std::vector<void *> &Addresses) {
  RevalidateCache();
  std::vector<std::string> Names;
  Names.reserve(Addresses.size());
  for (void *A : Addresses) {
    Names.push_back(Lookup(A));
  }
  return Names;
}

std::string StripParameters(const std::string &Demangled) {
  std::string Name = Demangled;
  // Trailing qualifiers of member functions.
  for (const char *Suffix : {" const", " volatile", " &&", " &"}) {
    size_t L = std::strlen(Suffix);
    while (Name.size() > L && Name.compare(Name.size() - L, L, Suffix) == 0) {
      Name.resize(Name.size() - L);
    }
  }
  if (Name.empty() || Name.back() != ')') {
    return Demangled;
  }
  int Depth = 0;
  for (size_t I = Name.size(); I-- > 0;) {
    if (Name[I] == ')') {
      ++Depth;
    } else if (Name[I] == '(') {
      if (--Depth == 0) {
        if (I == 0) {
          return Demangled;
        }
        return Name.substr(0, I);
      }
    }
  }
  return Demangled;
}

bool IsAllocationPlumbing(const std::string &Name) {
  // The model's own classes and entries (the boot-service entries are named Bs<Service> and
  // Model<Service>), the library and the test framework.
  static const char *const kPrefixes[] = {"MemoryModel::",
                                          "FirmwareModel::",
                                          "ProtocolDatabase::",
                                          "EventSystem::",
                                          "ImageManager::",
                                          "ConsoleModel::",
                                          "PlatformTables::",
                                          "DeviceModels::",
                                          "VariableStore::",
                                          "CaptureCaller",
                                          "CallerText",
                                          "CaptureReturnAddresses",
                                          "std::",
                                          "testing::",
                                          "__"};
  for (const char *P : kPrefixes) {
    if (Name.rfind(P, 0) == 0) {
      return true;
    }
  }
  for (const char *P : {"Bs", "Model"}) {
    size_t L = std::strlen(P);
    if (Name.size() > L && Name.compare(0, L, P) == 0 && Name[L] >= 'A' && Name[L] <= 'Z') {
      return true;
    }
  }
  // The allocation routines of common/lib: their callers are the interesting ones.
  static const char *const kWrappers[] = {
      "AllocatePool",         "AllocateZeroPool",      "AllocateCopyPool", "ReallocatePool",
      "AllocateRuntimePool",  "AllocateReservedPool",  "AllocatePages",    "AllocateAlignedPages",
      "AllocateRuntimePages", "AllocateReservedPages", "FreePool",         "FreePages",
      "FreeAlignedPages"};
  for (const char *W : kWrappers) {
    if (Name == W) {
      return true;
    }
  }
  return false;
}
