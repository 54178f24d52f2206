#include "platform/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/test_hooks.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::platform {

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  // No link is followed, so a link planted in the file's place cannot send
  // the bytes into another file; non-blocking, so a FIFO without a reader
  // fails at once instead of waiting for one. Truncation leaves anything
  // but a regular file as it was, and the kind check refuses those.
  if (const int injected = VELMORA_FILE_FAULT(create)) return fail(os_error_text(injected));
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd.valid()) return fail(last_os_error_text());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(last_os_error_text());
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegularFileText));
  if (const int injected = VELMORA_FILE_FAULT(write)) return fail(os_error_text(injected));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t step = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (step < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    written += static_cast<std::size_t>(step);
  }
  if (::close(fd.release()) != 0) return fail(last_os_error_text());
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
