#pragma once
// The lines of a child's startup pipe as text, and the backend's first
// record on it. Pure functions of the bytes a child printed: whatever those
// bytes are, these never read outside them.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::backend {

inline constexpr std::size_t kStartupLineLimit = 65536;

// The text of a line item: lossy UTF-8, Unicode white space trimmed.
std::string startup_line_text(std::string_view bytes);

struct StartupRecord {
  enum class Kind { ready, error } kind;
  std::string url;      // ready: the accepted URL
  std::string message;  // error: the backend's message
};

// Any bytes are accepted; text that is not UTF-8 fails in the JSON reader.
Result<StartupRecord> parse_startup_record(std::string_view line);
Result<std::string> validate_startup_url(std::string_view url);

}  // namespace velmora::backend
