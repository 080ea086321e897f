// Host tests only: a directory of its own under the system's temporary directory, removed with
// everything in it when the object goes, and a helper that writes a file into it. Relies on the
// std library.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string Template = (std::filesystem::temp_directory_path() / "netrune-XXXXXX").string();
    char *Made = mkdtemp(Template.data());
    Path_ = Made != nullptr ? Made : "";
  }
  ~ScratchDirectory() {
    std::error_code Ignored;
    if (!Path_.empty()) {
      std::filesystem::remove_all(Path_, Ignored);
    }
  }
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;

  bool Ok() const { return !Path_.empty(); }
  const std::string &Path() const { return Path_; }
  // Writes Bytes to Name (a path below the directory; its directories are made) and returns
  // the file's full path.
  std::string Write(const std::string &Name, const std::vector<unsigned char> &Bytes) const {
    std::filesystem::path Full = std::filesystem::path(Path_) / Name;
    std::filesystem::create_directories(Full.parent_path());
    std::ofstream Out(Full, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Bytes.data()),
              static_cast<std::streamsize>(Bytes.size()));
    return Full.string();
  }
  std::string Sub(const std::string &Name) const {
    std::filesystem::path Full = std::filesystem::path(Path_) / Name;
    std::filesystem::create_directories(Full);
    return Full.string();
  }

 private:
  std::string Path_;
};
