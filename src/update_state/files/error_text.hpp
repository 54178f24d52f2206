#pragma once
// The error texts that the update state store reports for failures outside
// its own checks.

#include <string>

namespace velmora::update_state {

// An I/O failure with the system error code `errno_code`: the system's
// message followed by " (os error N)".
std::string io_error_text(int errno_code);

// A clock standing before 1970 where time since 1970 is measured.
std::string time_error_text();

// The display text of a JSON error. Reader, record and writer errors are
// already their display texts, so the text is handed on unchanged; callers
// that report a JSON failure go through here to say so.
std::string json_error_text(std::string error);

}  // namespace velmora::update_state
