#include "platform/files/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/basics/os_error.hpp"
#include "platform/basics/unique_fd.hpp"
#include "platform/files/file_replace.hpp"
#include "platform/files/files.hpp"

namespace velmora::platform {

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  // The folder is reached as its path says (the peer chose it); the file's
  // own name is never followed and never written through.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(last_os_error_text());
  if (auto replaced = replace_file_at(dir, path.filename().native(), bytes); !replaced)
    return fail(replaced.error().text());
  return ok();
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking, so a FIFO put in the file's place cannot hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t step = ::read(fd.get(), buffer, sizeof buffer);
    if (step < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (step == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(step));
    if (bytes.size() > limit) return std::nullopt;
  }
  return bytes;
}

}  // namespace velmora::platform
