#include "platform/basics/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace velmora::platform {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r: returns the message, possibly a static string.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  std::string text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace velmora::platform
