// bootkite-host: runs the Bootkite image in the firmware model against host files. Directories
// become volumes (with a shell mapping each in shell mode), a .dtb can stand for the firmware's
// own tree, and the loader is started in shell mode with a command line or in boot-option mode
// with load options. It prints the console and serial transcripts and, when the loader reached
// the kernel, a report of the hand-off: where the kernel, RAM disk and tree were placed, the
// kernel's image header, the registers and CPU state, and the final tree decompiled by dtc.
#include <libfdt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/console.h"
#include "platform/core/devices.h"
#include "platform/core/images.h"
#include "platform/hosts/boot_platform.h"

namespace {

// Turns a command line into one loader run and prints what came of it. Parse fills Options, and
// main then prepares a BootPlatform in a fixed order: exception level, volumes, firmware tree, and
// in shell mode the shell, which maps only volumes already present. After the start it prints both
// transcripts, then either the hand-off report or the returned status. The report reads kernel and
// tree straight from the addresses in the hand-off record, so it has to run while the platform is
// alive. The exit code is 0 for a hand-off without run failures, 1 for a failed run and 2 for bad
// usage.
const char kDefaultVolume[] = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";

struct Options {
  std::string ImageDir = NETRUNE_HOST_IMAGE_DIR;
  std::vector<std::pair<std::string, std::string>> Volumes;  // directory, device-path text
  std::string FirmwareTree;
  bool ShellMode = false;
  std::string Arguments;
  UINT32 ExceptionLevel = 1;
};

// Each byte becomes one UTF-16 unit of the same value; there is no UTF-8 decoding. Going through
// unsigned char matters where char is signed: byte 0xE9 gives U+00E9 rather than a sign-extended
// 0xFFE9.
std::u16string Widen(const std::string &Text) {
  std::u16string Out;
  for (unsigned char C : Text) {
    Out.push_back(C);
  }
  return Out;
}

// Returns the exit code, so that main can return the call directly.
int Usage() {
  std::fprintf(
      stderr,
      "usage: bootkite-host [--images DIR] --volume DIR[=DEVICE-PATH-TEXT]... [--firmware-tree "
      "FILE.dtb]\n"
      "                     [--el 1|2|3] (--shell 'Bootkite ARGS...' | --options 'ARGS...')\n"
      "  --volume         a host directory as a read-only volume (default device path of the\n"
      "                   first one: %s); in shell mode they are fs0:, fs1:, ...\n"
      "  --firmware-tree  a compiled tree published as the firmware's (used without -d)\n"
      "  --shell          start the loader from the shell with this command line\n"
      "  --options        start it as a boot option does, with these load options\n",
      kDefaultVolume);
  return 2;
}

// Returns false for an unknown option, a missing value, an exception level out of range, or when
// neither --shell nor --options was given. Out may be partly filled by then.
bool Parse(int Argc, char **Argv, Options *Out) {
  bool ModeGiven = false;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Argument = Argv[Index];
    // Consumes the following argument by advancing the loop's own Index. Each branch below tests
    // the option name first, so this runs only on a match; when no value follows, the chain falls
    // through to the final else and parsing fails.
    auto Next = [&](std::string *Value) {
      if (++Index >= Argc) {
        return false;
      }
      *Value = Argv[Index];
      return true;
    };
    std::string Value;
    if (Argument == "--images" && Next(&Value)) {
      Out->ImageDir = Value;
    } else if (Argument == "--volume" && Next(&Value)) {
      // Splits at the first '=', so a device-path text may itself contain '=' but a directory name
      // may not. Without '=', or with nothing after it, the default path applies.
      size_t Equals = Value.find('=');
      std::string Text = Equals == std::string::npos ? "" : Value.substr(Equals + 1);
      if (Text.empty()) {
        Text = kDefaultVolume;
        // The text ends in ')', so the last GUID digit is at size - 2. The digit is the number of
        // volumes already listed, including those with an explicit path: for a second volume it is
        // 1, and the GUID ends in 5E51 instead of 5E59.
        if (!Out->Volumes.empty()) {
          // Later volumes differ from the first in the last digit of the vendor GUID.
          Text[Text.size() - 2] = static_cast<char>('0' + Out->Volumes.size() % 10);
        }
      }
      Out->Volumes.emplace_back(Value.substr(0, Equals), Text);
    } else if (Argument == "--firmware-tree" && Next(&Value)) {
      Out->FirmwareTree = Value;
    } else if (Argument == "--el" && Next(&Value)) {
      // Text that does not start with a number converts to 0, which the range check then refuses.
      Out->ExceptionLevel = static_cast<UINT32>(std::strtoul(Value.c_str(), nullptr, 10));
      if (Out->ExceptionLevel < 1 || Out->ExceptionLevel > 3) {
        return false;
      }
    } else if ((Argument == "--shell" || Argument == "--options") && Next(&Value)) {
      // If both mode options appear, or one is repeated, the last one decides mode and arguments.
      Out->ShellMode = Argument == "--shell";
      Out->Arguments = Value;
      ModeGiven = true;
    } else {
      return false;
    }
  }
  return ModeGiven;
}

// A file that cannot be opened gives an empty vector, the same as an empty file; main treats both
// as an error.
std::vector<UINT8> ReadFile(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::vector<UINT8>((std::istreambuf_iterator<char>(File)),
                            std::istreambuf_iterator<char>());
}

// dtc's source text of the tree, or why there is none.
std::string Decompile(const VOID *Tree) {
  // A writable array, because mkstemp replaces the X characters in place; the resulting name is
  // then used for dtc and for unlink.
  char Path[] = "/tmp/bootkite-host-XXXXXX";
  int Fd = mkstemp(Path);
  if (Fd < 0) {
    return "(no temporary file for dtc)\n";
  }
  ssize_t Written = write(Fd, Tree, fdt_totalsize(Tree));
  close(Fd);
  std::string Text;
  // After a short write dtc is not run on the truncated tree, and the result is empty text.
  if (Written == static_cast<ssize_t>(fdt_totalsize(Tree))) {
    // Standard error is merged into the pipe, so dtc's own messages end up in the returned text.
    std::string Command = std::string("dtc -q -I dtb -O dts ") + Path + " 2>&1";
    FILE *Pipe = popen(Command.c_str(), "r");
    if (Pipe != nullptr) {
      char Buffer[4096];
      size_t Got;
      // The pipe is read to its end before pclose, which waits for dtc; a large tree would
      // otherwise fill the pipe.
      while ((Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
        Text.append(Buffer, Got);
      }
      int Status = pclose(Pipe);
      if (Status != 0) {
        Text += "(dtc failed: is device-tree-compiler installed?)\n";
      }
    }
  }
  unlink(Path);
  return Text;
}

// Reads an 8-byte big-endian property of /chosen. A missing node, a missing property or another
// length, such as a 4-byte value, clears *Present and returns 0, so callers have to test the flag
// and not the number. Bytes 00 00 00 00 48 00 00 00 give 0x48000000.
UINT64 Property64(const VOID *Tree, const char *Name, bool *Present) {
  int Node = fdt_path_offset(Tree, "/chosen");
  int Length = 0;
  const VOID *Value = Node >= 0 ? fdt_getprop(Tree, Node, Name, &Length) : nullptr;
  *Present = Value != nullptr && Length == 8;
  UINT64 Raw = 0;
  if (*Present) {
    // Copied rather than dereferenced, since property data in a flattened tree is only 4-byte
    // aligned.
    std::memcpy(&Raw, Value, sizeof(Raw));
  }
  return fdt64_to_cpu(Raw);
}

// Expects a record whose reason is KernelEntry: Entry must point at a readable image header of at
// least 60 bytes. By the arm64 boot convention x0 holds the tree's address.
void ReportHandOff(const HandOffReport &R) {
  const VOID *Tree = reinterpret_cast<const VOID *>(R.X[0]);
  std::printf("---- hand-off ----\n");
  // An entry of 0x40280000, for example, has offset 0x80000 in its block.
  std::printf("kernel entry     0x%llx (offset 0x%llx in its 2 MiB block)\n",
              static_cast<unsigned long long>(R.Entry),
              static_cast<unsigned long long>(R.Entry % 0x200000));
  // The arm64 image header: text offset at 8, image size at 16, flags at 24, magic at 56.
  const UINT8 *Header = reinterpret_cast<const UINT8 *>(R.Entry);
  UINT64 TextOffset, ImageSize, Flags;
  std::memcpy(&TextOffset, Header + 8, 8);
  std::memcpy(&ImageSize, Header + 16, 8);
  std::memcpy(&Flags, Header + 24, 8);
  // The escape \x64 is the single byte 'd', so the four bytes compared are A, R, M, d.
  bool Arm64 = std::memcmp(Header + 56, "ARM\x64", 4) == 0;
  std::printf("kernel header    %s, text_offset 0x%llx, image_size 0x%llx, flags 0x%llx\n",
              Arm64 ? "arm64 Image (ARM\\x64)" : "no arm64 Image magic",
              static_cast<unsigned long long>(TextOffset),
              static_cast<unsigned long long>(ImageSize), static_cast<unsigned long long>(Flags));
  bool Valid = fdt_check_header(Tree) == 0;
  std::printf("device tree      0x%llx, %u bytes%s\n", static_cast<unsigned long long>(R.X[0]),
              Valid ? fdt_totalsize(Tree) : 0u, Valid ? "" : " (no valid tree!)");
  if (Valid) {
    bool HasStart = false, HasEnd = false;
    UINT64 Start = Property64(Tree, "linux,initrd-start", &HasStart);
    UINT64 End = Property64(Tree, "linux,initrd-end", &HasEnd);
    // Both ends are needed for a range. The end is exclusive, so 0x48000000-0x48001000 is 4096
    // bytes.
    if (HasStart && HasEnd) {
      std::printf("RAM disk         0x%llx-0x%llx, %llu bytes\n",
                  static_cast<unsigned long long>(Start), static_cast<unsigned long long>(End),
                  static_cast<unsigned long long>(End - Start));
    } else {
      std::printf("RAM disk         none\n");
    }
  }
  std::printf("registers        x0 0x%llx  x1 0x%llx  x2 0x%llx  x3 0x%llx\n",
              static_cast<unsigned long long>(R.X[0]), static_cast<unsigned long long>(R.X[1]),
              static_cast<unsigned long long>(R.X[2]), static_cast<unsigned long long>(R.X[3]));
  std::printf("CPU              EL%u, MMU %s, D-cache %s, I-cache %s, IRQ %s, FIQ %s\n",
              R.ExceptionLevel, R.SctlrM ? "on" : "off", R.SctlrC ? "on" : "off",
              R.SctlrI ? "on" : "off", R.DaifI ? "masked" : "unmasked",
              R.DaifF ? "masked" : "unmasked");
  std::printf(
      "caches           cleaned before off: %s, invalidated after: %s, I-cache: %s, "
      "TLB: %s\n",
      R.CachesCleanedBeforeOff ? "yes" : "no", R.DataCacheInvalidatedAfterOff ? "yes" : "no",
      R.InstructionCacheInvalidated ? "yes" : "no", R.TlbInvalidated ? "yes" : "no");
  std::printf("boot services    %s\n", R.BootServicesExited ? "exited" : "STILL RUNNING");
  if (Valid) {
    std::printf("---- final device tree (dtc -I dtb -O dts) ----\n%s", Decompile(Tree).c_str());
  }
}

}  // namespace

int main(int Argc, char **Argv) {
  Options Opt;
  if (!Parse(Argc, Argv, &Opt)) {
    return Usage();
  }
  BootPlatform Platform;
  if (!Platform.SetUpError().empty()) {
    std::fprintf(stderr, "bootkite-host: %s\n", Platform.SetUpError().c_str());
    return 1;
  }
  // Set before the loader starts, so that it finds the CPU at the requested level from its first
  // instruction.
  Platform.Model().Devices().Cpu().SetExceptionLevel(Opt.ExceptionLevel);
  for (const auto &Volume : Opt.Volumes) {
    std::string Why;
    if (Platform.AddVolume(Volume.first, Widen(Volume.second), &Why) == nullptr) {
      std::fprintf(stderr, "bootkite-host: volume %s: %s\n", Volume.first.c_str(), Why.c_str());
      return 1;
    }
    std::printf("volume %s: %s\n", Volume.second.c_str(), Volume.first.c_str());
  }
  if (!Opt.FirmwareTree.empty()) {
    std::vector<UINT8> Blob = ReadFile(Opt.FirmwareTree);
    // PublishDeviceTree copies the blob into pages of its own, so the local vector may go out of
    // scope afterwards.
    if (Blob.empty() || Platform.PublishDeviceTree(Blob) != EFI_SUCCESS) {
      std::fprintf(stderr, "bootkite-host: cannot publish %s\n", Opt.FirmwareTree.c_str());
      return 1;
    }
  }
  const std::string Image = Opt.ImageDir + "/Bootkite.so";
  EFI_STATUS Status;
  if (Opt.ShellMode) {
    // Comes after the volume loop, because the shell maps the file systems present at this moment.
    if (Platform.InstallShell() != EFI_SUCCESS) {
      std::fprintf(stderr, "bootkite-host: the shell cannot be installed\n");
      return 1;
    }
    Status = Platform.StartFromShell(Image, Widen(Opt.Arguments));
  } else {
    Status = Platform.StartAsBootOption(Image, Widen(Opt.Arguments));
  }
  FirmwareModel &Model = Platform.Model();
  // The transcripts are printed whether or not the kernel was reached, since they usually explain
  // a failed run.
  std::printf("---- console ----\n%s", Model.Console().Transcript().c_str());
  std::printf("---- serial ----\n%s", Model.Devices().SerialLog().c_str());
  int Result = 0;
  const HandOffReport *R = Model.LastHandOff();
  // A record with another reason than kernel entry does not count as success and takes the branch
  // below.
  if (R != nullptr && R->Why == HandOffReport::Reason::KernelEntry) {
    ReportHandOff(*R);
  } else {
    std::printf("---- no hand-off: the loader returned status 0x%llx ----\n",
                static_cast<unsigned long long>(Status));
    // Non-empty when the image never got as far as running, which the status alone may not make
    // clear.
    if (!Platform.LastLoadError().empty()) {
      std::printf("%s\n", Platform.LastLoadError().c_str());
    }
    Result = 1;
  }
  // Failures noted by the model turn the exit code to 1 even when the kernel was reached and
  // reported.
  for (const std::string &Failure : Model.RunFailures()) {
    std::printf("run failure: %s\n", Failure.c_str());
    Result = 1;
  }
  return Result;
}
