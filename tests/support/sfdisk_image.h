// Host tests only: GPT disk images made by sfdisk (util-linux), the real partitioning tool, so
// that the partition code is tried on tables it did not write itself. Relies on command_output.h
// and a POSIX shell; tests skip with the reason when sfdisk is missing.
#pragma once

#include <string>
#include <vector>

#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"

inline const char kEspPartitionType[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline const char kLinuxPartitionType[] = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

struct SfdiskPartition {
  unsigned long long Start;  // in 512-byte sectors
  unsigned long long Size;
  std::string Type;  // GUID text
  std::string Unique;
};

// Why sfdisk cannot be used here, or empty.
inline std::string SfdiskMissing() {
  return RunCommand("command -v sfdisk").ExitCode == 0
             ? ""
             : "sfdisk (Debian package fdisk) is not installed";
}

// Skips the running test (returning from the calling function) when sfdisk is missing.
#define SKIP_WITHOUT_SFDISK()                \
  do {                                       \
    std::string SfdiskWhy = SfdiskMissing(); \
    if (!SfdiskWhy.empty()) {                \
      GTEST_SKIP() << SfdiskWhy;             \
    }                                        \
  } while (0)

// Writes a zeroed image of Bytes bytes named Name into Scratch and partitions it. Returns the
// image's path, or empty with the tool's output in *Error.
inline std::string MakeGptImage(const ScratchDirectory &Scratch, const std::string &Name,
                                size_t Bytes, const std::vector<SfdiskPartition> &Partitions,
                                std::string *Error) {
  std::string Image = Scratch.Write(Name, std::vector<unsigned char>(Bytes, 0));
  std::string Script = "label: gpt\n";
  for (const SfdiskPartition &P : Partitions) {
    Script += "start=" + std::to_string(P.Start) + ", size=" + std::to_string(P.Size) +
              ", type=" + P.Type + ", uuid=" + P.Unique + "\n";
  }
  std::string ScriptFile =
      Scratch.Write(Name + ".sfdisk", std::vector<unsigned char>(Script.begin(), Script.end()));
  CommandResult Made =
      RunCommand("sfdisk --no-reread --no-tell-kernel " + Image + " < " + ScriptFile + " 2>&1");
  if (Made.ExitCode != 0) {
    *Error = Made.Output;
    return "";
  }
  return Image;
}
