/*
 * Linux answers for the process's environment and identity: variables read with getenv or by
 * walking environ, the id from getpid, the executable from /proc/self/exe.
 */
#include "platform/basics/environment.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/basics/os_error.hpp"

extern char** environ;

namespace velmora::platform {

std::optional<std::string> env_var(std::string_view name) {
  // getenv needs a NUL-terminated name, and its result is copied at once into an owned string.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  // A null environ gives an empty list.
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

long current_process_id() { return static_cast<long>(::getpid()); }

Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  // The link's target is the running executable's path; the error_code overload reports a failure
  // instead of throwing.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(os_error_text(error.value()));
  return path;
}

}  // namespace velmora::platform
