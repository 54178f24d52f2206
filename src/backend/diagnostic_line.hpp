#pragma once
// Diagnostic lines on standard error: one line per call, written whole.

#include <string_view>

namespace velmora::backend {

// Writes `line` and a line feed to standard error; a failed write is ignored
// (a diagnostic never changes an outcome).
void print_diagnostic_line(std::string_view line);

}  // namespace velmora::backend
