/*
 * Joins the line and its line feed so that one fwrite writes both, then flushes.
 */
#include "backend/diagnostic_line.hpp"

#include <cstdio>
#include <string>

namespace velmora::backend {

void print_diagnostic_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velmora::backend
