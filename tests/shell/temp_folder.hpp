/*
 * Creates an empty folder under the system temporary folder, named from the process id and a
 * counter shared by every instance, so folders made in one process differ, and removes it with its
 * contents on destruction. Copying is deleted, leaving one owner to remove it.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed at the end.

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/environment.hpp"

namespace velmora::shell {

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("velmora-shell-" + std::to_string(platform::current_process_id()) + "-" +
             std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    // Stored in resolved form, with symlinks in the temporary folder's path followed.
    path_ = std::filesystem::canonical(path_);
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::shell
