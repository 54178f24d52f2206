#pragma once
// What may stand where the shell expects one of its small files: something
// a user or another program left there, which the shell must take as no
// file at all and never block on, crash on or write through.

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {

struct OddFile {
  enum class Kind { folder, fifo, link_to_device } kind;
  std::string name;
};

inline const std::vector<OddFile>& odd_files() {
  static const std::vector<OddFile> files{
      {OddFile::Kind::folder, "folder"},
      {OddFile::Kind::fifo, "FIFO"},
      {OddFile::Kind::link_to_device, "link to /dev/zero"},
  };
  return files;
}

inline void place_odd_file(const std::filesystem::path& path, OddFile::Kind kind) {
  switch (kind) {
    case OddFile::Kind::folder: std::filesystem::create_directory(path); return;
    case OddFile::Kind::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
      return;
    case OddFile::Kind::link_to_device: std::filesystem::create_symlink("/dev/zero", path); return;
  }
}

}  // namespace velmora::testing
